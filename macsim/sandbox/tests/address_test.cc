#include "macsim/sandbox/address.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "foundation/testing/testing.h"

namespace macsim {
namespace {

using vesprin_testing::readFile;
using vesprin_testing::TempDir;

TEST(MacsimAddress, NumbersMapOntoTheLoopbackRange) {
  static const struct {
    unsigned index;
    const char* address;
  } cases[] = {
      {0, "127.77.0.1"}, {253, "127.77.0.254"}, {254, "127.77.1.1"},
      {addressCount - 1, "127.77.255.254"}, {addressCount, "127.77.0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(addressAt(c.index), c.address);
    EXPECT_EQ(addressIndex(c.address), c.index % addressCount) << c.address;
  }
  for (const char* text : {"127.77.0.0", "127.77.0.255", "127.77.256.1", "127.78.0.1", "127.77.01.1",
                           "127.77.1", "127.77.1.1.1", "127.77.1.1 ", "localhost", ""})
    EXPECT_FALSE(addressIndex(text)) << text;
}

TEST(MacsimAddress, HostsNameLocalhostOnlyForTheSandboxsAddress) {
  const std::string hosts = hostsText("127.77.3.9");
  std::vector<std::string> localhost;
  std::size_t start = 0;
  while (start < hosts.size()) {
    const std::size_t end = hosts.find('\n', start);
    const std::string line = hosts.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line.find("localhost") != std::string::npos && line.find("ip6-localhost") == std::string::npos)
      localhost.push_back(line);
  }
  EXPECT_EQ(localhost, (std::vector<std::string>{"127.77.3.9\tlocalhost"})) << hosts;
}

class MacsimAddressRegistry : public ::testing::Test {
 protected:
  std::string registryDir() const { return temp_ / "registry"; }
  TempDir temp_{"macsim-address"};
  std::set<std::string> live_;  // "address dir" pairs that still hold
  AddressRegistry::StillHeld held = [this](const std::string& address, const std::string& dir) {
    return live_.count(address + " " + dir) != 0;
  };
};

TEST_F(MacsimAddressRegistry, ClaimsAreDistinctAndRecordTheirSandbox) {
  AddressRegistry registry(registryDir());
  const auto a = registry.claim("/s/a", 5, held);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, addressAt(5));
  live_.insert(*a + " /s/a");
  const auto b = registry.claim("/s/b", 5, held);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*b, addressAt(6));
  EXPECT_EQ(readFile(registryDir() + "/" + *a), "/s/a\n");

  // Released only by the sandbox that has it.
  registry.release(*b, "/s/a");
  EXPECT_EQ(readFile(registryDir() + "/" + *b), "/s/b\n");
  registry.release(*b, "/s/b");
  EXPECT_EQ(vesprin_testing::lstatOf(registryDir() + "/" + *b).st_mode, 0u);
}

TEST_F(MacsimAddressRegistry, TakesOverClaimsOfSandboxesThatAreGone) {
  AddressRegistry registry(registryDir());
  ASSERT_TRUE(registry.claim("/s/gone", 0, held));
  // The sandbox was removed without destroy: its address is free again.
  const auto again = registry.claim("/s/new", 0, held);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, addressAt(0));
  EXPECT_EQ(readFile(registryDir() + "/" + *again), "/s/new\n");
}

TEST_F(MacsimAddressRegistry, PassesOverWhatItCannotJudgeAndFailsWhenFull) {
  AddressRegistry registry(registryDir(), {temp_ / "other"});
  ASSERT_TRUE(registry.claim("/s/a", 0, held));
  // A claim that is no regular file, and one in another user's record, count as taken.
  ASSERT_EQ(::mkdir((registryDir() + "/" + addressAt(1)).c_str(), 0755), 0);
  vesprin_testing::writeFile(temp_ / ("other/" + addressAt(2)), "/elsewhere\n");
  live_.insert(addressAt(0) + " /s/a");
  const auto next = registry.claim("/s/b", 0, held);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, addressAt(3));
  live_.insert(addressAt(3) + " /s/b");
  const auto full = registry.claim("/s/c", 0, held, 4);
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().find("no free loopback address"), std::string::npos) << full.error();
}

}  // namespace
}  // namespace macsim
