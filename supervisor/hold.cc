#include "supervisor/hold.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>

#include "foundation/file_io.h"
#include "foundation/text.h"
#include "foundation/unique_fd.h"
#include "supervisor/log_runner.h"

namespace supervisor {

namespace {

enum class HoldRead { Unreadable, TooLong, Read };

// Follows links like any reader, but opens non-blocking and reads at most one byte past the
// cap, so neither a FIFO nor a huge file can stall the supervisor.
HoldRead readHoldFile(const std::string& path, std::string& content) {
  const foundation::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (!fd.valid()) return HoldRead::Unreadable;
  char buffer[holdFileMaxSize + 1];
  std::size_t have = 0;
  HoldRead result = HoldRead::Read;
  while (have < sizeof buffer) {
    const ssize_t n = ::read(fd.get(), buffer + have, sizeof buffer - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = HoldRead::Unreadable;
      break;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (result == HoldRead::Read && have > holdFileMaxSize) return HoldRead::TooLong;
  content.assign(buffer, have);
  return result;
}

}  // namespace

std::optional<pid_t> holderProcess(std::string_view content) {
  const std::string text = foundation::repairUTF8(content);
  std::string_view number = foundation::trimWhitespace(text);
  if (number.empty()) return std::nullopt;
  // from_chars takes a "-" but no "+"; a "+" must still be followed by a digit.
  if (number.front() == '+') {
    number.remove_prefix(1);
    if (number.empty() || number.front() == '-') return std::nullopt;
  }
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  if (value < 2) return std::nullopt;
  return static_cast<pid_t>(value);
}

bool holdActive(const Context& context) {
  std::string content;
  switch (readHoldFile(context.paths.holdFile, content)) {
    case HoldRead::Unreadable:
      return false;
    case HoldRead::TooLong:
      return true;
    case HoldRead::Read:
      break;
  }
  const auto holder = holderProcess(content);
  if (!holder) return true;
  if (::kill(*holder, 0) == 0 || errno == EPERM) return true;
  log("hold_released", {{"reason", "holder_gone"}});
  ::unlink(context.paths.holdFile.c_str());
  return false;
}

void waitForHold(const Context& context) {
  if (!holdActive(context)) return;
  (void)foundation::writeAtomically(std::to_string(::getpid()) + "\n", context.paths.heldFile,
                                    0644, foundation::Ownership{0, 0});
  log("held");
  while (holdActive(context)) context.sleep(2);
  ::unlink(context.paths.heldFile.c_str());
}

}  // namespace supervisor
