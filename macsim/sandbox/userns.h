// The user namespace every sandbox lives in: which host ids its ids are (for root, and for a user
// without root), and the handshake that maps them onto a child that has just entered a new user
// namespace.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace macsim {

// `count` ids from `inside` on map to host ids from `outside` on.
struct IdRange {
  unsigned long inside = 0;
  unsigned long outside = 0;
  unsigned long count = 0;
};

struct IdMapping {
  std::vector<IdRange> uids;
  std::vector<IdRange> gids;
  // Written by this process itself (root) rather than through newuidmap/newgidmap.
  bool direct = false;
};

// Inside ids 1..this must all be mapped: the sandbox's accounts go up to nobody (65534).
inline constexpr unsigned long highestSandboxId = 65534;
// What a full subordinate range maps: inside 1..65535.
inline constexpr unsigned long subordinateIdsUsed = 65535;

struct SubordinateRange {
  unsigned long start = 0;
  unsigned long count = 0;
};

// The ranges /etc/subuid or /etc/subgid `text` gives the user `name` (lines NAME:START:COUNT,
// or with the numeric `id` in place of the name), in file order.
std::vector<SubordinateRange> subordinateRanges(std::string_view text, std::string_view name,
                                                unsigned long id);

// Inside 0 is the calling user (and its group); inside 1..65535 come from the largest of its
// subordinate ranges (a range of fewer ids maps inside 1..COUNT, which must still reach 65534).
// The failure is the refusal, saying what to add.
foundation::Result<IdMapping> decideMapping(std::string_view user, uid_t uid, gid_t gid,
                                            std::string_view subuidText, std::string_view subgidText);

// Where root's sandboxes lie among the host's ids when /etc/subuid gives root no range: 65536
// ids from here, in a stretch no distribution or container tool hands out.
inline constexpr unsigned long rootDefaultIdStart = 0x70000000;  // 1879048192
inline constexpr unsigned long rootIdsUsed = 65536;

// Root's maps, written by root itself: inside 0..65535 are the first 65536 ids of root's largest
// subordinate range in /etc/subuid (and /etc/subgid) `subuidText` (`subgidText`), by name or
// by uid 0, when it holds that many; else the 65536 ids from rootDefaultIdStart. So root inside
// is an unprivileged id outside.
IdMapping rootMapping(std::string_view subuidText, std::string_view subgidText);

// The host id that inside id `inside` is under `ranges`; absent when it is not mapped.
std::optional<unsigned long> hostIdOf(const std::vector<IdRange>& ranges, unsigned long inside);

// The names of the accounts in /etc/passwd or /etc/group `text` (NAME:x:ID:…) whose id falls
// into the host ids of `ranges`: a host account among them would be one of the sandbox's users.
std::vector<std::string> accountsAmong(std::string_view text, const std::vector<IdRange>& ranges);

// The text of /proc/PID/uid_map (or gid_map) for `ranges`.
std::string mapText(const std::vector<IdRange>& ranges);

// Whether a kernel of release `release` (uname -r) mounts an overlay inside a user namespace
// (Linux 5.11 and later).
bool overlayInUserNamespace(std::string_view release);

// The two pipes of one handshake: the child enters the namespace and says so, the parent maps
// its ids and lets it go on.
class MapHandshake {
 public:
  MapHandshake();
  ~MapHandshake();
  MapHandshake(const MapHandshake&) = delete;
  MapHandshake& operator=(const MapHandshake&) = delete;

  bool valid() const { return toParent_[0] >= 0 && toChild_[0] >= 0; }

  // In the forked child: a new user namespace (plus `alsoUnshare` afterwards), its ids mapped
  // by the parent, then root inside it.
  foundation::Status enterInChild(int alsoUnshare);
  // In the parent, after the fork: maps the ids of `child` once it is in its namespace.
  foundation::Status mapFromParent(pid_t child, const IdMapping& mapping);

 private:
  int toParent_[2] = {-1, -1};
  int toChild_[2] = {-1, -1};
};

}  // namespace macsim
