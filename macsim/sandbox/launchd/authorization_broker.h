// An administrator's approval, and what runs once it is given: the authorization policy or the
// dialog decides, then an approved command runs as root (authorize) or an approved change is
// made (System Settings' switches). The processes it needs come from a BrokerEnvironment.
#pragma once

#include <sys/types.h>

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/result.h"
#include "foundation/unique_fd.h"
#include "macsim/sandbox/launchd/approval.h"
#include "macsim/sandbox/launchd/event_loop.h"

namespace macsim::launchd {

// The account the authorization dialog runs as.
inline constexpr const char* dialogAccount = "_securityagent";

// The policy's words: "allow", "cancel", "wrong-password", "dialog".
bool validPolicy(std::string_view word);

struct DialogProcess {
  pid_t pid = 0;
  foundation::UniqueFd toDialog;    // its standard input: the verdicts
  foundation::UniqueFd fromDialog;  // its standard output: names and passwords
  foundation::UniqueFd complaints;  // its standard error: lines for the log, each escaped there
};

struct CommandProcess {
  pid_t pid = 0;
  foundation::UniqueFd errorOutput;  // its standard error
};

class BrokerEnvironment {
 public:
  virtual ~BrokerEnvironment() = default;
  // The authorization policy in force now (one of validPolicy's words).
  virtual std::string policy() = 0;
  // Shows the dialog with `prompt` on `display` as the console user; pipes non-blocking.
  virtual foundation::Result<DialogProcess> startDialog(const std::string& prompt, const std::string& display) = 0;
  // Runs `command` with /bin/sh as root; `fullDiskAccess` false hides what Full Disk Access
  // protects. Its standard error pipe non-blocking.
  virtual foundation::Result<CommandProcess> startCommand(const std::string& command, bool fullDiskAccess) = 0;
  // The accounts the dialog's answers are checked against.
  virtual AccountFiles accountFiles() = 0;
  virtual void signal(pid_t pid, int signal) = 0;
  virtual void log(const std::string& line) = 0;
  // Monotonic milliseconds.
  virtual std::int64_t nowMs() = 0;
};

// How long the next check of a name and password waits after `failures` wrong ones in a row
// (of any dialog): guessing slows down to one try in 8 seconds.
std::int64_t checkDelayMs(int failures);

// What happens once an administrator approved: an answer for the client now, or absent when
// what it started answers later by itself.
using OnApproved = std::function<std::optional<foundation::Json>()>;

struct ApprovalRequest {
  std::string prompt;
  std::optional<std::string> display;
  int connection = 0;
  std::string who;  // for the log: who asks, and the prompt
};

class AuthorizationBroker {
 public:
  AuthorizationBroker(BrokerEnvironment& environment, Responder& responder)
      : environment_(environment), responder_(responder) {}

  // Asks for an administrator's approval as the policy says. The answer when it is known at
  // once (a refusal, or what `onApproved` gives under the policy "allow"); absent when it
  // comes later through the responder (the dialog is up).
  std::optional<foundation::Json> ask(const ApprovalRequest& request, OnApproved onApproved);

  // Runs an approved command for `connection`; absent when its end answers (the status and
  // standard error), else the answer now (it could not be started).
  std::optional<foundation::Json> run(const std::string& command, bool fullDiskAccess, int connection,
                                      const std::string& who);

  // The client went away: a dialog for it goes and nothing it asked for runs; a command that
  // runs already runs to its end.
  void connectionClosed(int connection);

  void watches(std::vector<Watch>& into);
  // After the loop's turn: outcomes answered, finished entries dropped.
  void settle();
  // False when `pid` was none of the broker's.
  bool reaped(pid_t pid, int status);

  // Shutdown: dialogs go; commands may finish until killCommands.
  void shutdown();
  void killCommands();
  bool commandsRunning() const { return !commands_.empty(); }

 private:
  struct Dialog {
    DialogProcess process;
    std::unique_ptr<Secret> input = std::make_unique<Secret>(4 * maxDialogLine);
    int failures = 0;
    ApprovalRequest request;
    OnApproved onApproved;
    bool done = false;
    bool approved = false;
    std::optional<foundation::Json> refusal;
    bool reaped = false;
    bool ended = false;  // its output ended; what it said before may wait for its check
    // A name and password taken from its output that wait for their check.
    bool held = false;
    std::string heldName;
    std::unique_ptr<Secret> heldPassword = std::make_unique<Secret>(maxDialogLine);
    std::string complaint;  // an unfinished line of its standard error
    std::size_t complained = 0;
  };
  struct Command {
    pid_t pid = 0;
    foundation::UniqueFd errorOutput;
    std::string error;
    std::optional<int> status;
    int connection = 0;  // 0 once it went away
  };

  void readDialog(Dialog& dialog);
  void answerDialog(Dialog& dialog);
  void refuse(Dialog& dialog, DialogMessage message);
  void readComplaints(Dialog& dialog);
  void closeDialog(Dialog& dialog, bool terminate);
  void readCommand(Command& command);

  BrokerEnvironment& environment_;
  Responder& responder_;
  std::vector<std::unique_ptr<Dialog>> dialogs_;
  std::vector<std::unique_ptr<Command>> commands_;
  int failuresInARow_ = 0;
  std::int64_t nextCheckMs_ = 0;
};

}  // namespace macsim::launchd
