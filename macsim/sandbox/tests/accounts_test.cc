#include "macsim/sandbox/accounts.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

namespace macsim {
namespace {

TEST(MacsimAccounts, EachUserHasATemporaryFolderOfItsOwn) {
  const auto alex = temporaryFolderOf(consoleUid);
  EXPECT_EQ(temporaryFolderOf(consoleUid).tmpdir, alex.tmpdir);
  EXPECT_EQ(alex.path, alex.user + "/T");
  EXPECT_EQ(alex.tmpdir, alex.path.substr(std::string("/private").size()) + "/");
  EXPECT_EQ(alex.user.substr(0, alex.bucket.size() + 1), alex.bucket + "/");
  std::set<std::string> seen;
  for (uid_t uid : {0u, 1u, 200u, 240u, 501u, 502u, 65534u}) {
    const auto folder = temporaryFolderOf(uid);
    EXPECT_TRUE(seen.insert(folder.user).second) << folder.user;
    EXPECT_TRUE(std::regex_match(folder.tmpdir, std::regex("/var/folders/[0-9_a-z]{2}/[0-9_a-z]{30}/T/"))) << folder.tmpdir;
  }
}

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

TEST(MacsimAccounts, OnlyTheConsoleUserGetsAPasswordAndOnlyAsAHash) {
  const std::string locked = shadowText(sandboxUsers());
  for (const auto& user : sandboxUsers())
    EXPECT_NE(locked.find(user.name + ":*:"), std::string::npos) << user.name;

  const auto hash = hashPassword("open sesame");
  const auto again = hashPassword("open sesame");
  ASSERT_TRUE(hash && again);
  EXPECT_TRUE(hash->starts_with("$6$")) << *hash;
  EXPECT_NE(*hash, *again) << "each hash has a salt of its own";
  EXPECT_EQ(hash->find("open sesame"), std::string::npos);
  crypt_data data{};
  EXPECT_STREQ(::crypt_r("open sesame", hash->c_str(), &data), hash->c_str());
  EXPECT_STRNE(::crypt_r("open sesamE", hash->c_str(), &data), hash->c_str());
  EXPECT_FALSE(hashPassword(std::string_view("a\0b", 3)));

  const std::string text = shadowText(sandboxUsers(), *hash);
  EXPECT_NE(text.find("alex:" + *hash + ":"), std::string::npos) << text;
  EXPECT_NE(text.find("root:*:"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '$'), std::count(hash->begin(), hash->end(), '$'));
}

// The hosted service checks the owner's password against this form (its own test holds the
// same string, and RFC 7914's vector checks the function itself).
TEST(MacsimAccounts, TheOwnersPasswordIsAScryptHashInThePhcForm) {
  EXPECT_EQ(hashOwnerPassword("pässwörd ✓", {10, 8, 1}, "0123456789abcdef"),
            "$scrypt$ln=10,r=8,p=1$MDEyMzQ1Njc4OWFiY2RlZg$yw5pDp2ba077VU/gUueEDlZlr7UOluuhrKnIdfPJYaw");
  const auto hash = hashOwnerPassword("open sesame");
  const auto again = hashOwnerPassword("open sesame");
  ASSERT_TRUE(hash && again);
  EXPECT_TRUE(hash->starts_with("$scrypt$ln=16,r=8,p=1$")) << *hash;
  EXPECT_EQ(hash->size(), std::string("$scrypt$ln=16,r=8,p=1$").size() + 22 + 1 + 43) << *hash;
  EXPECT_NE(*hash, *again) << "each hash has a salt of its own";
  EXPECT_EQ(hash->find("open sesame"), std::string::npos);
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
