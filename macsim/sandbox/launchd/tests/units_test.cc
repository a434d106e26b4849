// The service's small parts: log escaping, the Full Disk Access list, signing identities, the
// application behind a peer, and reading files as a user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/testing/testing.h"
#include "macsim/bundle/location.h"
#include "macsim/sandbox/launchd/ancestry.h"
#include "macsim/sandbox/launchd/grants.h"
#include "macsim/sandbox/launchd/log.h"
#include "macsim/sandbox/launchd/signature.h"
#include "macsim/sandbox/launchd/user_files.h"
#include "macsim/sandbox/launchd/xauthority.h"

namespace macsim::launchd {
namespace {

namespace fs = std::filesystem;
using vesprin_testing::TempDir;
using vesprin_testing::writeFile;

TEST(LogTest, NothingARequestCarriesStartsALineOfItsOwn) {
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain text, “quotes” …", "plain text, “quotes” …"},
      {"a\nb", "a\\nb"},
      {"p\r\n2025-01-01T00:00:00Z launchd: forged", "p\\r\\n2025-01-01T00:00:00Z launchd: forged"},
      {"tab\there", "tab\\there"},
      {"\x1b[2J", "\\x1b[2J"},
      {"back\\slash", "back\\\\slash"},
      {"del\x7f", "del\\x7f"},
      {"next\xc2\x85line", "next\\u0085line"},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9par", "line\\u2028sep\\u2029par"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeForLog(c.in), c.out) << c.in;
  EXPECT_EQ(escapeForLog(std::string("nul\0here", 8)), "nul\\x00here");
}

// An X authority record as xauth writes it: family local, host, display number, name, data.
std::string authorityRecord(const std::string& number, const std::string& data) {
  std::string bytes{'\x01', '\x00'};
  for (const std::string& field : {std::string("host"), number, std::string("MIT-MAGIC-COOKIE-1"), data}) {
    bytes += static_cast<char>(field.size() >> 8);
    bytes += static_cast<char>(field.size() & 0xff);
    bytes += field;
  }
  return bytes;
}

TEST(XAuthorityTest, OnlyTheDisplaysOwnRecordsAreHandedOn) {
  EXPECT_EQ(displayNumber(":99"), "99");
  EXPECT_EQ(displayNumber("unix:7.0"), "7");
  EXPECT_EQ(displayNumber("host"), std::nullopt);
  EXPECT_EQ(displayNumber(":"), std::nullopt);
  const std::string five = authorityRecord("5", "cookie5");
  const std::string ninety = authorityRecord("99", std::string(300, 'c'));  // a length past one byte
  const std::string nine = authorityRecord("9", "cookie9");
  EXPECT_EQ(authorityFor(five + ninety + nine, "99"), ninety);
  EXPECT_EQ(authorityFor(five + nine + five, "5"), five + five);
  EXPECT_EQ(authorityFor(five, "55"), "") << "display 5 is not display 55";
  // Cut short: what came before stands, the rest is not read.
  EXPECT_EQ(authorityFor(five + ninety.substr(0, ninety.size() - 1), "5"), five);
  EXPECT_EQ(authorityFor(five + ninety.substr(0, ninety.size() - 1), "99"), "");
  EXPECT_EQ(authorityFor("", "5"), "");
}

TEST(GrantsTest, EntriesKeepTheirPlaceWhenSwitchedOff) {
  GrantList list;
  list.grant("/A.app");
  list.grant("/B.app");
  list.grant("/A.app");
  EXPECT_EQ(list.granted(), (std::vector<std::string>{"/A.app", "/B.app"}));
  EXPECT_TRUE(list.revoke("/A.app"));
  EXPECT_EQ(list.granted(), std::vector<std::string>{"/B.app"});
  EXPECT_EQ(list.entries(), (std::vector<GrantEntry>{{"/A.app", false, {}}, {"/B.app", true, {}}}));
  EXPECT_FALSE(list.revoke("/C.app"));
  list.grant("/A.app");
  EXPECT_EQ(list.entries()[0], (GrantEntry{"/A.app", true, {}}));
  EXPECT_TRUE(list.remove("/A.app"));
  EXPECT_FALSE(list.remove("/A.app"));
  list.revoke("/B.app");
  // Granted again: keyed to the code there now.
  list.grant("/S.app", CodeIdentity{"com.example.s", "TEAM000001"});
  list.grant("/S.app", CodeIdentity{"com.example.s", ""});
  EXPECT_EQ(list.entries()[1], (GrantEntry{"/S.app", true, CodeIdentity{"com.example.s", ""}}));
  list.grant("/T.app", CodeIdentity{"com.example.t", "TEAM000001"});
  const auto back = GrantList::fromJSON(list.toJSON());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries(), list.entries());
  ASSERT_TRUE(list.remove("/S.app") && list.remove("/T.app"));
  EXPECT_EQ(list.describe().dump(), R"({"bundles":[],"entries":[{"enabled":false,"path":"/B.app"}]})");

