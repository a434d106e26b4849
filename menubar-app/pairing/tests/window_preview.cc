// Shows the pairing window or the approval window in one of their states, on fakes of the
// ports, for looking at them (screenshots under Xvfb):
//   vesprin_app_window_preview STATE [APP-ICON]
//     empty | link-other | busy | paired | failed        the pairing window
//     setup-request | setup-success                      the approval window
// In the busy state the fake authorization holds the main thread for 30 seconds, as the dialog
// does, after the busy state has been drawn.
#include <unistd.h>

#include <QApplication>
#include <QTimer>

#include <thread>

#include "menubar-app/onboarding/approval_window.h"
#include "menubar-app/pairing/pairing_window.h"
#include "menubar-app/platform/fakes/fakes.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const std::string state = argc > 1 ? argv[1] : "empty";
  const QPixmap icon = argc > 2 ? QPixmap(argv[2]) : QPixmap();

  fakes::FakePorts fake;
  const core::WindowContext context{fake.ports(), core::pathsUnder("/nonexistent", "/Applications/Vesprin Server.app"), icon};
  const std::string code = "vsp_mac_pair_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-ABCDE";

  std::unique_ptr<core::WindowController> shown;
  if (state.rfind("setup", 0) == 0) {
    fake.services.supervisor->state = platform::RegistrationState::requiresApproval;
    auto setup = std::make_unique<onboarding::SetupWindowController>(context, *fake.services.supervisor);
    if (state == "setup-success") {
      fake.services.supervisor->state = platform::RegistrationState::enabled;
      setup->tick();
    }
    shown = std::move(setup);
  } else {
    std::optional<Pairing::Link> link;
    if (state == "link-other") link = Pairing::Link{"http://localhost:3000", code};
    if (state == "busy" || state == "paired" || state == "failed") fake.pasteboard.contents = code;
    auto pairing = std::make_unique<Pairing::PairingWindowController>("https://vesprin.com", link, context);
    if (state == "busy") fake.scripts.whileRunning = [] { std::this_thread::sleep_for(std::chrono::seconds(30)); };
    if (state == "failed") {
      fake.scripts.inProcessResults = {fakes::scriptFailure(1, "vesprin-server: This pairing code has expired.")};
    }
    if (state == "busy" || state == "paired" || state == "failed") {
      Pairing::PairingWindowController* window = pairing.get();
      QTimer::singleShot(500, window, [window] { window->pair(); });
    }
    shown = std::move(pairing);
  }
  shown->window()->move(40, 40);
  shown->window()->show();
  return app.exec();
}
