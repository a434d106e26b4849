#include "macsim/sandbox/launchd/authorization_broker.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/text.h"

namespace macsim::launchd {

namespace {

using foundation::Json;

constexpr std::size_t maxCapturedError = 1u << 20;
// What of a dialog's standard error reaches the log: its complaints (no display, …), bounded.
constexpr std::size_t maxComplaintLine = 1024;
constexpr std::size_t maxComplaints = 64 * 1024;

Json canceled() { return Json{{"ok", false}, {"canceled", true}}; }
Json authenticationFailed() {
  return Json{{"ok", false}, {"number", authenticationFailedNumber}, {"error", authenticationFailedText}};
}
Json cannotShow() { return Json{{"ok", false}, {"error", "The authorization dialog could not be shown."}}; }

}  // namespace

std::int64_t checkDelayMs(int failures) {
  if (failures <= 0) return 0;
  return std::int64_t{1000} << std::min(failures - 1, 3);
}

bool validPolicy(std::string_view word) {
  return word == "allow" || word == "cancel" || word == "wrong-password" || word == "dialog";
}

std::optional<Json> AuthorizationBroker::ask(const ApprovalRequest& request, OnApproved onApproved) {
  const std::string policy = environment_.policy();
  const std::string& who = request.who;
  if (policy == "allow") {
    environment_.log(who + ": allowed by the policy");
    return onApproved();
  }
  if (policy == "wrong-password") {
    environment_.log(who + ": wrong password " + std::to_string(maxPasswordTries) + " times");
    return authenticationFailed();
  }
  if (policy != "dialog" || !request.display) {
    environment_.log(who + (policy == "dialog" ? ": no display to ask on, cancelled" : ": cancelled"));
    return canceled();
  }
  auto process = environment_.startDialog(request.prompt, *request.display);
  if (!process) {
    environment_.log(who + ": the dialog could not be shown: " + process.error());
    return cannotShow();
  }
  environment_.log(who + ": asking an administrator on display " + *request.display + " (dialog pid " +
                   std::to_string(process->pid) + ")");
  auto dialog = std::make_unique<Dialog>();
  dialog->process = std::move(process.value());
  dialog->request = request;
  dialog->onApproved = std::move(onApproved);
  dialogs_.push_back(std::move(dialog));
  return std::nullopt;
}

std::optional<Json> AuthorizationBroker::run(const std::string& command, bool fullDiskAccess, int connection,
                                             const std::string& who) {
  auto process = environment_.startCommand(command, fullDiskAccess);
  if (!process) return Json{{"ok", false}, {"error", "cannot run the command: " + process.error()}};
  auto entry = std::make_unique<Command>();
  entry->pid = process->pid;
  entry->errorOutput = std::move(process->errorOutput);
  entry->connection = connection;
  environment_.log(who + ": running as pid " + std::to_string(entry->pid) +
                   (fullDiskAccess ? " with Full Disk Access" : " without Full Disk Access"));
  commands_.push_back(std::move(entry));
  return std::nullopt;
}

void AuthorizationBroker::connectionClosed(int connection) {
  for (auto& command : commands_)
    if (command->connection == connection) command->connection = 0;
  // Nobody waits for an approval any more: the dialog goes, and nothing runs.
  for (auto& dialog : dialogs_) {
    if (dialog->request.connection != connection || dialog->done) continue;
    environment_.log(dialog->request.who + ": the client went away; dialog dismissed");
    closeDialog(*dialog, true);
    dialog->done = true;
    dialog->request.connection = 0;
  }
}

void AuthorizationBroker::watches(std::vector<Watch>& into) {
  const bool checksWait = environment_.nowMs() < nextCheckMs_;
  for (auto& dialog : dialogs_) {
    if (dialog->done || !dialog->process.fromDialog.valid() || dialog->ended) continue;
    // What it said waits for its check: the rest waits in the pipe (settle() comes back).
    if (checksWait && dialog->held) continue;
    Dialog* raw = dialog.get();
    into.push_back({dialog->process.fromDialog.get(), POLLIN, [this, raw](short) {
                      for (auto& d : dialogs_)
                        if (d.get() == raw) readDialog(*d);
                    }});
  }
  for (auto& dialog : dialogs_) {
    if (!dialog->process.complaints.valid()) continue;
    Dialog* raw = dialog.get();
    into.push_back({dialog->process.complaints.get(), POLLIN, [this, raw](short) {
                      for (auto& d : dialogs_)
                        if (d.get() == raw) readComplaints(*d);
                    }});
  }
  for (auto& command : commands_) {
    if (!command->errorOutput.valid()) continue;
    Command* raw = command.get();
    into.push_back({command->errorOutput.get(), POLLIN, [this, raw](short) {
                      for (auto& c : commands_)
                        if (c.get() == raw) readCommand(*c);
                    }});
  }
}

void AuthorizationBroker::closeDialog(Dialog& dialog, bool terminate) {
  dialog.process.toDialog.reset();
  dialog.process.fromDialog.reset();
  dialog.input->wipe();
  dialog.heldPassword->wipe();
  wipeMemory(dialog.heldName.data(), dialog.heldName.capacity());
  dialog.held = false;
  if (terminate && !dialog.reaped && dialog.process.pid > 0) environment_.signal(dialog.process.pid, SIGTERM);
}

void AuthorizationBroker::readDialog(Dialog& dialog) {
  if (dialog.done || !dialog.process.fromDialog.valid()) return;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(dialog.process.fromDialog.get(), buffer, sizeof buffer);
    if (n > 0) {
      const bool fits = dialog.input->append(std::string_view(buffer, static_cast<std::size_t>(n)));
      wipeMemory(buffer, sizeof buffer);
      if (!fits) break;  // more than any message: takeDialogMessage says so below
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) dialog.ended = true;
    break;
  }
  answerDialog(dialog);
}

