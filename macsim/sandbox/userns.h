// The user-namespace path: which ids a sandbox gets inside when macsim runs without root, and
// the handshake that maps them onto a child that has just entered a new user namespace.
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

// Root's own maps for tests of this path: inside 0 stays root, inside 1..65535 are host ids
// 200001..265535.
IdMapping testMapping();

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
