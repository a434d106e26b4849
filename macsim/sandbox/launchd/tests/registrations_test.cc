#include <gtest/gtest.h>

#include "macsim/sandbox/launchd/access.h"
#include "macsim/sandbox/launchd/paths.h"
#include "macsim/sandbox/launchd/registrations.h"

namespace macsim::launchd {
namespace {

const std::string app = "/Applications/Vesprin Server.app";

RegistrationKey daemon(const std::string& plist = "com.vesprin.server.supervisor.plist") {
  return {Kind::Daemon, app, plist, 0};
}
RegistrationKey loginItem(uid_t user) { return {Kind::LoginItem, app, "", user}; }

TEST(RegistrationsTest, DaemonNeedsApprovalLoginItemDoesNot) {
  RegistrationStore store;
  EXPECT_EQ(store.state(daemon(), true), State::NotRegistered);
  EXPECT_EQ(store.state(daemon(), false), State::NotFound);

  EXPECT_EQ(store.add(daemon(), 501), State::RequiresApproval);
  EXPECT_EQ(store.state(daemon(), false), State::RequiresApproval);  // registered: its own state
  EXPECT_TRUE(store.setApproved(daemon(), true));
  EXPECT_EQ(store.state(daemon(), true), State::Enabled);
  // Registering again changes nothing, neither the state nor who registered it.
  EXPECT_EQ(store.add(daemon(), 0), State::Enabled);
  EXPECT_EQ(store.find(daemon())->owner, 501u);
  EXPECT_TRUE(store.setApproved(daemon(), false));
  EXPECT_EQ(store.state(daemon(), true), State::RequiresApproval);

  EXPECT_EQ(store.add(loginItem(501), 501), State::Enabled);
  EXPECT_FALSE(store.setApproved(loginItem(501), true));
  // Another plist of the same bundle, and another user's login item, are separate.
  EXPECT_EQ(store.state(daemon("other.plist"), true), State::NotRegistered);
  EXPECT_EQ(store.state(loginItem(502), true), State::NotRegistered);
  EXPECT_FALSE(store.setApproved(daemon("other.plist"), true));

  EXPECT_TRUE(store.remove(daemon()));
  EXPECT_FALSE(store.remove(daemon()));
  EXPECT_EQ(store.state(daemon(), true), State::NotRegistered);
  EXPECT_EQ(store.state(loginItem(501), true), State::Enabled);
  // A new registration after an unregistration needs approval again.
  EXPECT_EQ(store.add(daemon(), 501), State::RequiresApproval);
}

TEST(RegistrationsTest, PersistedFormRoundTripsAndRejectsDamage) {
  RegistrationStore store;
  store.add(daemon(), 501, CodeIdentity{"com.vesprin.server.supervisor", "VSPRNTEAM1"});
  store.setApproved(daemon(), true);
  store.add(daemon("b.plist"), 0);
  store.add(loginItem(501), 501);
  const auto text = store.toJSON();
  ASSERT_EQ(text.back(), '\n');
  const auto back = RegistrationStore::fromJSON(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->all().size(), 3u);
  EXPECT_EQ(back->state(daemon(), true), State::Enabled);
  EXPECT_EQ(back->state(daemon("b.plist"), true), State::RequiresApproval);
  EXPECT_EQ(back->state(loginItem(501), true), State::Enabled);
  EXPECT_EQ(back->find(daemon())->owner, 501u);
  EXPECT_EQ(back->find(daemon())->identity, (CodeIdentity{"com.vesprin.server.supervisor", "VSPRNTEAM1"}));
  EXPECT_FALSE(back->find(daemon("b.plist"))->identity) << "unsigned when registered";
  EXPECT_EQ(back->toJSON(), text);

  static const char* damaged[] = {
      "",
      "[]",
      "{}",
      R"({"registrations":{}})",
      R"({"registrations":[{"kind":"daemon","bundle":"/A.app","owner":0,"approved":true}]})",
      R"({"registrations":[{"kind":"daemon","bundle":"/A.app","plist":"../x","owner":0,"approved":true}]})",
      R"({"registrations":[{"kind":"daemon","bundle":"A.app","plist":"x","owner":0,"approved":true}]})",
      R"({"registrations":[{"kind":"daemon","bundle":"/A.app","plist":"x","owner":-1,"approved":true}]})",
      R"({"registrations":[{"kind":"daemon","bundle":"/A.app","plist":"x","owner":0}]})",
      R"({"registrations":[{"kind":"loginItem","bundle":"/A.app","owner":0}]})",
      R"({"registrations":[{"kind":"agent","bundle":"/A.app","owner":0}]})",
      R"({"registrations":[{"kind":"daemon","bundle":"/A.app","plist":"x","owner":0,"approved":true,"identifier":"a"}]})",
      R"({"registrations":[{"kind":"daemon","bundle":"/A.app","plist":"x","owner":0,"approved":true,"identifier":"a\"b","team":"VSPRNTEAM1"}]})",
      R"({"registrations":[{"kind":"daemon","bundle":"/A.app","plist":"x","owner":0,"approved":true,"identifier":"a","team":"short"}]})",
  };
  for (const char* text : damaged) EXPECT_FALSE(RegistrationStore::fromJSON(text)) << text;
}

TEST(RegistrationsTest, PlistNamesAreFileNames) {
  EXPECT_TRUE(validPlistName("com.vesprin.server.supervisor.plist"));
  for (const char* bad : {"", ".", "..", "a/b", "../x.plist", "/etc/x.plist"}) EXPECT_FALSE(validPlistName(bad)) << bad;
}

