#include "macsim/sandbox/userns.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "foundation/errors.h"
#include "foundation/file_io.h"
#include "foundation/process.h"
#include "foundation/text.h"
#include "foundation/unique_fd.h"

namespace macsim {

namespace {

using foundation::fail;
using foundation::Status;
using foundation::writeAll;

std::optional<unsigned long> number(std::string_view text) {
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The largest range, and whether it covers every inside id the sandbox uses.
std::optional<SubordinateRange> largest(const std::vector<SubordinateRange>& ranges) {
  std::optional<SubordinateRange> best;
  for (const SubordinateRange& r : ranges) {
    if (!best || r.count > best->count) best = r;
  }
  return best;
}

std::vector<IdRange> rangesFor(unsigned long own, const SubordinateRange& sub) {
  const unsigned long count = sub.count < subordinateIdsUsed ? sub.count : subordinateIdsUsed;
  return {{0, own, 1}, {1, sub.start, count}};
}

Status writeProcFile(pid_t pid, const char* name, const std::string& text) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  foundation::UniqueFd fd{::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (fd.get() < 0) return fail(foundation::errnoMessage("open " + path));
  if (!writeAll(fd.get(), text)) return fail(foundation::errnoMessage("write " + path));
  return {};
}

Status runMapper(const char* program, pid_t pid, const std::vector<IdRange>& ranges) {
  std::vector<std::string> args = {std::to_string(pid)};
  for (const IdRange& r : ranges) {
    args.push_back(std::to_string(r.inside));
    args.push_back(std::to_string(r.outside));
    args.push_back(std::to_string(r.count));
  }
  const auto result = foundation::runProcess(program, args, {"PATH=/usr/bin:/bin"},
                                             foundation::OutputCapture::Combined);
  if (result.status == -1) return fail(std::string("cannot run ") + program + " (Debian package uidmap)");
  if (result.status != 0)
    return fail(std::string(program) + " failed: " + std::string(foundation::trimWhitespace(result.output)));
  return {};
}

char readByte(int fd) {
  char c = 0;
  while (true) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 ? c : '\0';
  }
}

}  // namespace

std::vector<SubordinateRange> subordinateRanges(std::string_view text, std::string_view name,
                                                unsigned long id) {
  std::vector<SubordinateRange> found;
  const std::string idText = std::to_string(id);
  for (std::string_view line : foundation::splitNonEmpty(text, '\n')) {
    line = foundation::trimWhitespace(line);
    if (line.empty() || line.front() == '#') continue;
    const auto fields = foundation::splitNonEmpty(line, ':');
    if (fields.size() != 3 || (fields[0] != name && fields[0] != idText)) continue;
    const auto start = number(fields[1]);
    const auto count = number(fields[2]);
    if (!start || !count || *count == 0) continue;
    found.push_back({*start, *count});
  }
  return found;
}

foundation::Result<IdMapping> decideMapping(std::string_view user, uid_t uid, gid_t gid,
                                            std::string_view subuidText, std::string_view subgidText) {
  const std::string name(user);
  const auto uids = largest(subordinateRanges(subuidText, user, uid));
  const auto gids = largest(subordinateRanges(subgidText, user, uid));
  const std::string suggestion = name + ":100000:65536";
  if (!uids || !gids) {
    const std::string files = !uids && !gids ? "/etc/subuid and /etc/subgid"
                              : !uids        ? "/etc/subuid"
                                             : "/etc/subgid";
    return fail("user " + name + " has no subordinate ids: add " + suggestion + " to " + files);
  }
  for (const auto& [range, file] : {std::pair{*uids, "/etc/subuid"}, {*gids, "/etc/subgid"}}) {
    if (range.count < highestSandboxId)
      return fail("user " + name + " has too few subordinate ids in " + file + " (" +
                  std::to_string(range.count) + "; the sandbox needs " +
                  std::to_string(highestSandboxId) + "): add " + suggestion + " to " + file);
  }
  return IdMapping{rangesFor(uid, *uids), rangesFor(gid, *gids), false};
}

IdMapping rootMapping(std::string_view subuidText, std::string_view subgidText) {
  auto rangesOf = [](std::string_view text) {
    const auto range = largest(subordinateRanges(text, "root", 0));
    const unsigned long start = range && range->count >= rootIdsUsed ? range->start : rootDefaultIdStart;
    return std::vector<IdRange>{{0, start, rootIdsUsed}};
  };
  return {rangesOf(subuidText), rangesOf(subgidText), true};
}

std::optional<unsigned long> hostIdOf(const std::vector<IdRange>& ranges, unsigned long inside) {
  for (const IdRange& r : ranges)
    if (inside >= r.inside && inside - r.inside < r.count) return r.outside + (inside - r.inside);
  return std::nullopt;
}

std::vector<std::string> accountsAmong(std::string_view text, const std::vector<IdRange>& ranges) {
  std::vector<std::string> found;
  for (std::string_view line : foundation::splitNonEmpty(text, '\n')) {
    // NAME:PASSWORD:ID:…, the password field possibly empty.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::size_t third = line.find(':', second + 1);
    const auto id = number(line.substr(second + 1, third == std::string_view::npos ? third : third - second - 1));
    if (!id) continue;
    for (const IdRange& r : ranges)
      if (*id >= r.outside && *id - r.outside < r.count) found.emplace_back(line.substr(0, first));
  }
  return found;
}

std::string mapText(const std::vector<IdRange>& ranges) {
  std::string text;
  for (const IdRange& r : ranges)
    text += std::to_string(r.inside) + " " + std::to_string(r.outside) + " " +
            std::to_string(r.count) + "\n";
  return text;
}

bool overlayInUserNamespace(std::string_view release) {
  const std::size_t dot = release.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view minorText = release.substr(dot + 1);
  minorText = minorText.substr(0, minorText.find_first_not_of("0123456789"));
  const auto major = number(release.substr(0, dot));
  const auto minor = number(minorText);
  if (!major || !minor) return false;
  return *major > 5 || (*major == 5 && *minor >= 11);
}

MapHandshake::MapHandshake() {
  if (::pipe2(toParent_, O_CLOEXEC) != 0) return;
  if (::pipe2(toChild_, O_CLOEXEC) != 0) {
    ::close(toParent_[0]);
    ::close(toParent_[1]);
    toParent_[0] = toParent_[1] = -1;
  }
}

MapHandshake::~MapHandshake() {
  for (int fd : {toParent_[0], toParent_[1], toChild_[0], toChild_[1]})
    if (fd >= 0) ::close(fd);
}

Status MapHandshake::enterInChild(int alsoUnshare) {
  ::close(toParent_[0]);
  ::close(toChild_[1]);
  toParent_[0] = toChild_[1] = -1;
  if (::unshare(CLONE_NEWUSER) != 0) return fail(foundation::errnoMessage("unshare user namespace"));
  if (!writeAll(toParent_[1], "u")) return fail(foundation::errnoMessage("handshake"));
  // The parent answers once the maps are written; anything else means they are not.
  if (readByte(toChild_[0]) != 'm') return fail("the sandbox's ids could not be mapped");
  if (::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0)
    return fail(foundation::errnoMessage("become root in the user namespace"));
  // The caller's host groups mean nothing inside.
  ::setgroups(0, nullptr);
  if (alsoUnshare != 0 && ::unshare(alsoUnshare) != 0) return fail(foundation::errnoMessage("unshare"));
  return {};
}

Status MapHandshake::mapFromParent(pid_t child, const IdMapping& mapping) {
  ::close(toParent_[1]);
  ::close(toChild_[0]);
  toParent_[1] = toChild_[0] = -1;
  if (readByte(toParent_[0]) != 'u') return fail("the child did not enter its namespace");
  Status mapped;
  if (mapping.direct) {
    mapped = writeProcFile(child, "uid_map", mapText(mapping.uids));
    if (mapped) mapped = writeProcFile(child, "gid_map", mapText(mapping.gids));
  } else {
    mapped = runMapper("/usr/bin/newuidmap", child, mapping.uids);
    if (mapped) mapped = runMapper("/usr/bin/newgidmap", child, mapping.gids);
  }
  if (!mapped) return mapped;
  if (!writeAll(toChild_[1], "m")) return fail(foundation::errnoMessage("handshake"));
  return {};
}

}  // namespace macsim
