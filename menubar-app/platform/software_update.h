// The software-update framework the application keeps itself up to date with: its standard
// updater controller reads the feed the information dictionary names, offers newer builds and
// installs them, all in the framework's own user interface; the application answers its
// delegate questions.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace platform {

// The application's answers to the updater, asked on the main thread.
class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;

  // The named channels, besides the feed's default channel, whose updates may be offered.
  // Asked at every check.
  virtual std::set<std::string> allowedChannels() = 0;

  // An update has been downloaded and checked and is due to be installed when the application
  // quits. `installNow` installs it at once, relaunches the application and ends this process
  // (when the installation fails, the framework says so and nothing ends); it may be called
  // while this question is asked or later, and does nothing once the updater is gone. True:
  // the delegate takes care of the installation and the framework shows no more of it; false:
  // the framework offers the person to install it now or on quit.
  virtual bool willInstallUpdateOnQuit(std::function<void()> installNow) = 0;
};

// The framework's standard updater controller: running from the moment it is made (its
// schedule of checks started) until it is destroyed.
class UpdaterController {
 public:
  virtual ~UpdaterController() = default;

  // The check the person asks for: its progress, what it finds and any failure are shown in
  // the framework's own window. Main thread only.
  virtual void checkForUpdates() = 0;
};

class SoftwareUpdate {
 public:
  virtual ~SoftwareUpdate() = default;

  // The update feed's address in the running application's information dictionary; absent
  // when the key is missing or holds no string, or the dictionary cannot be read.
  virtual std::optional<std::string> feedURL() = 0;

  // A standard updater controller, started at once, with the framework's own user interface
  // and `delegate`, which must outlive it. Every call makes another one. Main thread only.
  virtual std::unique_ptr<UpdaterController> startUpdater(UpdaterDelegate& delegate) = 0;
};

}  // namespace platform