TEST(AccessTest, RootAdministersTheConsoleUserActsOnItsOwnOrWithAnAdministrator) {
  constexpr uid_t console = 501;
  constexpr uid_t other = 502;
  constexpr auto yes = Permission::Granted;
  constexpr auto no = Permission::Denied;
  constexpr auto ask = Permission::AskAdministrator;
  static const struct {
    Op op;
    uid_t peer;
    std::optional<uid_t> owner;
    std::optional<uid_t> domainUser;
    bool prompted;
    Permission expected;
  } cases[] = {
      {Op::Ping, other, {}, {}, false, yes},
      {Op::Jobs, other, {}, {}, false, yes},
      {Op::Print, other, {}, {}, false, yes},
      {Op::Register, console, {}, {}, false, yes},
      {Op::Register, other, {}, {}, false, no},
      {Op::Status, console, {}, {}, false, yes},
      {Op::Status, other, {}, {}, false, no},
      {Op::Unregister, console, console, {}, false, yes},
      {Op::Unregister, console, 0, {}, false, no},
      {Op::Unregister, console, {}, {}, false, no},
      {Op::Unregister, 0, console, {}, false, yes},
      {Op::Unregister, other, other, {}, false, no},
      // System Settings' switches: the console user needs an administrator, others may not.
      {Op::Approve, console, console, {}, false, no},
      {Op::Approve, console, 0, {}, true, ask},
      {Op::Approve, other, other, {}, true, no},
      {Op::Approve, 0, console, {}, false, yes},
      {Op::Approve, 0, console, {}, true, yes},
      {Op::Disapprove, console, console, {}, false, yes},
      {Op::Disapprove, console, 0, {}, true, no},
      {Op::Disapprove, other, other, {}, false, no},
      {Op::GrantFullDiskAccess, console, {}, {}, false, no},
      {Op::GrantFullDiskAccess, console, {}, {}, true, ask},
      {Op::GrantFullDiskAccess, other, {}, {}, true, no},
      {Op::GrantFullDiskAccess, 0, {}, {}, false, yes},
      {Op::RevokeFullDiskAccess, console, {}, {}, false, no},
      {Op::RevokeFullDiskAccess, console, {}, {}, true, ask},
      {Op::RemoveFullDiskAccess, console, {}, {}, true, ask},
      {Op::RemoveFullDiskAccess, 0, {}, {}, false, yes},
      {Op::ListFullDiskAccess, console, {}, {}, false, yes},
      {Op::ListFullDiskAccess, other, {}, {}, false, no},
      {Op::SetPolicy, console, {}, {}, true, no},
      {Op::SetPolicy, 0, {}, {}, false, yes},
      {Op::GetPolicy, console, {}, {}, false, no},
      {Op::Authorize, console, {}, {}, true, yes},
      {Op::Authorize, 0, {}, {}, true, yes},
      {Op::Authorize, other, {}, {}, true, no},
      {Op::Bootout, 0, {}, {}, false, yes},
      {Op::Bootout, console, {}, {}, false, no},
      {Op::Bootout, console, {}, console, false, yes},
      {Op::Bootout, console, {}, other, false, no},
      {Op::Bootout, other, {}, other, false, yes},
      {Op::Bootstrap, console, {}, {}, true, no},
      {Op::Kickstart, console, {}, {}, false, no},
      {Op::Kickstart, 0, {}, console, false, yes},
  };
  for (const auto& c : cases) {
    const AccessContext context{c.peer, console, c.owner, c.domainUser, c.prompted};
    EXPECT_EQ(permission(c.op, context), c.expected)
        << "op " << static_cast<int>(c.op) << " peer " << c.peer << (c.prompted ? " with a prompt" : "");
  }
  EXPECT_EQ(opNamed("grantFullDiskAccess"), Op::GrantFullDiskAccess);
  EXPECT_EQ(opNamed("removeFullDiskAccess"), Op::RemoveFullDiskAccess);
  EXPECT_FALSE(opNamed("Register"));
}

TEST(PathsTest, GrantPathsAreNormalizedAndMatchWholeComponents) {
  static const struct {
    const char* in;
    std::optional<std::string> out;
  } normalized[] = {
      {"/Applications/A.app", "/Applications/A.app"},
      {"/Applications//A.app/", "/Applications/A.app"},
      {"/Applications/./A.app/.", "/Applications/A.app"},
      {"/", "/"},
      {"//", "/"},
      {"Applications/A.app", std::nullopt},
      {"", std::nullopt},
      {"/Applications/../etc", std::nullopt},
  };
  for (const auto& c : normalized) EXPECT_EQ(normalizeAbsolute(c.in), c.out) << c.in;

  static const struct {
    const char* path;
    const char* bundle;
    bool inside;
  } cases[] = {
      {"/L/Helper.app/Contents/MacOS/Helper", "/L/Helper.app", true},
      {"/L/Helper.app", "/L/Helper.app", true},
      {"/L/Helper.app2/Contents/MacOS/Helper", "/L/Helper.app", false},
      {"/L/Helper.ap", "/L/Helper.app", false},
      {"/L/Other.app/x", "/L/Helper.app", false},
      {"/anything", "/", true},
      {"/anything", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(insideBundle(c.path, c.bundle), c.inside) << c.path << " in " << c.bundle;
}

}  // namespace
}  // namespace macsim::launchd
