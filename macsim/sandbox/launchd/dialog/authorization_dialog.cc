#include "macsim/sandbox/launchd/dialog/authorization_dialog.h"

#include <string.h>
#include <unistd.h>

#include <QApplication>
#include <QFont>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>

#include "macsim/sandbox/launchd/approval.h"

namespace macsim::launchd {

namespace {

constexpr int dialogWidth = 440;
constexpr int iconSize = 64;

// A padlock, drawn so the dialog needs no image files.
QPixmap lockIcon(qreal ratio) {
  QPixmap pixmap(QSize(iconSize, iconSize) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(0x8a, 0x8a, 0x8e), 7, Qt::SolidLine, Qt::RoundCap));
  painter.setBrush(Qt::NoBrush);
  QPainterPath shackle;
  shackle.moveTo(19, 32);
  shackle.lineTo(19, 22);
  shackle.arcTo(19, 8, 26, 26, 180, -180);
  shackle.lineTo(45, 32);
  painter.drawPath(shackle);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0xd9, 0xa4, 0x1e));
  painter.drawRoundedRect(QRectF(10, 29, 44, 31), 6, 6);
  painter.setBrush(QColor(0x7a, 0x5a, 0x0c));
  painter.drawEllipse(QPointF(32, 42), 4, 4);
  painter.drawRect(QRectF(30.5, 43, 3, 9));
  return pixmap;
}

void wipe(QByteArray& bytes) {
  if (!bytes.isEmpty()) wipeMemory(bytes.data(), static_cast<std::size_t>(bytes.size()));
  bytes.clear();
}

// One line of what the user typed: no line breaks can reach the protocol.
QByteArray lineOf(const QString& text) {
  QByteArray bytes = text.toUtf8();
  for (char& c : bytes)
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  return bytes;
}

}  // namespace

namespace {

// The X connection of the xcb platform; none on others (offscreen may answer without one).
xcb_connection_t* xcbConnection() {
  if (QGuiApplication::platformName() != "xcb") return nullptr;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 == nullptr ? nullptr : x11->connection();
}

}  // namespace

void KeepAbove::watch() {
  xcb_connection_t* connection = xcbConnection();
  if (connection == nullptr) return;
  const auto window = static_cast<xcb_window_t>(window_->winId());
  // Added to the events Qt asked for, which it keeps.
  xcb_get_window_attributes_reply_t* attributes =
      xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr);
  if (attributes == nullptr) return;
  const uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_VISIBILITY_CHANGE;
  std::free(attributes);
  xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(connection);
  if (!installed_) qApp->installNativeEventFilter(this);
  installed_ = true;
}

KeepAbove::~KeepAbove() {
  if (installed_ && qApp != nullptr) qApp->removeNativeEventFilter(this);
}

bool KeepAbove::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7f) != XCB_VISIBILITY_NOTIFY) return false;
  const auto* visibility = reinterpret_cast<const xcb_visibility_notify_event_t*>(event);
  if (visibility->window != static_cast<xcb_window_t>(window_->winId()) ||
      visibility->state == XCB_VISIBILITY_UNOBSCURED || QApplication::activePopupWidget() != nullptr)
    return false;
  xcb_connection_t* connection = xcbConnection();
  if (connection == nullptr) return false;
  const uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(connection, visibility->window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  xcb_flush(connection);
  return false;
}

void AuthorizationDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  keepAbove_.watch();
}

