// Vesprin Server, the menu-bar application: an accessory application (a status item and its
// menu, no main window) whose controller does everything else.
#include <unistd.h>

#include <QApplication>

#include "menubar-app/core/menu_controller.h"
#include "menubar-app/core/paths.h"
#include "menubar-app/platform/linux/launch_services_receiver.h"
#include "menubar-app/platform/linux/qt_alerts.h"
#include "menubar-app/platform/linux/qt_application.h"
#include "menubar-app/platform/linux/script_execution_linux.h"
#include "menubar-app/platform/linux/service_registration_linux.h"
#include "menubar-app/platform/linux/system_log_syslog.h"
#include "menubar-app/platform/linux/user_defaults_plist.h"
#include "menubar-app/platform/linux/workspace_linux.h"
#include "menubar-app/platform/running_bundle.h"

int main(int argc, char** argv) {
  // The fixed paths first, before any window or timer.
  const std::string bundlePath = platform::runningBundlePath(argc > 0 ? argv[0] : nullptr);
  const core::AppPaths paths = core::standardPaths(bundlePath);
  std::vector<std::string> arguments(argv, argv + argc);

  QApplication application(argc, argv);
  QApplication::setApplicationName(core::appName);
  QApplication::setOrganizationDomain("vesprin.com");
  // An accessory: it lives in the menu bar, and closing its last window ends nothing.
  QApplication::setQuitOnLastWindowClosed(false);

  platform::LinuxScriptExecution scripts;
  platform::LinuxServiceManagement services(bundlePath);
  platform::LinuxWorkspace workspace;
  platform::QtAlerts alerts(QString::fromStdString(bundlePath + "/Contents/Resources/" + core::appIconResource));
  platform::SyslogSystemLog log;
  platform::PlistUserDefaults defaults(platform::PlistUserDefaults::fileForDomain(core::bundleIdentifier));
  platform::QtApplication app;
  const core::Ports ports{&scripts, &services, &workspace, &alerts, &log, &defaults, &app};

  core::MenuController controller(paths, core::Process{bundlePath, arguments, ::getuid()}, ports,
                                  core::loadMenuBarIcon(bundlePath));
  core::AppDelegate delegate(controller);

  controller.start();

  // URLs reach the copy that goes on running, never the one that relaunches or quits.
  platform::LaunchServicesReceiver urls(core::bundleIdentifier);
  if (!controller.terminating())
    (void)urls.start([&delegate](const std::vector<std::string>& list) { delegate.openURLs(list); },
                     [&app] { app.activate(); });

  return application.exec();
}
