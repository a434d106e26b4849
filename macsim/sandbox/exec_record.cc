/*
 * Turns the files the preload leaves in a sandbox into ExecRecord values and finds among them the
 * programs that macOS would not have. readExecRecord reads the directory in name order and hands
 * each file's bytes to parseExecRecord, which takes them apart field by field through Fields.
 * runsOf then walks the records once, carrying tree membership from process to process, so it
 * needs them in the order of the runs. foreignPrograms filters its result by path and words the
 * findings; both take the same list of places.
 */
#include "macsim/sandbox/exec_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "foundation/errors.h"
#include "macsim/sandbox/common.h"
#include "macsim/sandbox/macos_programs.h"
#include "macsim/sandbox/tree.h"

namespace macsim {

namespace {

constexpr std::string_view magic = "macsim-exec-record 1";
// Without a leading slash, because it is joined to the sandbox's root directory and opened beneath
// it.
constexpr const char* recordDirectory = "private/var/log/macsim-exec-record";
// The same limit as MAX_RECORD in the preload, which writes no record needing a larger buffer.
constexpr size_t maxRecordSize = 8u << 20;
constexpr std::string_view launchdProgram = "/usr/libexec/macsim/launchd";

// A cursor over NUL-terminated fields. The views it returns point into the text given to the
// constructor, so that text must outlive them. A last field without its NUL counts as missing,
// which is how a cut-off file shows.
class Fields {
 public:
  explicit Fields(std::string_view text) : text_(text) {}
  std::optional<std::string_view> next() {
    const auto end = text_.find('\0', at_);
    if (end == std::string_view::npos) return std::nullopt;
    const auto field = text_.substr(at_, end - at_);
    at_ = end + 1;
    return field;
  }
  template <typename T>
  std::optional<T> number() {
    const auto field = next();
    T value{};
    if (!field || field->empty()) return std::nullopt;
    // The whole field must be the number: "12x", a value too large for T, or a minus sign for an
    // unsigned T gives nullopt.
    const auto [end, error] = std::from_chars(field->data(), field->data() + field->size(), value);
    if (error != std::errc() || end != field->data() + field->size()) return std::nullopt;
    return value;
  }
  std::optional<std::vector<std::string>> list() {
    const auto n = number<size_t>();
    // Each item takes at least its NUL byte, so a count above the text's size cannot be true and
    // is refused before any item is read.
    if (!n || *n > text_.size()) return std::nullopt;
    std::vector<std::string> items;
    for (size_t i = 0; i < *n; ++i) {
      const auto item = next();
      if (!item) return std::nullopt;
      items.emplace_back(*item);
    }
    return items;
  }
  bool done() const { return at_ == text_.size(); }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

// A place ending in "/" covers everything below it, any other only itself: "/opt/a/" matches
// "/opt/a/b" but not "/opt/ab", and "/opt/a" matches just "/opt/a".
bool under(std::string_view path, const std::string& place) {
  if (place.ends_with('/')) return path.starts_with(place);
  return path == place;
}

bool ours(std::string_view path, const std::vector<std::string>& places) {
  return std::any_of(places.begin(), places.end(), [&](const std::string& p) { return under(path, p); });
}

bool isShell(std::string_view path) {
  return path == "/bin/sh" || path == "/bin/bash" || path == "/bin/zsh" || path == "/bin/dash";
}

// Runs whose programs work for the system: what they run is not the tree's.
bool handsOff(std::string_view path) {
  return path == "/usr/bin/open" || path.starts_with("/usr/libexec/macsim/");
}

// Decides from the record alone, with no look at earlier runs. For a shell, arguments[1] is taken
// as the script. Only the nearest ancestor is compared with launchd; processes further down get
// their membership in runsOf.
bool isRoot(const ExecRecord& r, const std::vector<std::string>& places) {
  if (ours(r.path, places)) return true;
  if (isShell(r.path) && r.arguments.size() >= 2 && ours(r.arguments[1], places)) return true;
  return !r.ancestors.empty() && r.ancestors[0].program == launchdProgram;
}

std::string basename(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// What the Linux builds of the libraries the programs link run on their own, standing in for
// what those libraries do on macOS without a program: the session bus's autolaunch.
bool linuxLibraryRuns(std::string_view path) { return path == "/usr/bin/dbus-launch" || path == "dbus-launch"; }

bool allowed(std::string_view path, const std::vector<std::string>& places) {
  return ours(path, places) || macosHas(path) || linuxLibraryRuns(path);
}

}  // namespace

// The reads must follow the order in which record() in the preload writes: magic, kind, pid, start
// time, path, interpreter, arguments, environment, ancestors. A missing field makes the whole
// record nullopt, never a partly filled one.
std::optional<ExecRecord> parseExecRecord(std::string_view content, uid_t writer) {
  Fields fields(content);
  if (fields.next() != magic) return std::nullopt;
  ExecRecord r;
  r.writer = writer;
  const auto kind = fields.next();
  if (kind != "start" && kind != "failed") return std::nullopt;
  r.failed = kind == "failed";
  const auto pid = fields.number<pid_t>();
  const auto start = fields.number<unsigned long long>();
  const auto path = fields.next();
  const auto interpreter = fields.next();
  // An empty interpreter is valid and means that no first line named one; an empty path is not.
  if (!pid || !start || !path || !interpreter || path->empty()) return std::nullopt;
  r.process = {*pid, *start};
  r.path = *path;
  r.interpreter = *interpreter;
  auto arguments = fields.list();
  auto environment = fields.list();
  const auto ancestors = fields.number<size_t>();
  // 64 is MAX_ANCESTORS in the preload, so a longer chain was not written by it.
  if (!arguments || !environment || !ancestors || *ancestors > 64) return std::nullopt;
  r.arguments = std::move(*arguments);
  r.environment = std::move(*environment);
  for (size_t i = 0; i < *ancestors; ++i) {
    const auto p = fields.number<pid_t>();
    const auto s = fields.number<unsigned long long>();
    const auto program = fields.next();
    if (!p || !s || !program) return std::nullopt;
    r.ancestors.push_back({{*p, *s}, std::string(*program)});
  }
  // Bytes left after the last ancestor mean that the counts and the content disagree.
  if (!fields.done()) return std::nullopt;
  return r;
}

foundation::Json execRecordJson(const ExecRecord& r) {
  foundation::Json ancestors = foundation::Json::array();
  for (const auto& a : r.ancestors) ancestors.push_back({a.process.pid, a.process.start, a.program});
  return {{"failed", r.failed}, {"pid", r.process.pid},   {"start", r.process.start},   {"path", r.path},
          {"interpreter", r.interpreter}, {"arguments", r.arguments}, {"environment", r.environment},
          {"ancestors", ancestors}, {"writer", r.writer}};
}

// The pointers returned lead into `records`, which must stay alive and unchanged while they are
// used.
std::vector<const ExecRecord*> runsOf(const std::vector<ExecRecord>& records,
                                      const std::vector<std::string>& places) {
  // The latest run of each process so far: whether it belongs to the tree, and whether what it
  // runs does (not below a program that hands off to the system).
  struct State {
    bool inTree = false;
    bool passesOn = false;
  };
  std::map<std::pair<pid_t, unsigned long long>, State> latest;
  std::vector<const ExecRecord*> runs;
  for (const ExecRecord& r : records) {
    bool inTree = isRoot(r, places);
    // A process keeps its pid and start time through exec, so a tree program that replaces itself
    // with /bin/ls stays in the tree. Pid 0 stands for an unknown process and must not link
    // unrelated failures.
    if (!inTree && r.process.pid != 0) {
      const auto self = latest.find({r.process.pid, r.process.start});
      inTree = self != latest.end() && self->second.passesOn;
    }
    // The nearest ancestor that is recorded, or runs a program of the tree, decides.
    for (size_t i = 0; !inTree && i < r.ancestors.size(); ++i) {
      const auto& a = r.ancestors[i];
      // With ancestors 200 then 100, a record for 200 settles the matter even when it says no and
      // 100 is in the tree; 100 is looked at only if 200 has no record and runs no program of the
      // tree.
      if (const auto found = latest.find({a.process.pid, a.process.start}); found != latest.end()) {
        inTree = found->second.passesOn;
        break;
      }
      if (ours(a.program, places)) inTree = true;
    }
    // /usr/bin/open run by the tree is in it but passes nothing on, so the search from its
    // children stops there with no.
    const State state{inTree, inTree && !handsOff(r.path)};
    // A failed attempt leaves the process running what it ran.
    if (r.process.pid != 0 && !r.failed) latest[{r.process.pid, r.process.start}] = state;
    // Failed attempts are returned too, though they never change `latest`.
    if (inTree && !handsOff(r.path)) runs.push_back(&r);
  }
  return runs;
}

std::vector<std::string> foreignPrograms(const std::vector<ExecRecord>& records,
                                         const std::vector<std::string>& places) {
  std::map<std::pair<pid_t, unsigned long long>, const ExecRecord*> byProcess;
  for (const ExecRecord& r : records)
    if (r.process.pid != 0 && !r.failed) byProcess[{r.process.pid, r.process.start}] = &r;
  std::vector<std::string> found;
  for (const ExecRecord* r : runsOf(records, places)) {
    const std::string argv0 = r->arguments.empty() ? "" : r->arguments[0];
    // A bare name was looked up on PATH: on macOS the search finds macOS's own.
    const bool searched = argv0.find('/') == std::string::npos && basename(r->path) == argv0;
    const bool programOk = allowed(r->path, places) || (searched && macosFindsOnPath(argv0));
    const bool interpreterOk = r->interpreter.empty() || allowed(r->interpreter, places);
    if (programOk && interpreterOk) continue;
    std::string parent = "?";
    if (!r->ancestors.empty()) {
      const auto& a = r->ancestors[0];
      const auto it = byProcess.find({a.process.pid, a.process.start});
      parent = it != byProcess.end() ? it->second->path : a.program;
    }
    // The interpreter is named only when the program itself passes; if both fail, the line speaks
    // of the program.
    const std::string what = programOk ? r->interpreter + " (the interpreter of " + r->path + ")" : r->path;
    found.push_back(what + " (as " + argv0 + ", " + (r->failed ? "tried" : "run") + " from " + parent + ")");
  }
  return found;
}

foundation::Result<std::vector<ExecRecord>> readExecRecord(const std::string& dir) {
  auto sandbox = openDirectory(dir);
  if (!sandbox) return foundation::fail(sandbox.error());
  auto directory = openBeneath(sandbox->get(), std::string(rootName) + "/" + recordDirectory, O_RDONLY | O_DIRECTORY);
  if (!directory) return foundation::fail(directory.error());
  // closedir closes the descriptor given to fdopendir, so the listing gets a duplicate and
  // `directory` stays open for opening the files below.
  const int listing = ::dup(directory->get());
  DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (d == nullptr) {
    if (listing >= 0) ::close(listing);
    return foundation::fail(foundation::errnoMessage("read the record of programs run"));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  // Names begin with the time in nanoseconds, padded with zeros to 20 digits, so sorting them as
  // text sorts by time, which runsOf relies on.
  std::sort(names.begin(), names.end());
  std::vector<ExecRecord> records;
  for (const std::string& name : names) {
    // O_NONBLOCK keeps the open from waiting on a FIFO, before fstat can tell that it is no
    // regular file.
    auto file = openBeneath(directory->get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file) continue;
    struct stat st {};
    if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(maxRecordSize))
      continue;
    std::string content(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    // A read may return less than asked, hence the loop. If it ends early, the content is cut to
    // what arrived and the parser refuses the incomplete record.
    while (got < content.size()) {
      const ssize_t n = ::read(file->get(), content.data() + got, content.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    content.resize(got);
    // The writer comes from the file's owner, not from anything the content says.
    if (auto record = parseExecRecord(content, st.st_uid)) records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace macsim
