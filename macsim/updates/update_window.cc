#include "macsim/updates/update_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace macsim::updates {

namespace {

constexpr int iconSize = 64;

QString q(const std::string& text) { return QString::fromStdString(text); }

// "1.0.1 (2)", kept on one line.
QString versionText(const std::string& version, const std::string& build) {
  return build.empty() || build == version ? q(version) : q(version) + QChar(0x00A0) + "(" + q(build) + ")";
}

QPushButton* button(const QString& title, const char* name, QWidget* parent) {
  auto* b = new QPushButton(title, parent);
  b->setObjectName(name);
  b->setAutoDefault(false);
  return b;
}

QString megabytes(std::uint64_t bytes) {
  return QString::number(static_cast<double>(bytes) / 1e6, 'f', 1) + " MB";
}

}  // namespace

QString progressText(std::uint64_t received, std::uint64_t total) {
  if (total == 0) return megabytes(received);
  return megabytes(received) + " of " + megabytes(total);
}

SoftwareUpdateWindow::SoftwareUpdateWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("softwareUpdateWindow");
  setWindowTitle("Software Update");
  setMinimumWidth(520);

  icon_ = new QLabel(this);
  icon_->setObjectName("appIcon");
  icon_->setFixedSize(iconSize, iconSize);
  icon_->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

  heading_ = new QLabel(this);
  heading_->setObjectName("heading");
  QFont bold = heading_->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.2);
  heading_->setFont(bold);
  heading_->setTextFormat(Qt::PlainText);

  message_ = new QLabel(this);
  message_->setObjectName("message");
  message_->setWordWrap(true);
  message_->setTextFormat(Qt::PlainText);
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  notesLabel_ = new QLabel("Release notes:", this);
  notesLabel_->setObjectName("releaseNotesLabel");
  QFont small = notesLabel_->font();
  small.setBold(true);
  notesLabel_->setFont(small);
  // Plain text only: the feed's notes never load anything or run links.
  notes_ = new QTextBrowser(this);
  notes_->setObjectName("releaseNotes");
  notes_->setOpenLinks(false);
  notes_->setFixedHeight(150);

  progress_ = new QProgressBar(this);
  progress_->setObjectName("progress");
  progress_->setTextVisible(false);
  progressDetail_ = new QLabel(this);
  progressDetail_->setObjectName("progressDetail");

  skip_ = button("Skip This Version", "skipButton", this);
  remindLater_ = button("Remind Me Later", "remindLaterButton", this);
  install_ = button("Install Update", "installButton", this);
  cancel_ = button("Cancel", "cancelButton", this);
  installOnQuit_ = button("Install on Quit", "installOnQuitButton", this);
  installAndRelaunch_ = button("Install and Relaunch", "installAndRelaunchButton", this);
  ok_ = button("OK", "okButton", this);

  connect(skip_, &QPushButton::clicked, this, [this] { answerOffer(OfferChoice::Skip); });
  connect(remindLater_, &QPushButton::clicked, this, [this] { answerOffer(OfferChoice::RemindLater); });
  connect(install_, &QPushButton::clicked, this, [this] { answerOffer(OfferChoice::Install); });
  connect(cancel_, &QPushButton::clicked, this, &SoftwareUpdateWindow::cancel);
  connect(installOnQuit_, &QPushButton::clicked, this, [this] { answerReady(false); });
  connect(installAndRelaunch_, &QPushButton::clicked, this, [this] { answerReady(true); });
  connect(ok_, &QPushButton::clicked, this, &QWidget::hide);

  auto* text = new QVBoxLayout;
  text->setSpacing(8);
  text->addWidget(heading_);
  text->addWidget(message_);
  text->addSpacing(4);
  text->addWidget(notesLabel_);
  text->addWidget(notes_);
  text->addWidget(progress_);
  text->addWidget(progressDetail_);
  text->addStretch(1);

  auto* top = new QHBoxLayout;
  top->setSpacing(16);
  top->addWidget(icon_, 0, Qt::AlignTop);
  top->addLayout(text, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(skip_);
  buttons->addStretch(1);
  for (QPushButton* b : {cancel_, remindLater_, installOnQuit_, ok_, install_, installAndRelaunch_})
    buttons->addWidget(b);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 16);
  layout->setSpacing(16);
  layout->addLayout(top, 1);
  layout->addLayout(buttons);
}

void SoftwareUpdateWindow::present(const UpdateOffer& app, const QString& heading, const QString& message,
                                   std::initializer_list<QPushButton*> visible) {
  if (!app.appName.empty()) app_ = app;
  QIcon icon;
  if (app_.iconPath) icon = QIcon(q(*app_.iconPath));
  QPixmap pixmap = icon.pixmap(iconSize, iconSize);
  if (pixmap.isNull()) pixmap = QApplication::windowIcon().pixmap(iconSize, iconSize);
  if (pixmap.isNull()) pixmap = style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(iconSize, iconSize);
  icon_->setPixmap(pixmap);
  setWindowTitle(app_.appName.empty() ? QString("Software Update") : q(app_.appName) + " Software Update");

  heading_->setText(heading);
  message_->setText(message);
  message_->setVisible(!message.isEmpty());
  notesLabel_->hide();
  notes_->hide();
  progress_->hide();
  progressDetail_->hide();
  for (QPushButton* b : {skip_, remindLater_, install_, cancel_, installOnQuit_, installAndRelaunch_, ok_})
    b->setVisible(std::find(visible.begin(), visible.end(), b) != visible.end());
  if (visible.size() > 0) {
    QPushButton* main = *(visible.end() - 1);
    main->setDefault(true);
    main->setFocus();
  }
  fitContent();
  bringForward();
}

