#include "menubar-app/core/uninstall.h"

#include <sys/stat.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPointer>
#include <QVBoxLayout>

#include "menubar-app/core/menu_controller.h"
#include "menubar-app/core/model/uninstall.h"
#include "menubar-app/core/window_style.h"
#include "menubar-app/pairing/privileged_background.h"

namespace core {

namespace {

// A panel that only the application closes.
class ProgressPanel : public QWidget {
 public:
  ProgressPanel()
      : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint) {}
  bool closing = false;

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (closing)
      event->accept();
    else
      event->ignore();
  }
};

std::unique_ptr<QWidget> makePanel() {
  auto panel = std::make_unique<ProgressPanel>();
  panel->setObjectName("uninstallProgress");
  panel->setWindowTitle(uninstall::panelTitle);
  panel->setFixedSize(340, 96);

  auto* spinner = new Spinner(nullptr, 32);
  spinner->setObjectName("spinner");
  spinner->setAccessibleName("In progress");
  spinner->startAnimation();

  auto* heading = new QLabel(uninstall::panelHeading);
  heading->setObjectName("heading");
  heading->setFont(systemFont(13, QFont::Bold));
  auto* detail = wrappingLabel(uninstall::panelDetail, 11, QFont::Normal, colors::secondaryLabel(), 250, Qt::AlignLeft);
  detail->setObjectName("detail");

  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  texts->setContentsMargins(0, 0, 0, 0);
  texts->addWidget(heading, 0, Qt::AlignLeft);
  texts->addWidget(detail, 0, Qt::AlignLeft);

  auto* row = new QHBoxLayout(panel.get());
  row->setSpacing(14);
  row->setContentsMargins(20, 18, 20, 18);
  row->addWidget(spinner, 0, Qt::AlignVCenter);
  row->addLayout(texts, 1);
  return panel;
}

}  // namespace

UninstallProgressWindow::UninstallProgressWindow() : WindowController(makePanel()) {}

void UninstallProgressWindow::show() {
  if (!window()->isVisible()) {
    window()->show();
    centre(window());
  }
  bringForward();
}

void UninstallProgressWindow::dismiss() {
  static_cast<ProgressPanel*>(window())->closing = true;
  close();
}

namespace uninstall {

namespace {

template <class... Ts>
struct Cases : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Cases(Ts...) -> Cases<Ts...>;

void forcedAttemptDone(QPointer<MenuController> controller, const Pairing::Outcome& outcome) {
  std::visit(Cases{[&](const Finish&) {
                     if (controller) controller->finishUninstall();
                   },
                   [](const StayAsBefore&) {},
                   [&](const Failed& failed) {
                     if (!controller) return;
                     controller->ports().application->activate();
                     controller->ports().alerts->runModal(failed.alert);
                   }},
             afterForcedAttempt(outcome));
}

void firstAttemptDone(QPointer<MenuController> controller, const Pairing::Outcome& outcome) {
  if (!controller) return;
  std::visit(Cases{[&](const Finish&) { controller->finishUninstall(); }, [](const StayAsBefore&) {},
                   [&](const OfferForce& offer) {
                     controller->ports().application->activate();
                     if (controller->ports().alerts->runModal(offer.alert) != 0 || !controller) return;
                     controller->runUninstall(forcedArguments(), [controller](Pairing::Outcome forced) {
                       forcedAttemptDone(controller, forced);
                     });
                   }},
             afterFirstAttempt(outcome));
}

}  // namespace

void uninstall(MenuController& controller) {
  if (controller.uninstallProgress) {
    controller.uninstallProgress->show();
    return;
  }
  controller.ports().application->activate();
  if (controller.ports().alerts->runModal(confirmation()) != 0) return;
  struct stat st {};
  if (::stat(controller.paths().serverCommand.c_str(), &st) != 0) {
    // No tool: nothing of the service to remove, only the application itself.
    controller.finishUninstall();
    return;
  }
  controller.runUninstall(firstArguments(), [c = QPointer<MenuController>(&controller)](Pairing::Outcome outcome) {
    firstAttemptDone(c, outcome);
  });
}

void runUninstall(MenuController& controller, const std::vector<std::string>& arguments,
                  std::function<void(Pairing::Outcome)> completion) {
  controller.uninstallProgress.hold(std::make_unique<UninstallProgressWindow>());
  controller.uninstallProgress->show();
  // The ports live as long as the process; the run only borrows them.
  std::shared_ptr<platform::ScriptExecution> scripts(std::shared_ptr<void>(), controller.ports().scripts);
  Pairing::runPrivilegedInBackground(
      std::move(scripts), controller.paths().serverCommand, arguments, prompt,
      [c = QPointer<MenuController>(&controller), completion = std::move(completion)](Pairing::Outcome outcome) {
        if (c)
          if (auto* panel = c->uninstallProgress.release()) panel->dismiss();
        completion(outcome);
      });
}

void finishUninstall(MenuController& controller) {
  Installation::unregister(controller.installation());
  platform::Application* application = controller.ports().application;
  controller.ports().workspace->moveToTrash(controller.process().bundlePath,
                                            [application](foundation::Result<std::string>) {
                                              // Whatever the outcome; the report may come on any thread.
                                              QMetaObject::invokeMethod(
                                                  QCoreApplication::instance(), [application] { application->terminate(); },
                                                  Qt::QueuedConnection);
                                            });
}

}  // namespace uninstall

}  // namespace core
