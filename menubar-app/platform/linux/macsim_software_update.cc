#include "menubar-app/platform/linux/macsim_software_update.h"

namespace platform {

namespace {

// The framework asks its own questions; the application's delegate answers them.
class DelegateAnswers : public macsim::updates::UpdaterDelegate {
 public:
  explicit DelegateAnswers(platform::UpdaterDelegate& delegate) : delegate_(delegate) {}
  std::set<std::string> allowedChannels() override { return delegate_.allowedChannels(); }
  bool willInstallUpdateOnQuit(const macsim::updates::AppcastItem&, std::function<void()> installNow) override {
    return delegate_.willInstallUpdateOnQuit(std::move(installNow));
  }

 private:
  platform::UpdaterDelegate& delegate_;
};

class MacsimUpdaterController : public UpdaterController {
 public:
  MacsimUpdaterController(UpdaterDelegate& delegate, const macsim::updates::UpdaterOptions& options)
      : answers_(delegate), controller_(&answers_, options) {}
  void checkForUpdates() override { controller_.checkForUpdates(); }

 private:
  DelegateAnswers answers_;  // before the controller, which asks it until its last moment
  macsim::updates::StandardUpdaterController controller_;
};

}  // namespace

std::optional<std::string> MacsimSoftwareUpdate::feedURL() {
  // An executable in no bundle has no information dictionary.
  if (options_.bundlePath.empty()) return std::nullopt;
  return macsim::updates::updateFeedURL(options_.bundlePath);
}

std::unique_ptr<UpdaterController> MacsimSoftwareUpdate::startUpdater(UpdaterDelegate& delegate) {
  return std::make_unique<MacsimUpdaterController>(delegate, options_);
}

}  // namespace platform