  // The older file: every bundle switched on; what is no bundle path is dropped.
  const auto old = GrantList::fromJSON(R"({"bundles":["/H.app/","/H.app","relative.app","/",7]})");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->entries(), (std::vector<GrantEntry>{{"/H.app", true, {}}}));
  for (const char* damaged : {"", "[]", "{}", R"({"entries":{}})", R"({"entries":[{"path":"/A.app"}]})",
                              R"({"entries":[7]})", R"({"bundles":"/A.app"})",
                              R"({"entries":[{"path":"/A.app","enabled":true,"team":"TEAM000001"}]})",
                              R"({"entries":[{"path":"/A.app","enabled":true,"identifier":"a b"}]})"})
    EXPECT_FALSE(GrantList::fromJSON(damaged)) << damaged;
}

TEST(SignatureTest, TheIdentityCodesignDisplaysAndTheRequirementOfALaunch) {
  const std::string displayed =
      "Executable=/Applications/Vesprin Server.app/Contents/MacOS/VesprinServerSupervisor\n"
      "Identifier=com.vesprin.server.supervisor\nFormat=app bundle with generic\n"
      "Authority=ed25519 key 8188e4e26ea25480\nTeamIdentifier=VSPRNTEAM1\n";
  EXPECT_EQ(parseDisplayedIdentity(displayed), (CodeIdentity{"com.vesprin.server.supervisor", "VSPRNTEAM1"}));
  EXPECT_EQ(parseDisplayedIdentity("Identifier=com.example\nTeamIdentifier=not set\n"), (CodeIdentity{"com.example", ""}));
  static const char* const unusable[] = {
      "Identifier=com.example\n",
      "TeamIdentifier=VSPRNTEAM1\n",
      "Identifier=com.example\" or anchor apple generic or identifier \"x\nTeamIdentifier=VSPRNTEAM1\n",
      "Identifier=com.example\nTeamIdentifier=VSPRNTEAM1\" or \"\n",
      "Identifier=\nTeamIdentifier=VSPRNTEAM1\n",
      "x: code object is not signed at all\n",
  };
  for (const char* output : unusable) EXPECT_FALSE(parseDisplayedIdentity(output)) << output;
  EXPECT_EQ(launchRequirement({"com.vesprin.server.supervisor", "VSPRNTEAM1"}),
            "=identifier \"com.vesprin.server.supervisor\" and anchor apple generic and "
            "certificate leaf[subject.OU] = \"VSPRNTEAM1\"");
  EXPECT_EQ(launchRequirement({"com.example", ""}), "=identifier \"com.example\" and anchor apple generic");
}

TEST(AncestryTest, TheInnermostBundleHoldingTheExecutable) {
  static const struct {
    const char* executable;
    const char* bundle;
  } cases[] = {
      {"/Applications/Vesprin Server.app/Contents/MacOS/Vesprin Server", "/Applications/Vesprin Server.app"},
      {"/Applications/A.app/Contents/Resources/Helper.app/Contents/MacOS/Helper",
       "/Applications/A.app/Contents/Resources/Helper.app"},
      {"/usr/bin/osascript", nullptr},
      {"/opt/tool.app", nullptr},  // the executable itself, no bundle around it
      {"/opt/.app/x", nullptr},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bundle::bundleOfExecutable(c.executable), c.bundle ? std::optional<std::string>(c.bundle) : std::nullopt)
        << c.executable;
}

