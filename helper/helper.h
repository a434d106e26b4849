// VesprinServerHelper: one run records the Full Disk Access probe in the status file, then
// serves the root-only request queue and answers each valid request with a result file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/clock.h"

namespace helper {

// Removal of one directory record: absent on success, otherwise the error code.
using Removal = std::function<std::optional<std::string>(const std::string& record)>;

// Everything a run depends on, so tests can point it at a temporary root and a fake dscl.
struct Context {
  std::string appDirectory;
  std::string statusFile;
  std::string queueDirectory;
  std::string protectedProbe;
  std::string dscl;
  foundation::Clock clock;
  uid_t realUserId = 0;
  // Receives the root-check message; standard error when null.
  std::ostream* errors = nullptr;
  // Replaces the removal through dscl when set (the fuzz target uses this).
  Removal removal;
};

// The shipped paths, the system clock and the process's real user id.
Context fixedContext();

// Request files above this size are treated as unreadable, so memory stays bounded.
inline constexpr std::size_t maxRequestSize = std::size_t{64} << 20;
inline constexpr int maxPasses = 50;

struct Request {
  std::string id;
  std::string record;
};

// The request in `bytes`: absent unless it is one JSON object with a valid "id", "op" equal to
// "delete" and a string "record". Other keys are ignored and never materialised.
std::optional<Request> decodeRequest(std::string_view bytes);

// Names the queue serves: "req-" … ".json".
bool isRequestName(std::string_view name);

// The queue trust rules on the status of an entry not followed through a link: owned by user
// id 0 and a directory closed to group and others (`directory`), or a regular file.
bool trusted(const struct stat& status, bool directory);

// Whether `probe` can be opened for reading; the descriptor is closed at once.
bool hasFullDiskAccess(const std::string& probe);

// Serves the trusted request `name` in the queue open as `queueFd`, reading it from
// `requestFd`: decodes it, runs the removal, writes the result file for a valid request, and
// unlinks the entry whatever happened.
void handle(const Context& context, int queueFd, const std::string& name, int requestFd);

// One whole run; the process's exit status (1 only when not run as root).
int runHelper(const Context& context);

}  // namespace helper
