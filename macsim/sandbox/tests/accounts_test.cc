#include "accounts.h"

#include <gtest/gtest.h>

namespace macsim {
namespace {

TEST(MacsimAccounts, WrittenFilesReadBackUnchanged) {
  const auto users = parsePasswd(passwdText(sandboxUsers()));
  ASSERT_EQ(users.size(), sandboxUsers().size());
  for (std::size_t i = 0; i < users.size(); ++i) {
    EXPECT_EQ(users[i].name, sandboxUsers()[i].name);
    EXPECT_EQ(users[i].uid, sandboxUsers()[i].uid);
    EXPECT_EQ(users[i].gid, sandboxUsers()[i].gid);
    EXPECT_EQ(users[i].gecos, sandboxUsers()[i].gecos);
    EXPECT_EQ(users[i].home, sandboxUsers()[i].home);
    EXPECT_EQ(users[i].shell, sandboxUsers()[i].shell);
  }
  const auto groups = parseGroup(groupText(sandboxGroups()));
  ASSERT_EQ(groups.size(), sandboxGroups().size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    EXPECT_EQ(groups[i].name, sandboxGroups()[i].name);
    EXPECT_EQ(groups[i].gid, sandboxGroups()[i].gid);
    EXPECT_EQ(groups[i].members, sandboxGroups()[i].members);
  }
}

TEST(MacsimAccounts, ConsoleUserIsAnAdministratorInStaff) {
  const auto alex = resolveIdentity("alex", sandboxUsers(), sandboxGroups());
  ASSERT_TRUE(alex);
  EXPECT_EQ(alex->uid, 501u);
  EXPECT_EQ(alex->gid, 20u);
  EXPECT_EQ(alex->groups, (std::vector<gid_t>{20, 80}));
  EXPECT_EQ(alex->home, "/Users/alex");
  EXPECT_EQ(alex->shell, "/bin/bash");
  const auto root = resolveIdentity("root", sandboxUsers(), sandboxGroups());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->groups, (std::vector<gid_t>{0, 1, 20, 80}));
  EXPECT_FALSE(resolveIdentity("nosuchuser", sandboxUsers(), sandboxGroups()));
}

TEST(MacsimAccounts, MalformedLinesAreSkipped) {
  const auto users = parsePasswd(
      "ok:x:7:8:Gecos:/home:/bin/sh\n"
      "short:x:1:2\n"
      "badid:x:1a:2:g:/h:/s\n"
      "neg:x:-1:2:g:/h:/s\n"
      ":x:3:3:g:/h:/s\n"
      "extra:x:1:2:g:/h:/s:more\n");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].name, "ok");
  const auto groups = parseGroup("g:x:5:a,,b\nbad:x:z:\nshort:x\n");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].members, (std::vector<std::string>{"a", "b"}));
}

TEST(MacsimAccounts, PrimaryGroupListedOnceEvenWhenAlsoAMember) {
  const std::vector<UserEntry> users = {{"u", "x", 10, 30, "", "/", "/bin/sh"}};
  const std::vector<GroupEntry> groups = {{"p", "x", 30, {"u"}}, {"q", "x", 31, {"u"}}, {"r", "x", 32, {"v"}}};
  const auto identity = resolveIdentity("u", users, groups);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->groups, (std::vector<gid_t>{30, 31}));
}

}  // namespace
}  // namespace macsim
