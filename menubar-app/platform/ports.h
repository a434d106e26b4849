// Every port the application reaches the system through, as one set: main makes each once and
// hands the set to the controller, which passes this same set on. Nothing here is owned.
#pragma once

#include "menubar-app/platform/alerts.h"
#include "menubar-app/platform/application.h"
#include "menubar-app/platform/os_version.h"
#include "menubar-app/platform/pasteboard.h"
#include "menubar-app/platform/script_execution.h"
#include "menubar-app/platform/service_registration.h"
#include "menubar-app/platform/software_update.h"
#include "menubar-app/platform/system_log.h"
#include "menubar-app/platform/temporary_directory.h"
#include "menubar-app/platform/url_reception.h"
#include "menubar-app/platform/user_defaults.h"
#include "menubar-app/platform/window_list.h"
#include "menubar-app/platform/workspace.h"

namespace platform {

struct Ports {
  ScriptExecution* scripts = nullptr;
  ServiceManagement* services = nullptr;
  Workspace* workspace = nullptr;
  Alerts* alerts = nullptr;
  SystemLog* log = nullptr;
  UserDefaults* defaults = nullptr;
  Application* application = nullptr;
  UrlReception* urls = nullptr;
  Pasteboard* pasteboard = nullptr;
  TemporaryDirectory* temporaryDirectory = nullptr;
  OsVersion* os = nullptr;
  WindowList* windows = nullptr;
  // Null: this build has no update framework, so no updater.
  SoftwareUpdate* updates = nullptr;
};

}  // namespace platform