AuthorizationDialog::AuthorizationDialog(const QString& prompt, const QString& userName, int inputFd,
                                         int outputFd, QWidget* parent)
    : QDialog(parent), inputFd_(inputFd), outputFd_(outputFd) {
  setWindowTitle(QString());
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setModal(true);

  auto* icon = new QLabel(this);
  icon->setObjectName("icon");
  icon->setPixmap(lockIcon(devicePixelRatioF()));
  icon->setFixedSize(iconSize, iconSize);

  // The prompt is the caller's text, shown as it stands: never as markup.
  auto* promptLabel = new QLabel(prompt, this);
  promptLabel->setObjectName("prompt");
  promptLabel->setTextFormat(Qt::PlainText);
  promptLabel->setWordWrap(true);
  QFont bold = promptLabel->font();
  bold.setBold(true);
  promptLabel->setFont(bold);

  auto* explanation = new QLabel(QString::fromUtf8("Enter an administrator’s name and password to allow this."), this);
  explanation->setObjectName("explanation");
  explanation->setTextFormat(Qt::PlainText);
  explanation->setWordWrap(true);

  userName_ = new QLineEdit(userName, this);
  userName_->setObjectName("userName");
  password_ = new QLineEdit(this);
  password_->setObjectName("password");
  password_->setEchoMode(QLineEdit::Password);
  for (QLineEdit* field : {userName_, password_}) field->setMinimumWidth(240);

  auto* form = new QFormLayout;
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
  form->setHorizontalSpacing(8);
  form->setVerticalSpacing(8);
  form->addRow(tr("User Name:"), userName_);
  form->addRow(tr("Password:"), password_);

  // Empty until a try fails; its line is kept free so the dialog does not grow then.
  message_ = new QLabel(this);
  message_->setObjectName("message");
  message_->setTextFormat(Qt::PlainText);
  message_->setStyleSheet("color: #c62828;");
  message_->setMinimumHeight(message_->fontMetrics().height());
  form->addRow(QString(), message_);

  cancel_ = new QPushButton(tr("Cancel"), this);
  cancel_->setObjectName("cancelButton");
  cancel_->setAutoDefault(false);
  ok_ = new QPushButton(tr("OK"), this);
  ok_->setObjectName("okButton");
  ok_->setDefault(true);
  for (QPushButton* button : {cancel_, ok_}) button->setMinimumWidth(88);
  connect(cancel_, &QPushButton::clicked, this, &AuthorizationDialog::reject);
  connect(ok_, &QPushButton::clicked, this, &AuthorizationDialog::submit);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(12);
  buttons->addStretch(1);
  buttons->addWidget(cancel_);
  buttons->addWidget(ok_);

  auto* text = new QVBoxLayout;
  text->setSpacing(8);
  text->addWidget(promptLabel);
  text->addWidget(explanation);
  text->addSpacing(8);
  text->addLayout(form);

  auto* top = new QHBoxLayout;
  top->setSpacing(16);
  top->addWidget(icon, 0, Qt::AlignTop);
  top->addLayout(text, 1);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, 20, 20, 16);
  outer->setSpacing(16);
  outer->addLayout(top);
  outer->addLayout(buttons);
  outer->setSizeConstraint(QLayout::SetFixedSize);
  setMinimumWidth(dialogWidth);
  setMaximumWidth(dialogWidth);
  // Word-wrapped labels need a width to work out their height.
  promptLabel->setFixedWidth(dialogWidth - 20 - 20 - iconSize - 16);
  explanation->setFixedWidth(promptLabel->width());

  (userName_->text().isEmpty() ? userName_ : password_)->setFocus();

  notifier_ = new QSocketNotifier(inputFd_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &AuthorizationDialog::readVerdicts);
}

bool AuthorizationDialog::writeAll(const QByteArray& bytes) {
  qsizetype written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(outputFd_, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += n;
  }
  return true;
}

void AuthorizationDialog::submit() {
  if (waiting_ || finished_) return;
  QByteArray message = lineOf(userName_->text());
  message += '\n';
  QByteArray password = lineOf(password_->text());
  message += password;
  message += '\n';
  wipe(password);
  const bool sent = writeAll(message);
  wipe(message);
  if (!sent) {
    // Nobody listens any more.
    finished_ = true;
    done(QDialog::Rejected);
    return;
  }
  setWaiting(true);
}

void AuthorizationDialog::reject() {
  if (!finished_) {
    finished_ = true;
    writeAll("cancel\n");
  }
  QDialog::reject();
}

void AuthorizationDialog::readVerdicts() {
  char buffer[256];
  const ssize_t n = ::read(inputFd_, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    // The service has decided without us (too many tries, or it went away).
    notifier_->setEnabled(false);
    finished_ = true;
    done(QDialog::Rejected);
    return;
  }
  pending_.append(buffer, n);
  qsizetype newline;
  while ((newline = pending_.indexOf('\n')) >= 0) {
    const QByteArray line = pending_.left(newline);
    pending_.remove(0, newline + 1);
    const auto verdict = parseVerdict(std::string_view(line.constData(), static_cast<std::size_t>(line.size())));
    if (!verdict || !waiting_) continue;
    if (*verdict == DialogVerdict::Ok) {
      notifier_->setEnabled(false);
      finished_ = true;
      accept();
      return;
    }
    tryAgain();
  }
  if (pending_.size() > 4096) pending_.clear();
}

void AuthorizationDialog::setWaiting(bool waiting) {
  waiting_ = waiting;
  userName_->setEnabled(!waiting);
  password_->setEnabled(!waiting);
  ok_->setEnabled(!waiting);
}

void AuthorizationDialog::tryAgain() {
  password_->clear();
  setWaiting(false);
  message_->setText(tr("Incorrect password"));
  password_->setFocus();
  shake();
}

void AuthorizationDialog::shake() {
  auto* animation = new QPropertyAnimation(this, "pos", this);
  const QPoint home = pos();
  animation->setDuration(360);
  static const int offsets[] = {0, -12, 12, -9, 9, -5, 5, 0};
  const int steps = static_cast<int>(std::size(offsets)) - 1;
  for (int i = 0; i <= steps; ++i)
    animation->setKeyValueAt(static_cast<double>(i) / steps, home + QPoint(offsets[i], 0));
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace macsim::launchd
