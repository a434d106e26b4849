// The dialog's real widgets, offscreen, with the service's side played through two pipes.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <string>

#include "macsim/sandbox/launchd/dialog/authorization_dialog.h"

using macsim::launchd::AuthorizationDialog;

namespace {

// The service's ends of the dialog's two pipes.
struct ServiceSide {
  int toDialog[2] = {-1, -1};    // [0] the dialog's input
  int fromDialog[2] = {-1, -1};  // [1] the dialog's output

  ServiceSide() {
    if (::pipe2(toDialog, O_CLOEXEC) != 0 || ::pipe2(fromDialog, O_CLOEXEC) != 0) qFatal("pipe");
    ::fcntl(fromDialog[0], F_SETFL, O_NONBLOCK);
  }
  ~ServiceSide() {
    for (int fd : {toDialog[0], toDialog[1], fromDialog[0], fromDialog[1]})
      if (fd >= 0) ::close(fd);
  }
  void say(const char* line) { QCOMPARE_GE(::write(toDialog[1], line, std::strlen(line)), 0); }
  void hangUp() {
    ::close(toDialog[1]);
    toDialog[1] = -1;
  }
  // What the dialog has written since the last forget().
  std::string heard() {
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fromDialog[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
    return received;
  }
  void forget() { received.clear(); }
  std::string received;
};

template <typename T>
T* child(QWidget& parent, const char* name) {
  T* widget = parent.findChild<T*>(name);
  if (widget == nullptr) qFatal("no widget %s", name);
  return widget;
}

}  // namespace

class DialogTest : public QObject {
  Q_OBJECT

 private slots:
  void showsThePromptAsPlainTextAndPrefillsTheName() {
    ServiceSide service;
    const QString prompt = "Vesprin Server needs your password to \"pause\" <b>now</b>.";
    AuthorizationDialog dialog(prompt, "Alex Example", service.toDialog[0], service.fromDialog[1]);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* promptLabel = child<QLabel>(dialog, "prompt");
    QCOMPARE(promptLabel->text(), prompt);
    QCOMPARE(promptLabel->textFormat(), Qt::PlainText);
    QCOMPARE(child<QLabel>(dialog, "explanation")->text(),
             QString::fromUtf8("Enter an administrator’s name and password to allow this."));
    QCOMPARE(child<QLineEdit>(dialog, "userName")->text(), QString("Alex Example"));
    QCOMPARE(child<QLineEdit>(dialog, "password")->echoMode(), QLineEdit::Password);
    QVERIFY(child<QPushButton>(dialog, "okButton")->isDefault());
    QCOMPARE(child<QLabel>(dialog, "message")->text(), QString());
    // The text fits: the prompt's label is as tall as its wrapped lines need.
    QVERIFY(promptLabel->height() >= promptLabel->heightForWidth(promptLabel->width()));
  }

  void wrongThenOkAsksAgainAndCloses() {
    ServiceSide service;
    AuthorizationDialog dialog("p", "Alex Example", service.toDialog[0], service.fromDialog[1]);
    QSignalSpy finished(&dialog, &QDialog::finished);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* userName = child<QLineEdit>(dialog, "userName");
    auto* password = child<QLineEdit>(dialog, "password");
    auto* ok = child<QPushButton>(dialog, "okButton");

    const QSize sizeBefore = dialog.size();
    userName->setText("alex");
    QTest::keyClicks(password, "not it");
    QTest::mouseClick(ok, Qt::LeftButton);
    QTRY_COMPARE(service.heard(), std::string("alex\nnot it\n"));
    service.forget();
    QVERIFY(!ok->isEnabled());
    QTest::mouseClick(ok, Qt::LeftButton);  // nothing more goes out while the service decides
    QCOMPARE(service.heard(), std::string());

    service.say("wrong\n");
    QTRY_VERIFY(ok->isEnabled());
    QCOMPARE(password->text(), QString());
    QCOMPARE(child<QLabel>(dialog, "message")->text(), QString("Incorrect password"));
    QCOMPARE(dialog.size(), sizeBefore);  // room for the message was there from the start
    QVERIFY(dialog.isVisible());

    // Return presses the default button; a non-ASCII password goes out as UTF-8.
    password->setText(QString::fromUtf8("pässword"));
    QTest::keyClick(password, Qt::Key_Return);
    QTRY_COMPARE(service.heard(), std::string("alex\np\xC3\xA4ssword\n"));
    service.forget();
    service.say("ok\n");
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toInt(), int(QDialog::Accepted));
    QVERIFY(!dialog.isVisible());
    QCOMPARE(service.heard(), std::string());
  }

  void cancelEscapeAndClosingSayCancel() {
    static const char* const ways[] = {"button", "escape", "close"};
    for (const char* way : ways) {
      ServiceSide service;
      AuthorizationDialog dialog("p", "alex", service.toDialog[0], service.fromDialog[1]);
      QSignalSpy finished(&dialog, &QDialog::finished);
      dialog.show();
      QVERIFY(QTest::qWaitForWindowExposed(&dialog));
      if (std::string(way) == "button") QTest::mouseClick(child<QPushButton>(dialog, "cancelButton"), Qt::LeftButton);
      else if (std::string(way) == "escape") QTest::keyClick(&dialog, Qt::Key_Escape);
      else dialog.close();
      QTRY_COMPARE(finished.count(), 1);
      QCOMPARE(finished.at(0).at(0).toInt(), int(QDialog::Rejected));
      QCOMPARE(service.heard(), std::string("cancel\n"));
    }
  }

  void theServiceHangingUpClosesItSilently() {
    ServiceSide service;
    AuthorizationDialog dialog("p", "alex", service.toDialog[0], service.fromDialog[1]);
    QSignalSpy finished(&dialog, &QDialog::finished);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTest::keyClicks(child<QLineEdit>(dialog, "password"), "x");
    QTest::mouseClick(child<QPushButton>(dialog, "okButton"), Qt::LeftButton);
    QTRY_COMPARE(service.heard(), std::string("alex\nx\n"));
    service.forget();
    service.say("nonsense\n");  // not a verdict: ignored
    service.hangUp();
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(service.heard(), std::string());
  }

  void lineBreaksInTheNameCannotForgeAPasswordLine() {
    ServiceSide service;
    AuthorizationDialog dialog("p", "alex", service.toDialog[0], service.fromDialog[1]);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    child<QLineEdit>(dialog, "userName")->setText("root\nsecret");
    child<QLineEdit>(dialog, "password")->setText("pw");
    QTest::mouseClick(child<QPushButton>(dialog, "okButton"), Qt::LeftButton);
    QTRY_VERIFY(service.heard().ends_with("\npw\n"));
    const std::string text = service.heard();
    QCOMPARE(std::count(text.begin(), text.end(), '\n'), 2);
    QVERIFY(text.ends_with("\npw\n"));
  }
};

QTEST_MAIN(DialogTest)
#include "dialog_test.moc"
