// Arbitrary bytes as a request file through handle, with a removal that never runs dscl.
// Every request must be deleted, and a result must be one well-formed JSON line.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/file_io.h"
#include "foundation/json.h"
#include "helper/helper.h"
#include "helper/session_removal.h"

namespace {

struct Queue {
  std::string path;
  int fd = -1;
  Queue() {
    char pattern[] = "/tmp/helper-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    path = pattern;
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) std::abort();
  }
  ~Queue() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

Queue& queue() {
  static Queue q;
  return q;
}

// Real record checks against a directory service that knows every session number.
foundation::ProcessResult fakeDirectory(const std::vector<std::string>& arguments) {
  if (arguments.size() == 4 && arguments[1] == "-read") {
    const auto at = arguments[2].rfind('s');
    return {0, arguments[3] + ": " + arguments[2].substr(at + 1) + " Vesprin session\n", ""};
  }
  return {40, "", "DS Error: -14120 (eDSPermissionError)\n"};
}

void checkAndRemoveResults(int queueFd) {
  DIR* listing = ::fdopendir(::dup(queueFd));
  if (listing == nullptr) std::abort();
  int results = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!name.starts_with("res-")) std::abort();
    ++results;
    const std::string path = queue().path + "/" + name;
    const auto content = foundation::readFileFollowing(path, 1 << 16);
    const auto result = content && content->ends_with("\n") ? foundation::parseObject(*content) : std::nullopt;
    if (!result || !foundation::boolMember(*result, "ok")) std::abort();
    ::unlinkat(queueFd, name.c_str(), 0);
  }
  ::closedir(listing);
  if (results > 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Queue& q = queue();
  const std::string name = "req-fuzz.json";
  const int out = ::openat(q.fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) std::abort();
  if (size > 0 && ::write(out, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(out);

  helper::Context context;
  context.queueDirectory = q.path;
  context.removal = [](const std::string& record) { return helper::removeRecord(record, fakeDirectory); };
  const int in = ::openat(q.fd, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) std::abort();
  helper::handle(context, q.fd, name, in);
  ::close(in);

  if (::faccessat(q.fd, name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) std::abort();
  checkAndRemoveResults(q.fd);
  return 0;
}
