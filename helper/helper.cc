#include "helper/helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <vector>

#include <re2/re2.h>

#include "foundation/file_io.h"
#include "foundation/json.h"
#include "foundation/unique_fd.h"
#include "helper/session_removal.h"
#include "payload-contract/payload_contract.h"

namespace helper {

namespace {

// The whole content of the regular file `fd`, absent on a read error or beyond
// maxRequestSize. The limit is checked while reading, which also catches a file that grows
// after it was judged. A regular file reads short only at its end, so a short read ends the
// loop without one more call.
std::optional<std::string> readRequest(int fd) {
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return content;
    if (content.size() + static_cast<std::size_t>(n) > maxRequestSize) return std::nullopt;
    content.append(buffer, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < sizeof buffer) return content;
  }
}

// Collects the string members "id", "op" and "record" of a top-level object while parsing,
// keeping nothing else, so neither a large nor a deeply nested request costs memory beyond its
// three strings. As with a parsed object, the last occurrence of a key wins, and a value that
// is no string leaves the member absent.
struct RequestFields {
  using Json = foundation::Json;
  std::size_t depth = 0;
  bool topIsObject = false;
  std::optional<std::string>* member = nullptr;  // the member whose value comes next
  std::optional<std::string> id, op, record;

  bool otherValue() {
    if (depth == 1 && member) *member = std::nullopt;
    member = nullptr;
    return true;
  }
  bool null() { return otherValue(); }
  bool boolean(bool) { return otherValue(); }
  bool number_integer(Json::number_integer_t) { return otherValue(); }
  bool number_unsigned(Json::number_unsigned_t) { return otherValue(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return otherValue(); }
  bool binary(Json::binary_t&) { return otherValue(); }
  bool string(Json::string_t& value) {
    if (depth == 1 && member) {
      *member = std::move(value);
      member = nullptr;
      return true;
    }
    return otherValue();
  }
  bool start_object(std::size_t) {
    if (depth == 0) topIsObject = true;
    otherValue();
    ++depth;
    return true;
  }
  bool key(Json::string_t& name) {
    member = nullptr;
    if (depth != 1) return true;
    if (name == "id") member = &id;
    if (name == "op") member = &op;
    if (name == "record") member = &record;
    return true;
  }
  bool end_object() {
    --depth;
    return true;
  }
  bool start_array(std::size_t) {
    otherValue();
    ++depth;
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

void writeObject(const foundation::Json& object, const std::string& path, mode_t mode) {
  if (const auto line = foundation::jsonLine(object))
    (void)foundation::writeAtomically(*line, path, mode);
}

struct QueueEntry {
  std::string name;
  unsigned char type;  // d_type of the listing; DT_UNKNOWN when the file system gives none
  bool operator<(const QueueEntry& other) const { return name < other.name; }
};

// Request entries in the directory, ascending by name; a listing error counts as an empty list.
std::vector<QueueEntry> requestEntries(DIR* directory) {
  std::vector<QueueEntry> entries;
  ::rewinddir(directory);
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) break;
    if (isRequestName(entry->d_name)) entries.push_back({entry->d_name, entry->d_type});
  }
  if (errno != 0) return {};
  std::sort(entries.begin(), entries.end());
  return entries;
}

// A descriptor for the entry when it is trusted as a request file, else none. Its type is looked
// at before opening (from the listing, or without following a link) so that no device, FIFO or
// socket is ever opened; the opened descriptor is what is judged, since the entry may have been
// replaced in between.
foundation::UniqueFd openTrustedRequest(int queueFd, const QueueEntry& entry) {
  struct stat status {};
  if (entry.type == DT_UNKNOWN) {
    if (::fstatat(queueFd, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode))
      return {};
  } else if (entry.type != DT_REG) {
    return {};
  }
  foundation::UniqueFd fd{
      ::openat(queueFd, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !trusted(status, false)) return {};
  return fd;
}

void serveQueue(const Context& context) {
  foundation::UniqueFd queue{::open(context.queueDirectory.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (queue.get() < 0) return;
  struct stat status {};
  if (::fstat(queue.get(), &status) != 0 || !trusted(status, true)) return;

  // The listing gets its own descriptor: closedir closes it, and unlinkat keeps using ours.
  const int listingFd = ::fcntl(queue.get(), F_DUPFD_CLOEXEC, 0);
  if (listingFd < 0) return;
  DIR* listing = ::fdopendir(listingFd);
  if (listing == nullptr) {
    ::close(listingFd);
    return;
  }
  for (int pass = 0; pass < maxPasses; ++pass) {
    const auto entries = requestEntries(listing);
    if (entries.empty()) break;
    for (const auto& entry : entries) {
      const auto request = openTrustedRequest(queue.get(), entry);
      if (!request.valid()) {
        (void)::unlinkat(queue.get(), entry.name.c_str(), 0);
        continue;
      }
      handle(context, queue.get(), entry.name, request.get());
    }
  }
  ::closedir(listing);
}

}  // namespace

Context fixedContext() {
  Context context;
  context.appDirectory = std::string(payload::appDirectory);
  context.statusFile = payload::join(context.appDirectory, payload::helperStatusFileName);
  context.queueDirectory = std::string(payload::helperQueueDirectory);
  context.protectedProbe = "/Library/Application Support/com.apple.TCC/TCC.db";
  context.dscl = "/usr/bin/dscl";
  context.clock = foundation::systemClock();
  context.realUserId = ::getuid();
  return context;
}

std::optional<Request> decodeRequest(std::string_view bytes) {
  RequestFields fields;
  bool parsed = false;
  try {
    parsed = foundation::Json::sax_parse(bytes.begin(), bytes.end(), &fields);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed || !fields.topIsObject) return std::nullopt;

  static const RE2 idPattern("[0-9A-Fa-f-]{36}");
  if (!fields.id || !RE2::FullMatch(*fields.id, idPattern)) return std::nullopt;
  if (fields.op != "delete") return std::nullopt;
  if (!fields.record) return std::nullopt;
  return Request{std::move(*fields.id), std::move(*fields.record)};
}

bool isRequestName(std::string_view name) {
  return name.starts_with("req-") && name.ends_with(".json");
}

bool trusted(const struct stat& status, bool directory) {
  if (status.st_uid != 0) return false;
  if (directory) return S_ISDIR(status.st_mode) && (status.st_mode & 077) == 0;
  return S_ISREG(status.st_mode);
}

bool hasFullDiskAccess(const std::string& probe) {
  const int fd = ::open(probe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void handle(const Context& context, int queueFd, const std::string& name, int requestFd) {
  const auto content = readRequest(requestFd);
  if (const auto request = content ? decodeRequest(*content) : std::nullopt) {
    const auto error = context.removal
                           ? context.removal(request->record)
                           : removeRecord(request->record, [&](const std::vector<std::string>& arguments) {
                               return run(context.dscl, arguments);
                             });
    foundation::Json result{{"ok", !error}};
    if (error) result["error"] = *error;
    writeObject(result, context.queueDirectory + "/res-" + request->id + ".json", 0600);
  }
  (void)::unlinkat(queueFd, name.c_str(), 0);
}

int runHelper(const Context& context) {
  // A closed standard error loses the message instead of ending the run.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  if (context.realUserId != 0) {
    std::ostream& errors = context.errors ? *context.errors : std::cerr;
    errors << "Vesprin Server Helper runs as root from launchd.\n";
    errors.flush();
    return 1;
  }
  const bool access = hasFullDiskAccess(context.protectedProbe);
  writeObject({{"checkedAt", foundation::iso8601UTC(context.clock())}, {"fullDiskAccess", access}},
              context.statusFile, 0644);
  serveQueue(context);
  return 0;
}

}  // namespace helper
