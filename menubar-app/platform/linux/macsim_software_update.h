// The software-update framework through the simulated Mac's update framework: its standard
// updater controller for the running application's bundle, with its own window.
#pragma once

#include "macsim/updates/updater.h"
#include "menubar-app/platform/software_update.h"

namespace platform {

class MacsimSoftwareUpdate : public SoftwareUpdate {
 public:
  // For the application bundle at options.bundlePath; every updater made is given these
  // options (the application's end in `terminate`; tests also move the window, codesign, the
  // relaunch and the schedule).
  explicit MacsimSoftwareUpdate(macsim::updates::UpdaterOptions options) : options_(std::move(options)) {}

  std::optional<std::string> feedURL() override;
  std::unique_ptr<UpdaterController> startUpdater(UpdaterDelegate& delegate) override;

 private:
  macsim::updates::UpdaterOptions options_;
};

}  // namespace platform
