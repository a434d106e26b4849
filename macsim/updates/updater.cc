#include "macsim/updates/updater.h"

#include <QCoreApplication>
#include <QFile>
#include <QFutureWatcher>
#include <QNetworkAccessManager>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <cstdlib>
#include <filesystem>

#include "foundation/file_io.h"
#include "foundation/json.h"
#include "macsim/bundle/location.h"
#include "macsim/updates/fetch.h"
#include "macsim/updates/prepare.h"
#include "macsim/updates/signature.h"
#include "macsim/updates/update_window.h"

namespace macsim::updates {

namespace {

constexpr const char* checkFailed = "Checking for updates failed";
constexpr const char* updateFailed = "The update couldn’t be installed";

struct Prepared {
  std::optional<std::string> bundle;
  std::string error;
};

std::string defaultSettingsPath(const std::string& identifier) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return std::string(home) + "/Library/Preferences/" + identifier + ".SoftwareUpdate.json";
}

}  // namespace

StandardUpdaterController::StandardUpdaterController(UpdaterDelegate* delegate, UpdaterOptions options,
                                                     QObject* parent)
    : QObject(parent),
      delegate_(delegate),
      options_(std::move(options)),
      network_(new QNetworkAccessManager(this)),
      firstCheck_(new QTimer(this)),
      schedule_(new QTimer(this)) {
  if (options_.bundlePath.empty()) options_.bundlePath = bundle::mainBundlePath().value_or("");
  if (!options_.codeSignature) options_.codeSignature = std::make_shared<CodesignTool>();
  if (!options_.relauncher) options_.relauncher = std::make_shared<RelaunchAfterExit>();
  if (!options_.terminate) options_.terminate = [] { QCoreApplication::quit(); };
  if (!options_.bundlePath.empty()) removeStaleStagingDirectories(options_.bundlePath);
  if (options_.settingsPath.empty())
    if (const auto info = readApplication(options_.bundlePath)) options_.settingsPath = defaultSettingsPath(info->identifier);

  // A check soon after start, then one a day; no other timer runs while idle.
  firstCheck_->setSingleShot(true);
  firstCheck_->setInterval(options_.firstCheckDelay);
  schedule_->setInterval(options_.checkInterval);
  connect(firstCheck_, &QTimer::timeout, this, [this] {
    schedule_->start();
    checkForUpdatesInBackground();
  });
  connect(schedule_, &QTimer::timeout, this, &StandardUpdaterController::checkForUpdatesInBackground);
  firstCheck_->start();

  if (auto* app = QCoreApplication::instance())
    connect(app, &QCoreApplication::aboutToQuit, this, &StandardUpdaterController::installOnQuit);
}

StandardUpdaterController::~StandardUpdaterController() {
  if (fetch_) fetch_->cancel();
  if (!staging_.empty() && phase_ != Phase::Ready) removeTree(staging_);
}

UserDriver& StandardUpdaterController::driver() {
  if (options_.userDriver != nullptr) return *options_.userDriver;
  if (!ownDriver_) ownDriver_ = std::make_unique<SoftwareUpdateWindow>();
  return *ownDriver_;
}

void StandardUpdaterController::checkForUpdates() { check(true); }

void StandardUpdaterController::checkForUpdatesInBackground() {
  // "automaticChecks": false in the settings turns the schedule's checks off.
  if (foundation::boolMember(settings(), "automaticChecks") == false) return;
  check(false);
}