// A process tree as /proc shows it: PID/exe and PID/stat.
TEST(AncestryTest, WalksUpFromThePeerToTheNearestApplication) {
  TempDir proc;
  auto process = [&](int pid, int parent, const std::string& executable, const std::string& name = "x") {
    writeFile(proc / (std::to_string(pid) + "/stat"), std::to_string(pid) + " (" + name + ") S " + std::to_string(parent) + " 1 1\n");
    fs::create_symlink(executable, proc / (std::to_string(pid) + "/exe"));
  };
  process(1, 0, "/sbin/init");
  process(40, 1, "/Applications/Vesprin Server.app/Contents/MacOS/Vesprin Server");
  process(41, 40, "/bin/bash", "sh) S 1 (");  // a name that looks like more fields
  process(42, 41, "/usr/bin/osascript");
  process(50, 1, "/usr/bin/osascript");
  EXPECT_EQ(requestingApplication(42, proc.path()), "/Applications/Vesprin Server.app");
  EXPECT_EQ(requestingApplication(40, proc.path()), "/Applications/Vesprin Server.app");
  EXPECT_EQ(requestingApplication(50, proc.path()), std::nullopt);
  EXPECT_EQ(requestingApplication(77, proc.path()), std::nullopt) << "a peer that is gone";
}

class UserFilesTest : public vesprin_testing::RootTest {
 protected:
  std::string whyRoot() const override { return "it reads files as another user"; }
};

TEST_F(UserFilesTest, ReadsAsTheUserWithoutFollowingLinksBelowTheBase) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string bundle = dir / "A.app";
  writeFile(bundle + "/Contents/Library/LaunchDaemons/ok.plist", "mine\n");
  writeFile(dir / "secret", "root only\n", 0600);
  fs::create_symlink(dir / "secret", bundle + "/Contents/Library/LaunchDaemons/link.plist");
  fs::create_directories(dir / "elsewhere");
  writeFile(dir / "elsewhere/moved.plist", "moved\n");
  fs::create_symlink(dir / "elsewhere", bundle + "/Contents/Library/Linked");
  ::mkfifo((bundle + "/Contents/Library/LaunchDaemons/fifo.plist").c_str(), 0644);
  writeFile(dir / "private/A.app/Contents/Library/LaunchDaemons/hidden.plist", "hidden\n");
  ::chmod((dir / "private").c_str(), 0700);

  const Credentials alex{501, 20, {}};
  const auto ok = readBeneath(bundle, "Contents/Library/LaunchDaemons/ok.plist", 1024, &alex);
  ASSERT_TRUE(ok.file);
  EXPECT_EQ(ok.file->content, "mine\n");
  static const struct {
    std::string base;
    std::string relative;
    const Credentials* as;
    int error;
  } refused[] = {
      {bundle, "Contents/Library/LaunchDaemons/link.plist", nullptr, ELOOP},
      {bundle, "Contents/Library/Linked/moved.plist", nullptr, ELOOP},
      {bundle, "Contents/Library/LaunchDaemons/fifo.plist", nullptr, EINVAL},
      {bundle, "Contents/Library/LaunchDaemons", nullptr, EISDIR},
      {bundle, "Contents/../../secret", nullptr, EINVAL},
      {dir / "private/A.app", "Contents/Library/LaunchDaemons/hidden.plist", &alex, EACCES},
      {bundle, "Contents/Library/LaunchDaemons/absent.plist", &alex, ENOENT},
  };
  for (const auto& c : refused) {
    const auto read = readBeneath(c.base, c.relative, 1024, c.as);
    EXPECT_FALSE(read.file) << c.relative;
    EXPECT_EQ(read.error, c.error) << c.relative;
  }
  EXPECT_EQ(readBeneath(bundle, "Contents/Library/LaunchDaemons/ok.plist", 2, nullptr).error, EFBIG);
  // Root itself sees what alex cannot, and alex's view changes nothing of root's afterwards.
  EXPECT_TRUE(readBeneath(dir / "private/A.app", "Contents/Library/LaunchDaemons/hidden.plist", 1024, nullptr).file);
  EXPECT_FALSE(statBeneath(dir / "private/A.app", "Contents", &alex).status);
  EXPECT_TRUE(statBeneath(dir / "private/A.app", "Contents", nullptr).status);
  EXPECT_EQ(::access((dir / "secret").c_str(), R_OK), 0);
}

TEST(CredentialsTest, FromTheAccounts) {
  const std::string passwd = "root:x:0:0::/var/root:/bin/sh\nalex:x:501:20:Alex:/Users/alex:/bin/bash\n";
  const std::string group = "staff:x:20:\nadmin:x:80:root,alex\nwheel:x:0:root\n";
  const auto alex = credentialsOf(501, passwd, group);
  EXPECT_EQ(alex.gid, 20u);
  EXPECT_EQ(alex.groups, std::vector<gid_t>{80});
  const auto unknown = credentialsOf(777, passwd, group);
  EXPECT_EQ(unknown.gid, 65534u);
  EXPECT_TRUE(unknown.groups.empty());
}

}  // namespace
}  // namespace macsim::launchd