// A message that is no name and password ends the dialog; an incomplete one once no more of it
// can come.
void AuthorizationBroker::refuse(Dialog& dialog, DialogMessage message) {
  const std::string& who = dialog.request.who;
  if (message == DialogMessage::Incomplete) {
    if (dialog.input->size() < 4 * maxDialogLine && !dialog.ended) return;
    closeDialog(dialog, true);
    dialog.refusal = cannotShow();
    environment_.log(who + ": the dialog ended without an answer");
  } else if (message == DialogMessage::Cancel) {
    closeDialog(dialog, false);
    dialog.refusal = canceled();
    environment_.log(who + ": cancelled in the dialog");
  } else {
    closeDialog(dialog, true);
    dialog.refusal = Json{{"ok", false}, {"error", "The authorization dialog gave an answer that cannot be read."}};
    environment_.log(who + ": the dialog's answer cannot be read");
  }
  dialog.done = true;
}

void AuthorizationBroker::answerDialog(Dialog& dialog) {
  const std::string& who = dialog.request.who;
  while (!dialog.done) {
    if (!dialog.held) {
      const DialogMessage message = takeDialogMessage(*dialog.input, dialog.heldName, *dialog.heldPassword);
      if (message != DialogMessage::Credentials) {
        refuse(dialog, message);
        return;
      }
      dialog.held = true;
    }
    // After wrong answers the next check waits, whichever dialog it is for: settle() comes back.
    if (environment_.nowMs() < nextCheckMs_) return;
    dialog.held = false;
    std::string& name = dialog.heldName;
    Secret& password = *dialog.heldPassword;
    const auto administrator = authenticateAdministrator(name, password, environment_.accountFiles());
    password.wipe();
    wipeMemory(name.data(), name.capacity());  // a password typed into the wrong field
    if (administrator) {
      failuresInARow_ = 0;
      nextCheckMs_ = 0;
    } else {
      ++dialog.failures;
      nextCheckMs_ = environment_.nowMs() + checkDelayMs(++failuresInARow_);
    }
    switch (stepAfterCheck(administrator.has_value(), dialog.failures)) {
      case ApprovalStep::Approve: {
        const std::string line = verdictLine(DialogVerdict::Ok);
        [[maybe_unused]] auto written = ::write(dialog.process.toDialog.get(), line.data(), line.size());
        closeDialog(dialog, false);
        dialog.done = true;
        dialog.approved = true;
        environment_.log(who + ": approved by " + *administrator);
        return;
      }
      case ApprovalStep::TryAgain: {
        // The typed name is not logged: people type passwords into the wrong field.
        environment_.log(who + ": wrong name or password (" + std::to_string(dialog.failures) + " of " +
                         std::to_string(maxPasswordTries) + ")");
        const std::string line = verdictLine(DialogVerdict::Wrong);
        [[maybe_unused]] auto written = ::write(dialog.process.toDialog.get(), line.data(), line.size());
        break;
      }
      case ApprovalStep::GiveUp:
        environment_.log(who + ": wrong name or password " + std::to_string(maxPasswordTries) + " times");
        closeDialog(dialog, false);  // the end of its input closes the dialog
        dialog.done = true;
        dialog.refusal = authenticationFailed();
        return;
    }
  }
}