void StandardUpdaterController::check(bool userInitiated) {
  if (phase_ == Phase::Ready) {
    if (userInitiated)
      driver().showReadyToInstall(describe(&*item_), [this, alive = std::weak_ptr<bool>(alive_)](bool now) {
        if (now && !alive.expired()) installNow();
      });
    return;
  }
  if (phase_ != Phase::Idle) {
    // One session at a time; the person's own check takes over a scheduled one.
    if (userInitiated) {
      userInitiated_ = true;
      if (phase_ == Phase::Checking) driver().showChecking(describe(nullptr), [this] { endSession(); });
      else driver().bringForward();
    }
    return;
  }
  userInitiated_ = userInitiated;
  auto running = readApplication(options_.bundlePath);
  if (!running) {
    running_.reset();
    return fail(checkFailed, "This application’s own information can’t be read: " + running.error(), false);
  }
  running_ = std::move(*running);
  const auto feedText = running_->string(feedURLKey);
  const auto keyText = running_->string(publicKeyKey);
  if (!feedText) return fail(checkFailed, "This application names no update feed.", false);
  if (!keyText || !decodePublicKey(*keyText))
    return fail(checkFailed, "This build has no valid update key, so no update could be trusted.", false);
  const QUrl feed(QString::fromStdString(*feedText), QUrl::StrictMode);
  if (auto status = checkTransport(feed); !status)
    return fail(checkFailed, "The update feed can’t be used: " + status.error() + ".", false);

  phase_ = Phase::Checking;
  feedURL_ = *feedText;
  if (userInitiated_) driver().showChecking(describe(nullptr), [this] { endSession(); });
  FetchLimits limits;
  limits.maxBytes = maxFeedBytes;
  fetch_ = new Fetch(
      *network_, feed, limits, nullptr,
      [this](foundation::Status status, const QByteArray& body) {
        fetch_->deleteLater();
        if (!status) return fail(checkFailed, "The update feed couldn’t be loaded: " + status.error() + ".", false);
        feedArrived(body.toStdString());
      },
      {}, this);
}

void StandardUpdaterController::feedArrived(const std::string& body) {
  const auto appcast = decodeAppcast(body);
  if (!appcast) return fail(checkFailed, "The update feed isn’t valid: " + appcast.error() + ".", false);
  SelectionRules rules;
  rules.runningVersion = running_->version;
  rules.runningBuild = running_->build;
  rules.allowedChannels = delegate_->allowedChannels();
  rules.systemVersion = systemVersion(options_.systemVersionPlist);
  if (!userInitiated_) rules.skippedBuild = foundation::stringMember(settings(), "skippedBuild");
  const auto best = bestItem(*appcast, rules);
  if (!best) {
    if (userInitiated_) driver().showUpToDate(describe(nullptr));
    phase_ = Phase::Idle;
    return;
  }
  offer(*best);
}

void StandardUpdaterController::offer(const AppcastItem& item) {
  phase_ = Phase::Offering;
  item_ = item;
  driver().showOffer(describe(&item), [this, alive = std::weak_ptr<bool>(alive_)](OfferChoice choice) {
    if (alive.expired() || phase_ != Phase::Offering) return;
    switch (choice) {
      case OfferChoice::Install:
        return download();
      case OfferChoice::Skip:
        skip(*item_);
        return endSession();
      case OfferChoice::RemindLater:
        return endSession();  // offered again at the next scheduled check
    }
  });
}

void StandardUpdaterController::download() {
  // From here on the person is waiting for the update, so failures are shown.
  userInitiated_ = true;
  const auto url = resolveUpdateURL(QUrl(QString::fromStdString(feedURL_)), item_->url);
  if (!url) return fail(updateFailed, "The update’s address can’t be used: " + url.error() + ".", true);
  auto staging = makeStagingDirectory(running_->path);
  if (!staging)
    return fail(updateFailed, "The update can’t be prepared beside " + running_->path + ": " + staging.error() + ".",
                true);
  staging_ = *staging;
  auto* file = new QFile(QString::fromStdString(staging_ + "/update.tar.gz"), this);
  download_ = file;
  if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
    file->deleteLater();
    return fail(updateFailed, "The update can’t be saved: " + file->errorString().toStdString() + ".", true);
  }
  phase_ = Phase::Downloading;
  driver().showDownloading(describe(&*item_), [this] { endSession(); });
  FetchLimits limits;
  limits.maxBytes = item_->length;
  limits.exactBytes = item_->length;
  fetch_ = new Fetch(
      *network_, *url, limits, file,
      [this, file](foundation::Status status, const QByteArray&) {
        fetch_->deleteLater();
        file->close();
        file->deleteLater();
        if (!status) return fail(updateFailed, "The update download failed: " + status.error() + ".", true);
        phase_ = Phase::Preparing;
        driver().showPreparing(describe(&*item_));
        PrepareRequest request;
        request.archivePath = file->fileName().toStdString();
        request.stagingDirectory = staging_;
        request.item = *item_;
        request.running = *running_;
        request.publicKey = *decodePublicKey(*running_->string(publicKeyKey));
        request.codeSignature = options_.codeSignature.get();
        auto* watcher = new QFutureWatcher<Prepared>(this);
        connect(watcher, &QFutureWatcher<Prepared>::finished, this, [this, watcher] {
          watcher->deleteLater();
          const Prepared result = watcher->result();
          prepared(result.bundle, result.error);
        });
        // The worker keeps the code-signature checker alive for as long as it runs.
        watcher->setFuture(QtConcurrent::run([request, keep = options_.codeSignature] {
          auto bundle = prepareUpdate(request);
          return bundle ? Prepared{*bundle, ""} : Prepared{std::nullopt, bundle.error()};
        }));
      },
      [this](std::uint64_t received, std::uint64_t total) { driver().showDownloadProgress(received, total); },
      this);
}

