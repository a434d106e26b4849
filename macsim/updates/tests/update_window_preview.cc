// Shows the updater's window with a sample offer, for looking at it (screenshots under Xvfb).
//   macsim_update_window_preview [offer|ready|uptodate|error|download] [ICON]
#include <QApplication>

#include "macsim/updates/update_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString page = argc > 1 ? argv[1] : "offer";
  macsim::updates::UpdateOffer offer;
  offer.appName = "Vesprin Server";
  if (argc > 2) offer.iconPath = argv[2];
  offer.currentVersion = "1.0.0";
  offer.currentBuild = "1";
  offer.newVersion = "1.0.1";
  offer.newBuild = "2";
  offer.releaseNotes =
      "A newer build of Vesprin Server.\n\n"
      "• The menu shows the service’s state sooner after start.\n"
      "• Pairing links open the pairing window even while another window is up.";
  macsim::updates::SoftwareUpdateWindow window;
  if (page == "ready") window.showReadyToInstall(offer, [](bool) { QApplication::quit(); });
  else if (page == "uptodate") window.showUpToDate(offer);
  else if (page == "error")
    window.showError("The update couldn’t be installed",
                     "The update isn’t signed with this application’s update key.");
  else if (page == "download") {
    window.showDownloading(offer, [] { QApplication::quit(); });
    window.showDownloadProgress(3400000, 8100000);
  } else window.showOffer(offer, [](macsim::updates::OfferChoice) { QApplication::quit(); });
  window.move(40, 40);
  return app.exec();
}
