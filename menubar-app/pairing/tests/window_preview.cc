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

  fakes::Events events;
  fakes::FakeScriptExecution scripts(events);
  fakes::FakeServiceManagement services(events);
  fakes::FakeWorkspace workspace(events);
  fakes::FakeApplication application(events);
  fakes::FakePasteboard pasteboard;
  fakes::FakeTemporaryDirectory temporary("/tmp/");
  platform::Ports ports;
  ports.scripts = &scripts;
  ports.services = &services;
  ports.workspace = &workspace;
  ports.application = &application;
  ports.pasteboard = &pasteboard;
  ports.temporaryDirectory = &temporary;
  const core::WindowContext context{ports, core::pathsUnder("/nonexistent", "/Applications/Vesprin Server.app"), icon};
  const std::string code = "vsp_mac_pair_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-ABCDE";

  std::unique_ptr<core::WindowController> shown;
  if (state.rfind("setup", 0) == 0) {
    services.supervisor->state = platform::RegistrationState::requiresApproval;
    auto setup = std::make_unique<onboarding::SetupWindowController>(context, *services.supervisor);
    if (state == "setup-success") {
      services.supervisor->state = platform::RegistrationState::enabled;
      setup->tick();
    }
    shown = std::move(setup);
  } else {
    std::optional<Pairing::Link> link;
    if (state == "link-other") link = Pairing::Link{"http://localhost:3000", code};
    if (state == "busy" || state == "paired" || state == "failed") pasteboard.contents = code;
    auto pairing = std::make_unique<Pairing::PairingWindowController>("https://vesprin.com", link, context);
    if (state == "busy") scripts.whileRunning = [] { std::this_thread::sleep_for(std::chrono::seconds(30)); };
    if (state == "failed") {
      platform::ScriptRun run;
      run.kind = platform::ScriptRun::Kind::failed;
      run.number = 1;
      run.message = "vesprin-server: This pairing code has expired.";
      scripts.inProcessResults = {run};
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
