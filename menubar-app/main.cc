// Vesprin Server, the menu-bar application: an accessory application (a status item and its
// menu, no main window) whose controller does everything else.
#include <unistd.h>

#include <QApplication>

#include "menubar-app/core/menu_controller.h"
#include "menubar-app/core/model/paths.h"
#include "menubar-app/platform/linux/environment_temporary_directory.h"
#include "menubar-app/platform/linux/macsim_script_execution.h"
#include "menubar-app/platform/linux/macsim_service_management.h"
#include "menubar-app/platform/linux/macsim_software_update.h"
#include "menubar-app/platform/linux/macsim_url_reception.h"
#include "menubar-app/platform/linux/macsim_window_list.h"
#include "menubar-app/platform/linux/macsim_workspace.h"
#include "menubar-app/platform/linux/plist_user_defaults.h"
#include "menubar-app/platform/linux/qt_alerts.h"
#include "menubar-app/platform/linux/qt_application.h"
#include "menubar-app/platform/linux/qt_pasteboard.h"
#include "menubar-app/platform/linux/syslog_system_log.h"
#include "menubar-app/platform/linux/system_version_plist_os_version.h"
#include "menubar-app/platform/running_bundle.h"

int main(int argc, char** argv) {
  // The fixed paths first, before any window or timer.
  const std::string bundlePath = platform::runningBundlePath(argc > 0 ? argv[0] : nullptr);
  core::AppPaths paths = core::standardPaths(bundlePath);
  std::vector<std::string> arguments(argv, argv + argc);

  QApplication application(argc, argv);
  QApplication::setApplicationName(core::appName);
  QApplication::setOrganizationDomain("vesprin.com");
  // An accessory: it lives in the menu bar, and closing its last window ends nothing.
  QApplication::setQuitOnLastWindowClosed(false);

  // Each port once, for the whole process.
  platform::MacsimScriptExecution scripts;
  platform::MacsimServiceManagement services(bundlePath);
  platform::MacsimWorkspace workspace;
  platform::QtAlerts alerts(QString::fromStdString(bundlePath + "/Contents/Resources/" + core::appIconResource));
  platform::SyslogSystemLog log;
  platform::PlistUserDefaults defaults(platform::PlistUserDefaults::fileForDomain(core::bundleIdentifier));
  platform::QtApplication app;
  platform::MacsimUrlReception urls(core::bundleIdentifier);
  platform::QtPasteboard pasteboard;
  platform::EnvironmentTemporaryDirectory temporary;
  platform::SystemVersionPlistOsVersion os;
  platform::MacsimWindowList windows;
  macsim::updates::UpdaterOptions updaterOptions;
  updaterOptions.bundlePath = bundlePath;
  // An update installed at once ends the application as its Quit does.
  updaterOptions.terminate = [&app] { app.terminate(); };
  platform::MacsimSoftwareUpdate updates(std::move(updaterOptions));
  const platform::Ports ports{&scripts, &services, &workspace,  &alerts,    &log, &defaults, &app,
                              &urls,    &pasteboard, &temporary, &os,       &windows, &updates};

  core::MenuController controller(std::move(paths), core::Process{bundlePath, std::move(arguments), ::getuid()},
                                  ports, core::loadMenuBarIcon(bundlePath));
  core::AppDelegate delegate(controller);

  // From the first moment, so that the URL that started the application is not lost: what comes
  // while start-up runs waits for it (and goes on to the installed copy when this one relaunches
  // it). Without them the application still runs.
  (void)delegate.receiveURLs();

  controller.start();

  return application.exec();
}
