// The updater's window with its real widgets, offscreen, answered by clicking its buttons.
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QtTest>

#include "macsim/updates/update_window.h"

using macsim::updates::OfferChoice;
using macsim::updates::SoftwareUpdateWindow;
using macsim::updates::UpdateOffer;

namespace {

template <typename T>
T* child(QWidget& parent, const char* name) {
  T* widget = parent.findChild<T*>(name);
  if (widget == nullptr) qFatal("no widget %s", name);
  return widget;
}

QStringList visibleButtons(QWidget& window) {
  QStringList names;
  for (QPushButton* b : window.findChildren<QPushButton*>())
    if (b->isVisible()) names << b->objectName();
  names.sort();
  return names;
}

}  // namespace

class UpdateWindowTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  UpdateOffer offer_;

 private slots:
  void initTestCase() {
    QImage icon(128, 128, QImage::Format_ARGB32);
    icon.fill(Qt::darkCyan);
    QVERIFY(icon.save(dir_.filePath("AppIcon.png")));
    offer_.appName = "Vesprin Server";
    offer_.iconPath = dir_.filePath("AppIcon.png").toStdString();
    offer_.currentVersion = "1.0.0";
    offer_.currentBuild = "1";
    offer_.newVersion = "1.0.1";
    offer_.newBuild = "2";
    offer_.releaseNotes = "Fixes <b>this</b> & that.\nSecond line.";
  }

  void theOfferShowsTheVersionsAndPlainNotes() {
    SoftwareUpdateWindow window;
    window.showOffer(offer_, [](OfferChoice) {});
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.windowTitle(), QString("Vesprin Server Software Update"));
    QCOMPARE(child<QLabel>(window, "heading")->text(), QString("A new version is available"));
    QCOMPARE(child<QLabel>(window, "message")->text(),
             QString::fromUtf8("Version 1.0.1\u00A0(2) of Vesprin Server is available. This Mac has "
                               "1.0.0\u00A0(1). Would you like to install it now?"));
    QCOMPARE(child<QTextBrowser>(window, "releaseNotes")->toPlainText(),
             QString("Fixes <b>this</b> & that.\nSecond line."));
    QVERIFY(child<QTextBrowser>(window, "releaseNotes")->isVisible());
    QVERIFY(!child<QLabel>(window, "appIcon")->pixmap().isNull());
    QCOMPARE(child<QLabel>(window, "appIcon")->pixmap().toImage().pixelColor(32, 32), QColor(Qt::darkCyan));
    QCOMPARE(visibleButtons(window), (QStringList{"installButton", "remindLaterButton", "skipButton"}));
    QVERIFY(child<QPushButton>(window, "installButton")->isDefault());

    // Without notes there is no empty box.
    UpdateOffer bare = offer_;
    bare.releaseNotes.clear();
    window.showOffer(bare, [](OfferChoice) {});
    QVERIFY(!child<QTextBrowser>(window, "releaseNotes")->isVisible());
  }

  void eachOfferButtonAnswersOnce_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("choice");
    QTest::newRow("install") << "installButton" << int(OfferChoice::Install);
    QTest::newRow("remind") << "remindLaterButton" << int(OfferChoice::RemindLater);
    QTest::newRow("skip") << "skipButton" << int(OfferChoice::Skip);
    QTest::newRow("closing the window") << "" << int(OfferChoice::RemindLater);
  }
  void eachOfferButtonAnswersOnce() {
    QFETCH(QString, button);
    QFETCH(int, choice);
    SoftwareUpdateWindow window;
    QList<int> answers;
    window.showOffer(offer_, [&](OfferChoice c) { answers << int(c); });
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    if (button.isEmpty()) {
      window.close();
    } else {
      auto* b = child<QPushButton>(window, button.toUtf8().constData());
      QTest::mouseClick(b, Qt::LeftButton);
      if (b->isVisible()) QTest::mouseClick(b, Qt::LeftButton);
    }
    QCOMPARE(answers, QList<int>{choice});
    QCOMPARE(window.isVisible(), choice == int(OfferChoice::Install));
  }

  void readyToInstallAnswersNowOrOnQuit_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("now");
    QTest::newRow("install and relaunch") << "installAndRelaunchButton" << true;
    QTest::newRow("install on quit") << "installOnQuitButton" << false;
    QTest::newRow("closing the window") << "" << false;
  }
  void readyToInstallAnswersNowOrOnQuit() {
    QFETCH(QString, button);
    QFETCH(bool, now);
    SoftwareUpdateWindow window;
    QList<bool> answers;
    window.showReadyToInstall(offer_, [&](bool n) { answers << n; });
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(child<QLabel>(window, "heading")->text(), QString("Ready to install"));
    QCOMPARE(visibleButtons(window), (QStringList{"installAndRelaunchButton", "installOnQuitButton"}));
    if (button.isEmpty()) window.close();
    else QTest::mouseClick(child<QPushButton>(window, button.toUtf8().constData()), Qt::LeftButton);
    QCOMPARE(answers, QList<bool>{now});
    QVERIFY(!window.isVisible());
  }

  void downloadShowsProgressAndCancels() {
    SoftwareUpdateWindow window;
    int cancelled = 0;
    window.showDownloading(offer_, [&] { ++cancelled; });
    window.showDownloadProgress(1250000, 2500000);
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(child<QProgressBar>(window, "progress")->value(), 500);
    QCOMPARE(child<QLabel>(window, "progressDetail")->text(), QString("1.3 MB of 2.5 MB"));
    QCOMPARE(visibleButtons(window), QStringList{"cancelButton"});
    QTest::mouseClick(child<QPushButton>(window, "cancelButton"), Qt::LeftButton);
    QCOMPARE(cancelled, 1);
    QVERIFY(!window.isVisible());
  }

  void upToDateAndErrorsInWords() {
    SoftwareUpdateWindow window;
    window.showUpToDate(offer_);
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(child<QLabel>(window, "heading")->text(), QString("You're up to date"));
    QCOMPARE(child<QLabel>(window, "message")->text(),
             QString::fromUtf8("Vesprin Server 1.0.0\u00A0(1) is the newest version available."));
    QCOMPARE(visibleButtons(window), QStringList{"okButton"});
    QTest::mouseClick(child<QPushButton>(window, "okButton"), Qt::LeftButton);
    QVERIFY(!window.isVisible());

    window.showError("The update couldn’t be installed", "The update isn’t signed with this application’s update key.");
    QVERIFY(window.isVisible());
    QCOMPARE(child<QLabel>(window, "heading")->text(), QString::fromUtf8("The update couldn’t be installed"));
    QCOMPARE(child<QLabel>(window, "message")->textFormat(), Qt::PlainText);
    QCOMPARE(window.windowTitle(), QString("Vesprin Server Software Update"));
    QVERIFY(!child<QLabel>(window, "appIcon")->pixmap().isNull());
  }
};

QTEST_MAIN(UpdateWindowTest)
#include "update_window_test.moc"
