#include "macsim/tools/directory_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include "foundation/process.h"
#include "macsim/accounts/user_database.h"
#include "foundation/testing/testing.h"

namespace macsim {
namespace {

using vesprin_testing::TempDir;
using vesprin_testing::readFile;
using vesprin_testing::writeFile;

constexpr const char* passwdText =
    "root:*:0:0:System Administrator:/var/root:/bin/sh\n"
    "# a comment line is kept\n"
    "alex:x:501:20:Alex Example:/Users/alex:/bin/bash\n";
constexpr const char* groupText = "wheel:*:0:root\nstaff:*:20:alex\nadmin:*:80:alex\n";

class Directory : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir / "etc/passwd", passwdText);
    writeFile(dir / "etc/group", groupText);
    writeFile(dir / "etc/shadow", "root:*:1::::::\nalex:!:1::::::\n", 0600);
    writeFile(dir / "TCC.db", "");
    paths.root = dir.path();
    paths.fdaProbe = dir / "TCC.db";
  }

  foundation::ProcessResult dscl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--root", paths.root, "--fda-probe", paths.fdaProbe, "."});
    return foundation::runProcess(MACSIM_DSCL, args, foundation::daemonEnvironment(),
                                  foundation::OutputCapture::Separate);
  }

  TempDir dir;
  DirectoryPaths paths;
};

TEST(DirectoryFormat, AttributeShapes) {
  static const struct {
    const char* name;
    std::vector<std::string> values;
    const char* printed;
  } cases[] = {
      {"UniqueID", {"1234"}, "UniqueID: 1234\n"},
      {"RealName", {"Vesprin session 1234"}, "RealName:\n Vesprin session 1234\n"},
      {"GroupMembership", {"alex", "bo"}, "GroupMembership: alex bo\n"},
      {"Comment", {"one", "two words"}, "Comment:\n one\n two words\n"},
      {"Empty", {}, "Empty:\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatAttribute(c.name, c.values), c.printed);
}

TEST(DirectoryFormat, RecordPaths) {
  EXPECT_TRUE(parseRecordPath("/Users/_vesprin_s1234"));
  EXPECT_EQ(parseRecordPath("/Groups/staff")->type, RecordType::Groups);
  for (const char* bad : {"/Users/", "/Users/../etc", "/Users/a/b", "/Computers/x", "/Users/a:b",
                          "/Users/.hidden", "/Users/x\n"})
    EXPECT_FALSE(parseRecordPath(bad)) << bad;
}

TEST_F(Directory, ReadsUsersAndGroupsFromTheFiles) {
  DirectoryStore store(paths);
  const auto alex = store.read({RecordType::Users, "alex"});
  ASSERT_TRUE(alex);
  EXPECT_EQ(alex->at("UniqueID"), std::vector<std::string>{"501"});
  EXPECT_EQ(alex->at("RealName"), std::vector<std::string>{"Alex Example"});
  EXPECT_EQ(alex->at("NFSHomeDirectory"), std::vector<std::string>{"/Users/alex"});
  const auto admin = store.read({RecordType::Groups, "admin"});
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->at("GroupMembership"), std::vector<std::string>{"alex"});
  EXPECT_FALSE(store.read({RecordType::Users, "nobody"}));
  EXPECT_EQ(store.list(RecordType::Users), (std::vector<std::string>{"alex", "root"}));
}

TEST_F(Directory, SessionUserLifecycle) {
  DirectoryStore store(paths);
  const RecordPath user{RecordType::Users, "_vesprin_s1234"};
  ASSERT_EQ(store.create(user, std::nullopt, {}), StoreStatus::Ok);
  EXPECT_TRUE(store.read(user)) << "a record without ids lives in its extras file";
  EXPECT_EQ(store.create(user, "UniqueID", {"1234"}), StoreStatus::Ok);
  EXPECT_EQ(store.create(user, "PrimaryGroupID", {"20"}), StoreStatus::Ok);
  EXPECT_EQ(store.create(user, "RealName", {"Vesprin session 1234"}), StoreStatus::Ok);
  EXPECT_EQ(store.create(user, "IsHidden", {"1"}), StoreStatus::Ok);
  EXPECT_NE(readFile(dir / "etc/passwd").find("_vesprin_s1234:*:1234:20:Vesprin session 1234::\n"),
            std::string::npos);
  EXPECT_NE(readFile(dir / "etc/passwd").find("# a comment line is kept\n"), std::string::npos);
  const auto record = store.read(user);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("IsHidden"), std::vector<std::string>{"1"});
  EXPECT_EQ(record->count("NFSHomeDirectory"), 0u);

  ASSERT_EQ(store.remove(user, std::nullopt, {}), StoreStatus::Ok);
  EXPECT_FALSE(store.read(user));
  EXPECT_EQ(readFile(dir / "etc/passwd"), passwdText);
  EXPECT_EQ(store.remove(user, std::nullopt, {}), StoreStatus::NotFound);
}

