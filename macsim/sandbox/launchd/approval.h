// An administrator's approval through the authorization dialog: what the dialog and the root
// service say to each other, and the check of a name and password against the sandbox's
// accounts. No I/O here but crypt(3).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "macsim/accounts/user_database.h"

namespace macsim::launchd {

inline constexpr int maxPasswordTries = 3;
inline constexpr gid_t adminGroupId = 80;
inline constexpr int authenticationFailedNumber = -60005;
inline constexpr const char* authenticationFailedText =
    "The administrator user name or password was incorrect.";

// A text that never leaves copies behind: its buffer is reserved once, never grows, and is
// wiped when the text is consumed or goes.
class Secret {
 public:
  explicit Secret(std::size_t capacity);
  ~Secret();
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  // False (and nothing appended) when it would not fit.
  bool append(std::string_view bytes);
  // Drops the first `count` bytes; what moved up is wiped from the end.
  void erasePrefix(std::size_t count);
  void wipe();
  std::string_view view() const { return {text_.data(), text_.size()}; }
  const char* c_str() const { return text_.c_str(); }
  std::size_t size() const { return text_.size(); }

 private:
  std::size_t capacity_;
  std::string text_;
};

// Wipes `size` bytes at `data` so the compiler cannot leave it out.
void wipeMemory(void* data, std::size_t size);

// What the dialog writes to the service: "cancel", or the name and the password on a line each.
enum class DialogMessage {
  Incomplete,   // wait for more
  Credentials,  // `name` and `password` are set, the message is gone from the buffer
  Cancel,
  Malformed,    // a line too long, or a NUL in it
};
inline constexpr std::size_t maxDialogLine = 1024;

// Takes the first message off `buffer`. A user name of "cancel" is read as the cancellation
// (no account has that name).
DialogMessage takeDialogMessage(Secret& buffer, std::string& name, Secret& password);

// What the service answers each set of credentials with, one line: "ok" (the dialog closes) or
// "wrong" (it asks again). After the last try the service closes the dialog's input instead.
enum class DialogVerdict { Ok, Wrong };
std::string verdictLine(DialogVerdict verdict);
// The verdict of one line without its line feed; absent for anything else.
std::optional<DialogVerdict> parseVerdict(std::string_view line);

// What follows a check: the command runs, the dialog asks again, or the statement fails with
// -60005. `failedTries` counts the failed checks so far, this one included.
enum class ApprovalStep { Approve, TryAgain, GiveUp };
ApprovalStep stepAfterCheck(bool authenticated, int failedTries);

// Root, or a member of the admin group (gid 80) by primary group or by the group's list.
bool isAdministrator(const PasswdEntry& user, const std::vector<GroupEntry>& groups);

// The full name of a passwd entry: its comment up to the first comma.
std::string fullName(const PasswdEntry& user);

// Whether `password` gives `hash` under crypt(3). Locked hashes ("*", "!…", empty) never match.
bool passwordMatches(const Secret& password, std::string_view hash);

struct AccountFiles {
  std::string passwd;
  std::string group;
  std::string shadow;
};

// The login name of the administrator whose login name or full name is `name` and whose
// password is `password`; absent when there is none. A login name is preferred over a full name.
std::optional<std::string> authenticateAdministrator(std::string_view name, const Secret& password,
                                                     const AccountFiles& files);

// An X display name such as ":0", ":55.0" or "localhost:10.0".
bool validDisplay(std::string_view display);

}  // namespace macsim::launchd
