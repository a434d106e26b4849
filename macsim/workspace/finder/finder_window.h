// The Finder's window: one folder's items, with some selected; items are dragged out as file
// URLs (copy or link, never move) and opened with a double click.
#pragma once

#include <QAbstractFileIconProvider>
#include <QListView>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class QFileSystemModel;
class QLabel;

namespace macsim::finder {

// The Finder's icons: a bundle's own icon, a folder, a document.
class FinderIcons : public QAbstractFileIconProvider {
 public:
  QIcon icon(IconType type) const override;
  QIcon icon(const QFileInfo& info) const override;
};

class ItemView : public QListView {
  Q_OBJECT

 public:
  using QListView::QListView;

 protected:
  void startDrag(Qt::DropActions supportedActions) override;
};

class FinderWindow : public QWidget {
  Q_OBJECT

 public:
  // `open` opens an item the person double-clicks (the workspace's openFile by default).
  explicit FinderWindow(const QString& folder, std::function<void(const QString& path)> open = {},
                        QWidget* parent = nullptr);

  const QString& folder() const { return folder_; }
  // Selects `names` (entries of the folder) once the folder has been read, and shows them.
  void select(const QStringList& names);
  QStringList selectedNames() const;
  // The rectangle of the first selected item, in screen coordinates; empty when none shows.
  QRect selectionOnScreen() const;

 private:
  void applySelection();

  QString folder_;
  QStringList wanted_;
  QFileSystemModel* model_;
  ItemView* view_;
  QLabel* status_;
  std::function<void(const QString&)> open_;
};

// The folder a reveal of `path` shows, and the name selected there.
struct RevealTarget {
  QString folder;
  QString name;
};
RevealTarget revealTarget(const QString& path);

}  // namespace macsim::finder
