// The administrator-approval dialog the root service shows for an authorization: the prompt of
// the statement, a user name and a password. It talks to the service through two descriptors:
// what the user entered goes out ("NAME\nPASSWORD\n", or "cancel\n"), verdicts come in ("ok"
// closes the dialog, "wrong" asks again; the end of the input closes it as well).
#pragma once

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QSocketNotifier;

namespace macsim::launchd {

// Keeps a window above the other windows of its X display, as the system's authorization
// dialog floats above applications' windows: there is no window manager to ask, so whenever
// another window covers it, it raises itself (not while a popup of its own is open).
class KeepAbove : public QAbstractNativeEventFilter {
 public:
  explicit KeepAbove(QWidget* window) : window_(window) {}
  ~KeepAbove() override;
  KeepAbove(const KeepAbove&) = delete;
  KeepAbove& operator=(const KeepAbove&) = delete;
  // Asks the X server to tell the window's visibility changes; nothing off X (offscreen).
  void watch();
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  QWidget* window_;
  bool installed_ = false;
};

class AuthorizationDialog : public QDialog {
  Q_OBJECT

 public:
  // `inputFd` and `outputFd` stay the caller's: the dialog neither closes them nor owns them.
  AuthorizationDialog(const QString& prompt, const QString& userName, int inputFd, int outputFd,
                      QWidget* parent = nullptr);

 public slots:
  // Cancel, Escape and closing the window: the service hears "cancel".
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private slots:
  void submit();
  void readVerdicts();

 private:
  void setWaiting(bool waiting);
  void tryAgain();
  void shake();
  bool writeAll(const QByteArray& bytes);

  int inputFd_;
  int outputFd_;
  bool waiting_ = false;
  bool finished_ = false;
  QByteArray pending_;
  QSocketNotifier* notifier_;
  QLineEdit* userName_;
  QLineEdit* password_;
  QLabel* message_;
  QPushButton* cancel_;
  QPushButton* ok_;
  KeepAbove keepAbove_{this};
};

}  // namespace macsim::launchd
