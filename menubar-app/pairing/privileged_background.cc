#include "menubar-app/pairing/privileged_background.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

namespace Pairing {

void runPrivilegedInBackground(std::shared_ptr<platform::ScriptExecution> scripts, std::string_view serverCommand,
                               const std::vector<std::string>& arguments, std::string_view prompt,
                               std::function<void(Outcome)> completion) {
  std::string script = scriptText(commandLine(serverCommand, arguments), prompt);
  QThreadPool::globalInstance()->start(
      [scripts = std::move(scripts), script = std::move(script), completion = std::move(completion)]() mutable {
        Outcome outcome = outcomeOf(scripts->runOsascript(script));
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [completion = std::move(completion), outcome = std::move(outcome)]() { completion(outcome); },
            Qt::QueuedConnection);
      });
}

}  // namespace Pairing