TEST_F(Directory, ValuesThePasswdFileCannotHoldGoToTheExtras) {
  DirectoryStore store(paths);
  const RecordPath alex{RecordType::Users, "alex"};
  ASSERT_EQ(store.create(alex, "RealName", {"Alex: the second"}), StoreStatus::Ok);
  EXPECT_NE(readFile(dir / "etc/passwd").find("alex:x:501:20::/Users/alex:/bin/bash\n"),
            std::string::npos);
  EXPECT_EQ(store.read(alex)->at("RealName"), std::vector<std::string>{"Alex: the second"});
  const RecordPath group{RecordType::Groups, "_vesprin_s5000"};
  EXPECT_EQ(store.append(group, "GroupMembership", {"alex"}), StoreStatus::NotFound);
  ASSERT_EQ(store.create(group, "PrimaryGroupID", {"5000"}), StoreStatus::Ok);
  ASSERT_EQ(store.append(group, "GroupMembership", {"alex"}), StoreStatus::Ok);
  EXPECT_NE(readFile(dir / "etc/group").find("_vesprin_s5000:*:5000:alex\n"), std::string::npos);
  ASSERT_EQ(store.remove(group, std::nullopt, {}), StoreStatus::Ok);
  EXPECT_EQ(readFile(dir / "etc/group"), groupText);
}

TEST_F(Directory, DeletingUsersRemovesTheirShadowLine) {
  DirectoryStore store(paths);
  ASSERT_EQ(store.remove({RecordType::Users, "alex"}, std::nullopt, {}), StoreStatus::Ok);
  EXPECT_EQ(readFile(dir / "etc/shadow"), "root:*:1::::::\n");
}

TEST_F(Directory, CommandLineShapesAndErrors) {
  auto r = dscl({"-read", "/Users/alex", "UniqueID"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "UniqueID: 501\n");
  r = dscl({"-read", "/Users/alex", "dsAttrTypeStandard:RealName"});
  EXPECT_EQ(r.output, "RealName:\n Alex Example\n");
  r = dscl({"-read", "/Users/_vesprin_s9999", "UniqueID"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.error, "<dscl_cmd> DS Error: -14136 (eDSRecordNotFound)\n");
  r = dscl({"-delete", "/Groups/_vesprin_s9999"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.error.find("-14136"), std::string::npos);
  r = dscl({"-list", "/Groups", "PrimaryGroupID"});
  EXPECT_EQ(r.output, "admin 80\nstaff 20\nwheel 0\n");
  r = dscl({"-create", "/Users/alex", "Password", "secret"});
  EXPECT_NE(r.status, 0) << "a clear password is never stored";
  EXPECT_EQ(readFile(dir / "etc/passwd"), passwdText);
}

TEST_F(Directory, DeletionNeedsTheProbe) {
  paths.fdaProbe = dir / "no-access/TCC.db";
  auto r = dscl({"-delete", "/Users/alex"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.error, "<dscl_cmd> DS Error: -14120 (eDSPermissionError)\n");
  EXPECT_EQ(readFile(dir / "etc/passwd"), passwdText);
  r = dscl({"-delete", "/Users/alex", "RealName"});
  EXPECT_NE(r.error.find("-14120"), std::string::npos);
  EXPECT_EQ(dscl({"-read", "/Users/alex", "UniqueID"}).status, 0) << "reading needs no access";
}

TEST_F(Directory, ConcurrentWritersLoseNothing) {
  constexpr int writers = 12;
  std::vector<pid_t> children;
  for (int i = 0; i < writers; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      DirectoryStore store(paths);
      const RecordPath user{RecordType::Users, "_vesprin_s" + std::to_string(1000 + i)};
      const bool ok = store.create(user, "PrimaryGroupID", {"20"}) == StoreStatus::Ok &&
                      store.create(user, "UniqueID", {std::to_string(1000 + i)}) == StoreStatus::Ok;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(foundation::decodeWaitStatus(status), 0);
  }
  const auto users = parsePasswd(readFile(dir / "etc/passwd"));
  EXPECT_EQ(users.size(), 2u + writers);
}

}  // namespace
}  // namespace macsim