void StandardUpdaterController::prepared(const std::optional<std::string>& bundle, const std::string& error) {
  if (phase_ != Phase::Preparing) return;
  if (!bundle) return fail(updateFailed, error, true);
  stagedBundle_ = *bundle;
  phase_ = Phase::Ready;
  const AppcastItem item = *item_;
  if (delegate_->willInstallUpdateOnQuit(item, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired()) installNow();
      }))
    return;
  if (phase_ == Phase::Ready)
    driver().showReadyToInstall(describe(&item), [this, alive = std::weak_ptr<bool>(alive_)](bool now) {
      if (now && !alive.expired()) installNow();
    });
}

void StandardUpdaterController::installNow() {
  if (phase_ != Phase::Ready) return;
  phase_ = Phase::Installing;
  if (auto replaced = replaceBundle(running_->path, stagedBundle_, staging_); !replaced) {
    // When the swap could not be undone the staging directory holds the old version: keep it.
    if (!std::filesystem::exists(std::filesystem::symlink_status(running_->path))) staging_.clear();
    return fail(updateFailed, "The new version couldn’t replace the old one: " + replaced.error() + ".", true);
  }
  staging_.clear();
  const auto installed = readApplication(running_->path);
  const std::string executable =
      running_->path + "/Contents/MacOS/" + (installed ? installed->executable : running_->executable);
  if (auto relaunched = options_.relauncher->relaunch(executable); !relaunched) {
    phase_ = Phase::Idle;
    driver().showError("The update was installed",
                       "The new version couldn’t be started: " + relaunched.error() +
                           ". Quit and open " + running_->name + " again to use it.");
    return;
  }
  phase_ = Phase::Idle;
  driver().dismiss();
  options_.terminate();
}

void StandardUpdaterController::installOnQuit() {
  if (phase_ != Phase::Ready) return;
  phase_ = Phase::Installing;
  if (replaceBundle(running_->path, stagedBundle_, staging_)) staging_.clear();
  phase_ = Phase::Idle;
}

void StandardUpdaterController::fail(const std::string& heading, const std::string& message, bool showAlways) {
  if (userInitiated_ || showAlways) driver().showError(heading, message);
  if (!staging_.empty()) removeTree(staging_);
  staging_.clear();
  phase_ = Phase::Idle;
}

void StandardUpdaterController::endSession() {
  if (fetch_) {
    fetch_->cancel();
    fetch_->deleteLater();
  }
  if (download_) {
    download_->close();
    download_->deleteLater();
  }
  if (!staging_.empty() && phase_ != Phase::Ready && phase_ != Phase::Preparing) {
    removeTree(staging_);
    staging_.clear();
  }
  if (phase_ == Phase::Preparing) return;  // nothing offers a way out while the worker checks
  phase_ = Phase::Idle;
  driver().dismiss();
}

UpdateOffer StandardUpdaterController::describe(const AppcastItem* item) const {
  UpdateOffer offer;
  if (running_) {
    offer.appName = running_->name;
    offer.iconPath = bundleIconPath(*running_);
    offer.currentVersion = running_->version;
    offer.currentBuild = running_->build;
  }
  if (item != nullptr) {
    offer.newVersion = item->version;
    offer.newBuild = item->build;
    offer.releaseNotes = item->releaseNotes;
  }
  return offer;
}

foundation::Json StandardUpdaterController::settings() const {
  const auto text = foundation::readFileFollowing(options_.settingsPath, 65536);
  auto object = text ? foundation::parseObject(*text) : std::nullopt;
  return object ? *object : foundation::Json::object();
}

void StandardUpdaterController::skip(const AppcastItem& item) {
  const std::string& path = options_.settingsPath;
  if (path.empty()) return;
  foundation::Json values = settings();
  values["skippedBuild"] = item.build;
  values["skippedVersion"] = item.version;
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  if (const auto line = foundation::jsonLine(values)) foundation::writeAtomically(*line, path, 0600);
}

}  // namespace macsim::updates