void AuthorizationBroker::readComplaints(Dialog& dialog) {
  const std::string who = "authorization dialog pid " + std::to_string(dialog.process.pid) + ": ";
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(dialog.process.complaints.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      if (!dialog.complaint.empty() && dialog.complained < maxComplaints) environment_.log(who + dialog.complaint);
      dialog.complaint.clear();
      dialog.process.complaints.reset();
      return;
    }
    for (const char c : std::string_view(buffer, static_cast<std::size_t>(n))) {
      if (c != '\n') {
        if (dialog.complaint.size() < maxComplaintLine) dialog.complaint += c;
        continue;
      }
      // Its own words, escaped by the log like every text that comes from outside.
      if (dialog.complained < maxComplaints) environment_.log(who + dialog.complaint);
      dialog.complained += dialog.complaint.size() + 1;
      dialog.complaint.clear();
    }
  }
}

void AuthorizationBroker::readCommand(Command& command) {
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(command.errorOutput.get(), buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t room = maxCapturedError - std::min(maxCapturedError, command.error.size());
      command.error.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    command.errorOutput.reset();
    return;
  }
}

void AuthorizationBroker::settle() {
  for (auto& dialog : dialogs_)
    if (!dialog->done && dialog->held) answerDialog(*dialog);
  // Taken out first: what they run may start approvals of their own.
  std::vector<std::unique_ptr<Dialog>> finished;
  for (auto it = dialogs_.begin(); it != dialogs_.end();) {
    if ((*it)->done) {
      finished.push_back(std::move(*it));
      it = dialogs_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& dialog : finished) {
    const int connection = dialog->request.connection;
    if (!connection) continue;
    std::optional<Json> answer = dialog->approved ? dialog->onApproved() : dialog->refusal;
    if (answer) responder_.answer(connection, *answer);
  }
  for (auto it = commands_.begin(); it != commands_.end();) {
    Command& command = **it;
    if (command.errorOutput.valid() || !command.status) {
      ++it;
      continue;
    }
    environment_.log("authorization pid " + std::to_string(command.pid) + " ended with status " +
                     std::to_string(*command.status));
    if (command.connection)
      responder_.answer(command.connection, Json{{"ok", true},
                                                 {"status", *command.status},
                                                 {"stderr", foundation::repairUTF8(command.error)}});
    it = commands_.erase(it);
  }
}

bool AuthorizationBroker::reaped(pid_t pid, int status) {
  for (auto& command : commands_) {
    if (command->pid == pid) {
      command->status = status;
      return true;
    }
  }
  for (auto& dialog : dialogs_) {
    if (dialog->process.pid == pid) {
      dialog->reaped = true;
      return true;
    }
  }
  return false;
}

void AuthorizationBroker::shutdown() {
  for (auto& dialog : dialogs_) {
    if (dialog->done) continue;
    closeDialog(*dialog, true);
    dialog->done = true;
    dialog->request.connection = 0;
  }
}

void AuthorizationBroker::killCommands() {
  for (const auto& command : commands_) environment_.signal(-command->pid, SIGKILL);
}

}  // namespace macsim::launchd
