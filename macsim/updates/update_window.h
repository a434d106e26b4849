// The updater's own small window: the offer with release notes and its three choices, the
// download's progress, "ready to install", "You're up to date" and errors. One window that
// changes its content, so the person never has more than one of them.
#pragma once

#include <QWidget>

#include <functional>

#include "macsim/updates/updater.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTextBrowser;

namespace macsim::updates {

class SoftwareUpdateWindow : public QWidget, public UserDriver {
  Q_OBJECT

 public:
  explicit SoftwareUpdateWindow(QWidget* parent = nullptr);

  void showChecking(const UpdateOffer& app, std::function<void()> cancel) override;
  void showOffer(const UpdateOffer& offer, std::function<void(OfferChoice)> reply) override;
  void showUpToDate(const UpdateOffer& app) override;
  void showDownloading(const UpdateOffer& offer, std::function<void()> cancel) override;
  void showDownloadProgress(std::uint64_t received, std::uint64_t total) override;
  void showPreparing(const UpdateOffer& offer) override;
  void showReadyToInstall(const UpdateOffer& offer, std::function<void(bool now)> reply) override;
  void showError(const std::string& heading, const std::string& message) override;
  void bringForward() override;
  void dismiss() override;

 protected:
  // Closing the window answers as the gentlest button would: remind later, cancel, or
  // install on quit.
  void closeEvent(QCloseEvent* event) override;

 private:
  void present(const UpdateOffer& app, const QString& heading, const QString& message,
               std::initializer_list<QPushButton*> buttons);
  void fitContent();
  void clearReplies();
  void answerOffer(OfferChoice choice);
  void answerReady(bool now);
  void cancel();

  QLabel* icon_;
  QLabel* heading_;
  QLabel* message_;
  QLabel* notesLabel_;
  QTextBrowser* notes_;
  QProgressBar* progress_;
  QLabel* progressDetail_;
  QPushButton* skip_;
  QPushButton* remindLater_;
  QPushButton* install_;
  QPushButton* cancel_;
  QPushButton* installOnQuit_;
  QPushButton* installAndRelaunch_;
  QPushButton* ok_;
  std::function<void(OfferChoice)> offerReply_;
  std::function<void(bool)> readyReply_;
  std::function<void()> cancelReply_;
  UpdateOffer app_;  // the application last shown, for errors
};

// "1.2 MB of 3.4 MB" (decimal units, as the Finder counts).
QString progressText(std::uint64_t received, std::uint64_t total);

}  // namespace macsim::updates
