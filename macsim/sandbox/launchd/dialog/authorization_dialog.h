// The administrator-approval dialog the root service shows for an authorization: the prompt of
// the statement, a user name and a password. It talks to the service through two descriptors:
// what the user entered goes out ("NAME\nPASSWORD\n", or "cancel\n"), verdicts come in ("ok"
// closes the dialog, "wrong" asks again; the end of the input closes it as well).
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QSocketNotifier;

namespace macsim::launchd {

class AuthorizationDialog : public QDialog {
  Q_OBJECT

 public:
  // `inputFd` and `outputFd` stay the caller's: the dialog neither closes them nor owns them.
  AuthorizationDialog(const QString& prompt, const QString& userName, int inputFd, int outputFd,
                      QWidget* parent = nullptr);

 public slots:
  // Cancel, Escape and closing the window: the service hears "cancel".
  void reject() override;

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
};

}  // namespace macsim::launchd