void SoftwareUpdateWindow::fitContent() {
  // As tall as the wrapped text needs at the window's width, no taller.
  layout()->activate();
  const int width = std::max(minimumWidth(), sizeHint().width());
  resize(width, layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width) : sizeHint().height());
}

void SoftwareUpdateWindow::clearReplies() {
  offerReply_ = nullptr;
  readyReply_ = nullptr;
  cancelReply_ = nullptr;
  for (QPushButton* b : {skip_, remindLater_, install_, cancel_, installOnQuit_, installAndRelaunch_, ok_})
    b->setDefault(false);
}

void SoftwareUpdateWindow::showChecking(const UpdateOffer& app, std::function<void()> cancel) {
  clearReplies();
  cancelReply_ = std::move(cancel);
  present(app, "Checking for updates…", "", {cancel_});
  progress_->setRange(0, 0);
  progress_->show();
}

void SoftwareUpdateWindow::showOffer(const UpdateOffer& offer, std::function<void(OfferChoice)> reply) {
  clearReplies();
  offerReply_ = std::move(reply);
  present(offer, "A new version is available",
          "Version " + versionText(offer.newVersion, offer.newBuild) + " of " + q(offer.appName) +
              " is available. This Mac has " + versionText(offer.currentVersion, offer.currentBuild) +
              ". Would you like to install it now?",
          {skip_, remindLater_, install_});
  if (!offer.releaseNotes.empty()) {
    notes_->setPlainText(q(offer.releaseNotes));
    notesLabel_->show();
    notes_->show();
    fitContent();
  }
}

void SoftwareUpdateWindow::showUpToDate(const UpdateOffer& app) {
  clearReplies();
  present(app, "You're up to date",
          q(app.appName) + " " + versionText(app.currentVersion, app.currentBuild) +
              " is the newest version available.",
          {ok_});
}

void SoftwareUpdateWindow::showDownloading(const UpdateOffer& offer, std::function<void()> cancel) {
  clearReplies();
  cancelReply_ = std::move(cancel);
  present(offer, "Downloading the update…", "", {cancel_});
  progress_->setRange(0, 1000);
  progress_->setValue(0);
  progress_->show();
  progressDetail_->setText("");
  progressDetail_->show();
}

void SoftwareUpdateWindow::showDownloadProgress(std::uint64_t received, std::uint64_t total) {
  if (total > 0) progress_->setValue(static_cast<int>(std::min<std::uint64_t>(received, total) * 1000 / total));
  progressDetail_->setText(progressText(received, total));
}

void SoftwareUpdateWindow::showPreparing(const UpdateOffer& offer) {
  clearReplies();
  present(offer, "Checking the update…",
          "Its signatures are checked and it is unpacked before anything is replaced.", {});
  progress_->setRange(0, 0);
  progress_->show();
}

void SoftwareUpdateWindow::showReadyToInstall(const UpdateOffer& offer, std::function<void(bool)> reply) {
  clearReplies();
  readyReply_ = std::move(reply);
  present(offer, "Ready to install",
          "Version " + versionText(offer.newVersion, offer.newBuild) + " of " + q(offer.appName) +
              " is ready. It is installed when you quit " + q(offer.appName) +
              ", or now with “Install and Relaunch”.",
          {installOnQuit_, installAndRelaunch_});
}

void SoftwareUpdateWindow::showError(const std::string& heading, const std::string& message) {
  clearReplies();
  present(UpdateOffer{}, q(heading), q(message), {ok_});
}

void SoftwareUpdateWindow::bringForward() {
  show();
  raise();
  activateWindow();
}

void SoftwareUpdateWindow::dismiss() {
  clearReplies();
  hide();
}

void SoftwareUpdateWindow::answerOffer(OfferChoice choice) {
  auto reply = std::move(offerReply_);
  clearReplies();
  // Installing keeps the window for the download; the other answers close it.
  if (choice != OfferChoice::Install) hide();
  if (reply) reply(choice);
}

void SoftwareUpdateWindow::answerReady(bool now) {
  auto reply = std::move(readyReply_);
  clearReplies();
  hide();
  if (reply) reply(now);
}

void SoftwareUpdateWindow::cancel() {
  auto reply = std::move(cancelReply_);
  clearReplies();
  hide();
  if (reply) reply();
}

void SoftwareUpdateWindow::closeEvent(QCloseEvent* event) {
  if (offerReply_) answerOffer(OfferChoice::RemindLater);
  else if (readyReply_) answerReady(false);
  else if (cancelReply_) cancel();
  event->accept();
}

}  // namespace macsim::updates
