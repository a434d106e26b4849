// The Full Disk Access window: it guides the user to give the helper Full Disk Access, offers
// the helper as a tile to drag into the list, and notices the grant from the helper's status
// file.
#pragma once

#include <QTimer>

#include <functional>
#include <string>
#include <vector>

#include "menubar-app/core/window_context.h"
#include "menubar-app/core/window_controller.h"

class QLabel;
class QVBoxLayout;

namespace core {
class MenuController;
class Spinner;
}  // namespace core


namespace onboarding {

class AccessWindowController : public core::WindowController {
 public:
  // The window with its request content, the watch started; not shown yet.
  explicit AccessWindowController(core::WindowContext context);
  ~AccessWindowController() override;

  // Called when the window is about to close; the owner sets it.
  std::function<void()> onClose;

  // "Open System Settings": the Full Disk Access page, then the window placed beside System
  // Settings a few times while its window appears.
  void openSettings();
  // "Show Vesprin Server Helper in Finder".
  void showInFinder();
  // "Later" and "Done".
  void closeWindow();

  // One placement run: the window moved beside the System Settings window, if there is one.
  void place();
  // One tick of the watch on the helper's status file.
  void watch();

  bool granted() const { return granted_; }
  // The watch's timer while it runs.
  const QTimer* poll() const { return poll_.get(); }

 private:
  void windowWillClose() override;
  void build();
  QLabel* logo();
  // Replaces the content's views; the views in `fixedWidth` get the content's full width, and
  // `gaps` gives the space after a view where it is not the standard one.
  void setContent(const std::vector<QWidget*>& views, const std::vector<QWidget*>& fixedWidth,
                  const std::vector<std::pair<QWidget*, int>>& gaps = {});
  void showGranted();

  core::WindowContext context_;
  QWidget* container_ = nullptr;
  QVBoxLayout* content_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  core::Spinner* spinner_ = nullptr;
  std::unique_ptr<QTimer> poll_;
  bool granted_ = false;
};

namespace access {

// "Allow Full Disk Access…", the "--access" check, the isolation checks while the access is
// missing, and the one-time prompt.
void showAccess(core::MenuController& controller);
// The third start-up check: the "--access" switch.
void accessCheck(core::MenuController& controller);

}  // namespace access

}  // namespace onboarding
