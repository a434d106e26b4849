#include "macsim/sandbox/userns.h"

#include <gtest/gtest.h>

namespace macsim {
namespace {

std::string maps(const IdMapping& mapping) {
  return mapText(mapping.uids) + "|" + mapText(mapping.gids);
}

TEST(MacsimUserNamespace, RefusalsNameWhatToAdd) {
  static const struct {
    const char* subuid;
    const char* subgid;
    const char* refusal;
  } cases[] = {
      {"", "", "user dev has no subordinate ids: add dev:100000:65536 to /etc/subuid and /etc/subgid"},
      {"other:100000:65536\n", "other:100000:65536\n",
       "user dev has no subordinate ids: add dev:100000:65536 to /etc/subuid and /etc/subgid"},
      {"dev:100000:65536\n", "", "user dev has no subordinate ids: add dev:100000:65536 to /etc/subgid"},
      {"", "1000:100000:65536\n", "user dev has no subordinate ids: add dev:100000:65536 to /etc/subuid"},
      // Malformed or empty ranges count as none.
      {"dev:100000\ndev:x:65536\ndev:100000:0\n# dev:1:65536\n", "dev:100000:65536\n",
       "user dev has no subordinate ids: add dev:100000:65536 to /etc/subuid"},
      // nobody (65534) must fit: the largest range is judged, not their sum.
      {"dev:100000:40000\ndev:200000:40000\n", "dev:100000:65536\n",
       "user dev has too few subordinate ids in /etc/subuid (40000; the sandbox needs 65534): "
       "add dev:100000:65536 to /etc/subuid"},
      {"dev:100000:65536\n", "dev:100000:65533\n",
       "user dev has too few subordinate ids in /etc/subgid (65533; the sandbox needs 65534): "
       "add dev:100000:65536 to /etc/subgid"},
  };
  for (const auto& c : cases) {
    const auto decision = decideMapping("dev", 1000, 1000, c.subuid, c.subgid);
    ASSERT_FALSE(decision) << c.refusal;
    EXPECT_EQ(decision.error(), c.refusal);
  }
}

TEST(MacsimUserNamespace, CallerIsRootInsideAndTheLargestRangeTheRest) {
  static const struct {
    const char* subuid;
    const char* subgid;
    const char* maps;
  } cases[] = {
      {"dev:100000:65536\n", "dev:300000:65536\n",
       "0 1000 1\n1 100000 65535\n|0 1001 1\n1 300000 65535\n"},
      // By number as well as by name; other users' lines and the smaller range are passed over.
      {"root:1:65536\n1000:100000:1000\n1000:500000:131072\n", " dev:100000:65534 \n",
       "0 1000 1\n1 500000 65535\n|0 1001 1\n1 100000 65534\n"},
  };
  for (const auto& c : cases) {
    const auto decision = decideMapping("dev", 1000, 1001, c.subuid, c.subgid);
    ASSERT_TRUE(decision) << decision.error();
    EXPECT_EQ(maps(*decision), c.maps);
    EXPECT_FALSE(decision->direct);
  }
}

// Root inside is never root outside: root's own range when it has one large enough, else the
// fixed stretch.
TEST(MacsimUserNamespace, RootInsideIsAnUnprivilegedIdOutside) {
  static const struct {
    const char* subuid;
    const char* subgid;
    const char* maps;
  } cases[] = {
      {"", "", "0 1879048192 65536\n|0 1879048192 65536\n"},
      {"root:400000:65536\n", "0:500000:131072\n", "0 400000 65536\n|0 500000 65536\n"},
      // Too small a range, another user's, or a malformed line: the fixed stretch.
      {"root:400000:65535\ndev:600000:65536\n", "root:x:65536\n",
       "0 1879048192 65536\n|0 1879048192 65536\n"},
  };
  for (const auto& c : cases) {
    const IdMapping mapping = rootMapping(c.subuid, c.subgid);
    EXPECT_TRUE(mapping.direct);
    EXPECT_EQ(maps(mapping), c.maps) << c.subuid;
    EXPECT_EQ(hostIdOf(mapping.uids, 0), mapping.uids[0].outside);
  }
  const IdMapping mapping = rootMapping("", "");
  EXPECT_EQ(hostIdOf(mapping.uids, 501), 1879048192ul + 501);
  EXPECT_EQ(hostIdOf(mapping.uids, 65536), std::nullopt);
  const IdMapping user = decideMapping("dev", 1000, 1000, "dev:100000:65536\n", "dev:100000:65536\n").value();
  EXPECT_EQ(hostIdOf(user.uids, 0), 1000u);
  EXPECT_EQ(hostIdOf(user.uids, 501), 100500u);
}

// A host account whose id the sandbox's users have would be one of them.
TEST(MacsimUserNamespace, HostAccountsAmongTheSandboxsIdsAreFound) {
  const IdMapping mapping = rootMapping("", "");
  const std::string passwd =
      "root:x:0:0::/root:/bin/sh\n"
      "alex:x:1879048693:20::/home/alex:/bin/sh\n"
      "blank::1879048192:0::/:/bin/sh\n"
      "after:x:1879113728:0::/:/bin/sh\n"
      "broken:x\n";
  EXPECT_EQ(accountsAmong(passwd, mapping.uids), (std::vector<std::string>{"alex", "blank"}));
  EXPECT_TRUE(accountsAmong("root:x:0:\nstaff:x:20:\n", mapping.gids).empty());
}

TEST(MacsimUserNamespace, OverlayNeedsLinux511) {
  static const struct {
    const char* release;
    bool supported;
  } cases[] = {
      {"5.11.0", true},        {"5.11-rc1", true},  {"6.1.0-18-amd64", true},
      {"10.0", true},          {"5.10.209-1", false}, {"4.19.0", false},
      {"5", false},            {"", false},         {"x.y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(overlayInUserNamespace(c.release), c.supported) << c.release;
}

}  // namespace
}  // namespace macsim
