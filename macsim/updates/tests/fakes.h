// Fakes of what surrounds the updater: the person at the window, the application's delegate and
// its relaunch; and a wait that keeps Qt's event loop turning.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "macsim/updates/updater.h"

namespace macsim::updates::testing {

inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

// Answers like a person would, a moment later.
class FakeDriver : public UserDriver {
 public:
  void showChecking(const UpdateOffer&, std::function<void()>) override { events.push_back("checking"); }
  void showOffer(const UpdateOffer& offer, std::function<void(OfferChoice)> reply) override {
    events.push_back("offer " + offer.newVersion + " (" + offer.newBuild + ")");
    offers.push_back(offer);
    QTimer::singleShot(0, [reply, choice = choice] { reply(choice); });
  }
  void showUpToDate(const UpdateOffer&) override { events.push_back("up to date"); }
  void showDownloading(const UpdateOffer&, std::function<void()>) override { events.push_back("downloading"); }
  void showDownloadProgress(std::uint64_t, std::uint64_t) override {}
  void showPreparing(const UpdateOffer&) override { events.push_back("preparing"); }
  void showReadyToInstall(const UpdateOffer&, std::function<void(bool)> reply) override {
    events.push_back("ready");
    if (readyAnswer) QTimer::singleShot(0, [reply, now = *readyAnswer] { reply(now); });
  }
  void showError(const std::string& heading, const std::string& message) override {
    events.push_back("error");
    error = heading + ": " + message;
  }
  void bringForward() override {}
  void dismiss() override { events.push_back("dismissed"); }

  bool ended() const {
    return !events.empty() && (events.back() == "error" || events.back() == "up to date" ||
                               events.back() == "dismissed" || events.back() == "ready");
  }

  OfferChoice choice = OfferChoice::Install;
  std::optional<bool> readyAnswer;
  std::vector<std::string> events;
  std::vector<UpdateOffer> offers;
  std::string error;
};

// The application's side: the channels it allows, and installing at once when asked.
class FakeDelegate : public UpdaterDelegate {
 public:
  std::set<std::string> allowedChannels() override {
    ++channelQuestions;
    return channels;
  }
  bool willInstallUpdateOnQuit(const AppcastItem& item, std::function<void()> installNow) override {
    readyItems.push_back(item);
    if (takesCare) installNow();
    return takesCare;
  }
  std::set<std::string> channels;
  bool takesCare = true;
  int channelQuestions = 0;
  std::vector<AppcastItem> readyItems;
};

class FakeRelauncher : public Relauncher {
 public:
  foundation::Status relaunch(const std::string& executable) override {
    launched.push_back(executable);
    return {};
  }
  std::vector<std::string> launched;
};

// Records what the updater asks of codesign and answers with the team given.
class RecordingCodeSignature : public CodeSignature {
 public:
  explicit RecordingCodeSignature(std::string team) : team_(std::move(team)) {}
  foundation::Result<std::string> teamIdentifier(const std::string& bundle) override {
    calls.push_back("team " + bundle);
    return team_;
  }
  foundation::Status verify(const std::string& bundle, const std::string& requirement) override {
    calls.push_back("verify " + bundle + " " + requirement);
    return {};
  }
  std::vector<std::string> calls;

 private:
  std::string team_;
};

}  // namespace macsim::updates::testing
