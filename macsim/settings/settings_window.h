// The System Settings window of the simulated Mac: a sidebar (General, Privacy & Security) and
// the panes the application sends people to: General › Login Items & Extensions (the
// registrations of the root service, "Allow in the Background"), Privacy & Security and its
// Full Disk Access list (switches, "+", "−" and a drop target for applications).
#pragma once

#include <QListWidget>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "macsim/settings/addresses.h"
#include "macsim/settings/service.h"

class QLabel;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace macsim::settings {

// The prompt of the administrator's dialog for every change made here.
inline constexpr const char* changePrompt = "System Settings wants to make changes.";

// The Full Disk Access list: also a drop target for application bundles dragged from elsewhere
// (file URLs of directories ending in ".app"); anything else is refused at the border.
class ApplicationDropList : public QListWidget {
  Q_OBJECT

 public:
  explicit ApplicationDropList(QWidget* parent = nullptr);
  // The bundles in `urls` when every one is a local ".app" directory; empty otherwise.
  static QStringList applicationsIn(const QList<QUrl>& urls);

 signals:
  void applicationsDropped(const QStringList& bundles);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool dropping_ = false;
};

class SettingsWindow : public QWidget {
  Q_OBJECT

 public:
  struct Options {
    std::string display;  // where the administrator's dialog appears
    // "+": the applications the person chose (default: a file chooser in /Applications).
    std::function<QStringList(QWidget* parent)> chooseApplications;
    int pollMs = 1000;
  };

  SettingsWindow(SettingsService& service, Options options, QWidget* parent = nullptr);

  void showPane(const PaneAddress& pane);
  const PaneAddress& currentPane() const { return pane_; }
  // An address handed over by Launch Services: its pane (a known one), then the window forward.
  void openAddress(const QString& url);
  void bringForward();

 signals:
  // After the lists were read from the service and the rows rebuilt where they changed.
  void refreshed();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* buildGeneral();
  QWidget* buildLoginItems();
  QWidget* buildPrivacy();
  QWidget* buildFullDiskAccess();
  QWidget* buildCategory();
  void refresh();
  void rebuildLoginItems();
  void rebuildFullDiskAccess();
  void setBackground(const Registration& registration, bool on);
  void setAccess(const std::string& path, bool on);
  void grantAll(const QStringList& bundles);
  void removeSelected();
  void showMessage(QLabel* label, const Outcome& outcome);
  std::string bundleName(const std::string& bundle);

  // Runs `work` off the main thread and `done` with its result on it (if the window remains).
  template <typename Work, typename Done>
  void inBackground(Work work, Done done);

  SettingsService& service_;
  Options options_;
  PaneAddress pane_;
  std::vector<Registration> registrations_;
  std::vector<AccessEntry> access_;
  bool loaded_ = false;
  bool polling_ = false;
  bool again_ = false;  // a refresh was asked for while one ran
  int generation_ = 0;  // counts the changes made here, so older reads are known
  // Switches whose change is under way, with the value asked for (keys: bundle "\n" plist, or path).
  std::map<std::string, bool> pending_;
  std::map<std::string, std::string> names_;
  QTimer poll_;

  QListWidget* sidebar_ = nullptr;
  QToolButton* back_ = nullptr;
  QLabel* title_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  QWidget* general_ = nullptr;
  QWidget* loginItems_ = nullptr;
  QWidget* privacy_ = nullptr;
  QWidget* fullDiskAccess_ = nullptr;
  QWidget* category_ = nullptr;
  QLabel* categoryCaption_ = nullptr;
  QVBoxLayout* openAtLoginRows_ = nullptr;
  QVBoxLayout* backgroundRows_ = nullptr;
  QLabel* loginItemsMessage_ = nullptr;
  ApplicationDropList* accessList_ = nullptr;
  QLabel* accessEmpty_ = nullptr;
  QLabel* accessMessage_ = nullptr;
  QToolButton* remove_ = nullptr;
};

}  // namespace macsim::settings
