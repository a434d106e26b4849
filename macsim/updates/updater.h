// The update framework's updater, as an application uses it: a standard updater controller,
// created with a delegate and started at once, that checks the feed named in the bundle's
// Info.plist soon after start and then every 24 hours, offers a newer build in its own window,
// downloads and checks it, and installs it when the application quits, or at once through the
// action it hands the delegate. "Check for Updates…" calls checkForUpdates().
//
// An application whose Info.plist names no feed makes no updater: ask updateFeedURL() first.
#pragma once

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "foundation/json.h"
#include "macsim/updates/bundle_info.h"
#include "macsim/updates/code_signature.h"
#include "macsim/updates/feed.h"
#include "macsim/updates/install.h"

class QFile;
class QNetworkAccessManager;
class QTimer;

namespace macsim::updates {

class Fetch;

// The application's answers to the updater.
class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  // The named channels, besides the feed's default channel, whose items may be offered.
  // Asked afresh at every check.
  virtual std::set<std::string> allowedChannels() = 0;
  // An update has been downloaded and checked and will be installed when the application
  // quits; `installNow` installs it at once and relaunches the application. True: the delegate
  // takes care of it, and the updater shows nothing more; false: the updater's window offers
  // to install now or on quit.
  virtual bool willInstallUpdateOnQuit(const AppcastItem& item, std::function<void()> installNow) = 0;
};

// What the window shows about the application and the update on offer.
struct UpdateOffer {
  std::string appName;
  std::optional<std::string> iconPath;
  std::string currentVersion;
  std::string currentBuild;
  std::string newVersion;  // empty when nothing is on offer
  std::string newBuild;
  std::string releaseNotes;
};

enum class OfferChoice { Install, RemindLater, Skip };

// The updater's user interface: its own window by default; tests give their own.
class UserDriver {
 public:
  virtual ~UserDriver() = default;
  // A check the person asked for is running; `cancel` ends it.
  virtual void showChecking(const UpdateOffer& app, std::function<void()> cancel) = 0;
  // The update on offer; `reply` is called once with the person's choice.
  virtual void showOffer(const UpdateOffer& offer, std::function<void(OfferChoice)> reply) = 0;
  // Nothing newer is on offer (only after a check the person asked for).
  virtual void showUpToDate(const UpdateOffer& app) = 0;
  // The download has started; `cancel` ends it. Progress follows.
  virtual void showDownloading(const UpdateOffer& offer, std::function<void()> cancel) = 0;
  virtual void showDownloadProgress(std::uint64_t received, std::uint64_t total) = 0;
  // The download is being checked and unpacked.
  virtual void showPreparing(const UpdateOffer& offer) = 0;
  // The update is ready; `reply(true)` installs and relaunches now, `reply(false)` leaves it
  // for the application's quit.
  virtual void showReadyToInstall(const UpdateOffer& offer, std::function<void(bool now)> reply) = 0;
  // A check or an update failed; `heading` and `message` are complete sentences.
  virtual void showError(const std::string& heading, const std::string& message) = 0;
  // A check the person asked for while the window is already up brings it forward.
  virtual void bringForward() = 0;
  // The session ended without anything more to show.
  virtual void dismiss() = 0;
};

struct UpdaterOptions {
  // The application's bundle; empty: the bundle of this process's executable.
  std::string bundlePath;
  std::string systemVersionPlist = macsim::updates::systemVersionPlist;
  // The updater's settings: {"skippedBuild": …, "skippedVersion": …} as "Skip This Version"
  // leaves them, and "automaticChecks": false to stop the scheduled checks. Empty:
  // ~/Library/Preferences/<identifier>.SoftwareUpdate.json.
  std::string settingsPath;
  // Null: /usr/bin/codesign.
  std::shared_ptr<CodeSignature> codeSignature;
  // Null: the new version starts once this process has exited.
  std::shared_ptr<Relauncher> relauncher;
  // Null: the updater's own window.
  UserDriver* userDriver = nullptr;
  // How the application is ended after "install now"; null: QCoreApplication::quit().
  std::function<void()> terminate;
  std::chrono::milliseconds firstCheckDelay = std::chrono::seconds(10);
  std::chrono::milliseconds checkInterval = std::chrono::hours(24);
};

class StandardUpdaterController : public QObject {
  Q_OBJECT

 public:
  // Started at once: the first check is due after options.firstCheckDelay. `delegate` must
  // outlive the controller.
  explicit StandardUpdaterController(UpdaterDelegate* delegate, UpdaterOptions options = {},
                                     QObject* parent = nullptr);
  ~StandardUpdaterController() override;

  // True while a check, download or installation runs or an update waits for the quit.
  bool sessionInProgress() const { return phase_ != Phase::Idle; }

 public slots:
  // The person's own check: its progress, "You're up to date" and errors are shown.
  void checkForUpdates();
  // The scheduled check: shows only an update on offer.
  void checkForUpdatesInBackground();

 private:
  enum class Phase { Idle, Checking, Offering, Downloading, Preparing, Ready, Installing };

  void check(bool userInitiated);
  void feedArrived(const std::string& body);
  void offer(const AppcastItem& item);
  void download();
  void prepared(const std::optional<std::string>& bundle, const std::string& error);
  void installNow();
  void installOnQuit();
  void fail(const std::string& heading, const std::string& message, bool showAlways);
  void endSession();
  UpdateOffer describe(const AppcastItem* item) const;
  foundation::Json settings() const;
  void skip(const AppcastItem& item);
  UserDriver& driver();

  UpdaterDelegate* delegate_;
  UpdaterOptions options_;
  std::optional<BundleInfo> running_;  // read at every check; kept for the installation
  std::string runningError_;
  QNetworkAccessManager* network_;
  QTimer* firstCheck_;
  QTimer* schedule_;
  std::unique_ptr<UserDriver> ownDriver_;
  Phase phase_ = Phase::Idle;
  bool userInitiated_ = false;
  std::optional<AppcastItem> item_;
  std::string feedURL_;
  std::string staging_;
  std::string stagedBundle_;
  QPointer<Fetch> fetch_;
  QPointer<QFile> download_;
  // Callbacks handed to the window and the delegate hold this weakly: once the controller is
  // gone they do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace macsim::updates
