// A window showing one text file, read only: TextEdit's and Console's stand-in. With `follow`
// (Console) it keeps showing what is appended, as a log viewer does.
#pragma once

#include <QFileSystemWatcher>
#include <QString>
#include <QTimer>
#include <QWidget>

class QLabel;
class QPlainTextEdit;

namespace macsim::viewer {

// What of a file is shown: at most `limit` bytes from its end (a log can be long), with the
// first, cut line dropped and invalid UTF-8 repaired; `cut` tells whether anything was left out.
struct Shown {
  QString text;
  bool cut = false;
};
Shown shownText(const QByteArray& bytes, qsizetype limit);

class ViewerWindow : public QWidget {
  Q_OBJECT

 public:
  ViewerWindow(const QString& path, bool follow, QWidget* parent = nullptr);
  const QString& path() const { return path_; }
  QString text() const;
  void reload();

 private:
  QString path_;
  bool follow_;
  QPlainTextEdit* text_;
  QLabel* status_;
  QFileSystemWatcher watcher_;
  QTimer poll_;
  QByteArray last_;
};

}  // namespace macsim::viewer
