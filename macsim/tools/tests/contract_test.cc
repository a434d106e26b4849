// The stand-in tools against what macOS's tools refuse: each row is a call the macOS tool
// refuses, and must be refused here with its message and exit status, so that a program that
// relies on it being accepted fails here as it would on a Mac.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/process.h"
#include "foundation/testing/testing.h"

namespace {

using vesprin_testing::TempDir;
using vesprin_testing::readFile;
using vesprin_testing::writeFile;

foundation::ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                              const std::string* input = nullptr) {
  return foundation::runProcess(program, args, foundation::daemonEnvironment(),
                                foundation::OutputCapture::Separate, input);
}

// Replaces each "{NAME}" in `text` by its value.
std::string expand(std::string text, const std::vector<std::pair<std::string, std::string>>& names) {
  for (const auto& [name, value] : names) {
    const std::string mark = "{" + name + "}";
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  }
  return text;
}

struct Refusal {
  const char* what;
  std::vector<std::string> args;
  int status;
  const char* error;  // the whole standard error; nullptr: only the status is fixed
};

void expectRefusals(const std::string& program, const std::vector<Refusal>& rows,
                    const std::vector<std::pair<std::string, std::string>>& names) {
  for (const auto& row : rows) {
    std::vector<std::string> args;
    for (const auto& arg : row.args) args.push_back(expand(arg, names));
    const auto result = run(program, args);
    EXPECT_EQ(result.status, row.status) << row.what << "\n" << result.error;
    if (row.error) {
      EXPECT_EQ(result.error, expand(row.error, names)) << row.what;
    }
  }
}

constexpr const char* infoPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>CFBundleExecutable</key><string>Tool</string>"
    "<key>CFBundleIdentifier</key><string>com.example.tool</string></dict></plist>\n";

// A bundle signed through the command line as the build signs ours: the second executable in
// Contents/MacOS on its own first, then the bundle.
class CodesignContract : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle = dir / "Tool.app";
    helper = bundle + "/Contents/MacOS/Helper";
    writeFile(bundle + "/Contents/Info.plist", infoPlist);
    writeFile(bundle + "/Contents/MacOS/Tool", "program", 0755);
    writeFile(helper, "helper", 0755);
    writeFile(bundle + "/Contents/Resources/data.json", "{}");
    writeFile(dir / "plain", "unsigned", 0755);
    std::filesystem::create_directory(dir / "keys");
    ASSERT_EQ(codesign({"--generate-key", dir / "keys"}).status, 0);
    std::filesystem::create_directory(dir / "anchors");
    std::filesystem::copy_file(dir / "keys/signing.pub", dir / "anchors/build.pub");
    key = dir / "keys/signing.key";
    auto r = codesign({"--sign", key, "--identifier", "com.example.helper", "--team", "TEAMID0001", helper});
    ASSERT_EQ(r.status, 0) << r.error;
    r = codesign({"--sign", key, "--team", "TEAMID0001", bundle});
    ASSERT_EQ(r.status, 0) << r.error;
    // The same bundle with an unsigned second executable, for signing and verifying.
    std::filesystem::copy(bundle, dir / "Unsigned.app", std::filesystem::copy_options::recursive);
    writeFile(dir / "Unsigned.app/Contents/MacOS/Helper", "helper", 0755);
  }

  foundation::ProcessResult codesign(const std::vector<std::string>& args,
                                     const std::string* input = nullptr) const {
    return run(MACSIM_CODESIGN, args, input);
  }

  std::vector<std::pair<std::string, std::string>> names() const {
    return {{"B", bundle}, {"H", helper}, {"K", key}, {"A", dir / "anchors"}, {"D", dir.path()}};
  }

  TempDir dir;
  std::string bundle, helper, key;
};

TEST_F(CodesignContract, RefusesWhatMacOSRefuses) {
  const std::string failedRequirement =
      "test-requirement: code failed to satisfy specified code requirement(s)\n";
  expectRefusals(MACSIM_CODESIGN, {
      {"-R without \"=\" names a requirement file",
       {"--verify", "--deep", "--strict", "-R", "anchor apple generic and identifier \"com.example.tool\"", "{B}"},
       1, "anchor apple generic and identifier \"com.example.tool\": No such file or directory\n"
          "invalid requirement specification\n"},
      {"--test-requirement=TEXT is a file name too",
       {"--verify", "--test-requirement=identifier com.example.tool", "{B}"},
       1, "identifier com.example.tool: No such file or directory\ninvalid requirement specification\n"},
      {"a requirement that does not parse",
       {"--verify", "-R", "=identifier", "{B}"}, 1, nullptr},
      {"anchor apple is the platform vendor's own code",
       {"--verify", "--anchors", "{A}", "-R=anchor apple and identifier com.example.tool", "{B}"},
       3, failedRequirement.c_str()},
      {"another team",
       {"--verify", "--deep", "--strict", "--anchors", "{A}", "-R",
        "=anchor apple generic and identifier \"com.example.tool\" and certificate leaf[subject.OU] = \"OTHERTEAM1\"",
        "{B}"},
       3, failedRequirement.c_str()},
      {"a key outside the anchors",
       {"--verify", "--anchors", "{D}", "-R", "=anchor apple generic", "{B}"}, 3, failedRequirement.c_str()},
      {"a data file is no code", {"-dv", "--verbose=2", "{B}/Contents/Resources/data.json"},
       1, "{B}/Contents/Resources/data.json: code object is not signed at all\n"},
      {"an unsigned file", {"-dv", "--verbose=2", "{D}/plain"}, 1, "{D}/plain: code object is not signed at all\n"},
      {"verifying an unsigned file", {"--verify", "{D}/plain"}, 1, "{D}/plain: code object is not signed at all\n"},
      {"a path that does not exist", {"-dv", "{D}/missing"}, 1, "{D}/missing: No such file or directory\n"},
      {"a directory that is no bundle", {"--verify", "{D}/anchors"},
       1, "{D}/anchors: bundle format unrecognized, invalid, or unsuitable\n"},
      {"signing over a signature without -f", {"-s", "{K}", "{B}"}, 1, "{B}: is already signed\n"},
      {"signing a signed file without -f", {"-s", "{K}", "{H}"}, 1, "{H}: is already signed\n"},
      {"a bundle whose nested executable is unsigned", {"-f", "-s", "{K}", "{D}/Unsigned.app"},
       1, "{D}/Unsigned.app: code object is not signed at all\n"
          "In subcomponent: {D}/Unsigned.app/Contents/MacOS/Helper\n"},
      {"verifying a bundle whose nested executable was swapped", {"--verify", "--deep", "--strict", "{D}/Unsigned.app"},
       1, "{D}/Unsigned.app: a sealed resource is missing or invalid\nfile modified: Contents/MacOS/Helper\n"},
      {"no identity", {"-s", "{D}/nokey", "{D}/plain"}, 1, "{D}/nokey: no identity found\n"},
      {"no operation", {"{B}"}, 2, nullptr},
      {"two operations", {"-d", "--verify", "{B}"}, 2, nullptr},
      {"no path", {"--verify"}, 2, nullptr},
  }, names());
}

// Nested code is what lies directly at codesign's nested-code places, and must be signed before
// the bundle; anything elsewhere (an application inside Resources, a launchd plist) is a
// resource, sealed by its bytes, so changing it breaks the outer seal all the same.
TEST_F(CodesignContract, NestedCodeOnlyAtItsPlaces) {
  const struct {
    const char* place;  // what is added to a copy of the bundle before it is signed
    bool bundle;        // an unsealed bundle there, else an unsigned executable
    bool nestedCode;
  } cases[] = {
      {"Contents/MacOS/Extra", false, true},
      {"Contents/Frameworks/libextra.dylib", false, true},
      {"Contents/SharedFrameworks/libshared.dylib", false, true},
      {"Contents/PlugIns/Plug.app", true, true},
      {"Contents/XPCServices/Service.xpc", true, true},
      {"Contents/Helpers/helper", false, true},
      {"Contents/Helpers/Helper.app", true, true},
      {"Contents/Library/Automator/Action.app", true, true},
      {"Contents/Library/Spotlight/importer", false, true},
      {"Contents/Library/LoginItems/Login.app", true, true},
      {"Contents/Resources/payload/Vesprin Server Helper.app", true, false},
      {"Contents/Resources/tool", false, false},
      {"Contents/Library/LaunchDaemons/com.example.tool.plist", false, false},
      {"Contents/Frameworks/Deeper/libdeeper.dylib", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string copy = dir / ("Case" + std::to_string(n++) + ".app");
    std::filesystem::copy(bundle, copy, std::filesystem::copy_options::recursive);
    const std::string added = copy + "/" + c.place;
    const std::string changed = c.bundle ? added + "/Contents/MacOS/Inner" : added;
    if (c.bundle) writeFile(added + "/Contents/Info.plist", infoPlist);
    writeFile(changed, "unsigned code", 0755);
    const auto made = codesign({"-f", "-s", key, "--team", "TEAMID0001", copy});
    if (c.nestedCode) {
      EXPECT_EQ(made.status, 1) << c.place;
      EXPECT_EQ(made.error, copy + ": code object is not signed at all\nIn subcomponent: " + added + "\n") << c.place;
      continue;
    }
    EXPECT_EQ(made.status, 0) << c.place << "\n" << made.error;
    const auto verified = codesign({"--verify", "--deep", "--strict", "--anchors", dir / "anchors", copy});
    EXPECT_EQ(verified.status, 0) << c.place << "\n" << verified.error;
    writeFile(changed, "changed code", 0755);
    const auto broken = codesign({"--verify", "--deep", "--strict", "--anchors", dir / "anchors", copy});
    EXPECT_EQ(broken.error, copy + ": a sealed resource is missing or invalid\nfile modified: " +
                                changed.substr(copy.size() + 1) + "\n")
        << c.place;
  }
}

TEST_F(CodesignContract, TheCommandLinesOurProgramsRun) {
  // The supervisor reads its own team from its program file, a nested executable.
  auto r = codesign({"-dv", "--verbose=2", helper});
  EXPECT_EQ(r.status, 0) << r.error;
  EXPECT_NE(r.error.find("\nIdentifier=com.example.helper\n"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("\nTeamIdentifier=TEAMID0001\n"), std::string::npos) << r.error;
  // ... and verifies the staged bundle against the bundle's identifier and that team.
  r = codesign({"--verify", "--deep", "--strict", "--anchors", dir / "anchors", "-R",
                "=anchor apple generic and identifier \"com.example.tool\" and "
                "certificate leaf[subject.OU] = \"TEAMID0001\"",
                bundle});
  EXPECT_EQ(r.status, 0) << r.error;
  // The root service checks a program file's own signature before it runs it.
  r = codesign({"--verify", "--anchors", dir / "anchors", "-R",
                "=identifier \"com.example.helper\" and anchor apple generic and "
                "certificate leaf[subject.OU] = \"TEAMID0001\"",
                helper});
  EXPECT_EQ(r.status, 0) << r.error;
  // A bundle's main executable answers with the bundle.
  r = codesign({"-dv", "--verbose=2", bundle + "/Contents/MacOS/Tool"});
  EXPECT_EQ(r.status, 0) << r.error;
  EXPECT_NE(r.error.find("\nIdentifier=com.example.tool\n"), std::string::npos) << r.error;
  // A requirement on standard input, and one in a file.
  const std::string text = "identifier \"com.example.tool\"";
  r = codesign({"--verify", "-R", "-", bundle}, &text);
  EXPECT_EQ(r.status, 0) << r.error;
  writeFile(dir / "requirement", text);
  r = codesign({"--verify", "-R", dir / "requirement", bundle});
  EXPECT_EQ(r.status, 0) << r.error;
  // Removing a nested signature, then signing ad hoc, then without a team.
  ASSERT_EQ(codesign({"--remove-signature", helper}).status, 0);
  EXPECT_EQ(readFile(helper), "helper");
  r = codesign({"-s", "-", "-i", "com.example.helper", helper});
  EXPECT_EQ(r.status, 0) << r.error;
  r = codesign({"-dv", helper});
  EXPECT_NE(r.error.find("\nSignature=adhoc\n"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("\nTeamIdentifier=not set\n"), std::string::npos) << r.error;
}

TEST(DittoContract, RefusesWhatMacOSRefuses) {
  TempDir dir;
  writeFile(dir / "src/tree/file", "new");
  writeFile(dir / "src/tree/dir/inner", "new");
  ::symlink("file", (dir / "src/tree/link").c_str());
  writeFile(dir / "victim/kept", "old");
  writeFile(dir / "dst/tree/dir", "a file where the source has a directory");
  std::filesystem::create_directories(dir / "dst/tree/file");
  std::filesystem::create_directories(dir / "dst/tree/link");
  writeFile(dir / "plainfile", "x");
  expectRefusals(MACSIM_DITTO, {
      {"files, links and directories never replace one another",
       {"{D}/src/tree", "{D}/dst/tree"}, 1,
       "ditto: {D}/dst/tree/dir: Not a directory\n"
       "ditto: {D}/dst/tree/file: Is a directory\n"
       "ditto: {D}/dst/tree/link: Is a directory\n"},
      {"a directory onto a file", {"{D}/src/tree", "{D}/plainfile"}, 1,
       "ditto: {D}/plainfile: Not a directory\n"},
      {"several sources into a file", {"{D}/src/tree/file", "{D}/src/tree/dir", "{D}/plainfile"}, 1,
       "ditto: {D}/plainfile: Not a directory\n"},
      {"a missing source", {"{D}/missing", "{D}/out"}, 1, "ditto: {D}/missing: No such file or directory\n"},
      {"one operand", {"{D}/src"}, 1, nullptr},
      {"an unknown option", {"-Q", "{D}/src", "{D}/out"}, 1, "ditto: unknown option -Q\n"},
  }, {{"D", dir.path()}});
  EXPECT_EQ(readFile(dir / "plainfile"), "x");
  EXPECT_EQ(readFile(dir / "dst/tree/dir"), "a file where the source has a directory");
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

TEST(DittoContract, WhatItLeavesOutAndFollows) {
  TempDir dir;
  writeFile(dir / "src/file", "f");
  writeFile(dir / "src/.nfs0001", "stale");
  ASSERT_EQ(::mkfifo((dir / "src/pipe").c_str(), 0600), 0);
  ::symlink((dir / "src").c_str(), (dir / "link-to-src").c_str());
  std::filesystem::create_directories(dir / "real-dst");
  ::chmod((dir / "real-dst").c_str(), 0750);
  ::symlink((dir / "real-dst").c_str(), (dir / "link-to-dst").c_str());
  // Links named as arguments are followed; the existing directory keeps its mode.
  const auto r = run(MACSIM_DITTO, {dir / "link-to-src", dir / "link-to-dst"});
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(readFile(dir / "real-dst/file"), "f");
  EXPECT_FALSE(std::filesystem::exists(dir / "real-dst/pipe")) << "pipes are left out";
  EXPECT_FALSE(std::filesystem::exists(dir / "real-dst/.nfs0001"));
  EXPECT_EQ(vesprin_testing::lstatOf(dir / "real-dst").st_mode & 07777, 0750u);
  EXPECT_TRUE(S_ISLNK(vesprin_testing::lstatOf(dir / "link-to-dst").st_mode));
  // Several sources go into one directory.
  writeFile(dir / "one", "1");
  ASSERT_EQ(run(MACSIM_DITTO, {dir / "one", dir / "src", dir / "many"}).status, 0);
  EXPECT_EQ(readFile(dir / "many/one"), "1");
  EXPECT_EQ(readFile(dir / "many/file"), "f");
}

TEST(ChownContract, RefusesWhatMacOSRefuses) {
  TempDir dir;
  writeFile(dir / "file", "x");
  expectRefusals(MACSIM_CHOWN, {
      {"an unknown user", {"vesprin-no-such-user", "{D}/file"}, 1,
       "chown: vesprin-no-such-user: illegal user name\n"},
      {"an unknown group", {"0:vesprin-no-such-group", "{D}/file"}, 1,
       "chown: vesprin-no-such-group: illegal group name\n"},
      {"a missing file", {"0", "{D}/missing"}, 1, "chown: {D}/missing: No such file or directory\n"},
      {"an illegal option", {"-x", "0", "{D}/file"}, 1, nullptr},
      {"no file", {"0"}, 1, nullptr},
  }, {{"D", dir.path()}});
  // -f keeps failures to change out of the output and the exit status, as on macOS.
  const auto r = run(MACSIM_CHOWN, {"-f", "0", dir / "missing"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.error, "");
}

class DsclContract : public vesprin_testing::RootTest {
 protected:
  std::string whyRoot() const override { return "it runs dscl as another user"; }
  void SetUp() override {
    RootTest::SetUp();
    if (IsSkipped()) return;
    ::chmod(dir.path().c_str(), 0755);
    writeFile(dir / "etc/passwd", "root:*:0:0:System Administrator:/var/root:/bin/sh\n"
                                  "alex:*:501:20:Alex Example:/Users/alex:/bin/bash\n");
    writeFile(dir / "etc/group", "wheel:*:0:root\nstaff:*:20:alex\n");
    writeFile(dir / "etc/shadow", "", 0600);
    writeFile(dir / "TCC.db", "", 0600);
  }
  std::vector<std::string> prefix() const {
    return {"--root", dir.path(), "--fda-probe", dir / "TCC.db"};
  }
  TempDir dir;
};

TEST_F(DsclContract, RefusesWhatMacOSRefuses) {
  const auto asDscl = [&](std::vector<std::string> args) {
    const auto options = prefix();
    args.insert(args.begin(), options.begin(), options.end());
    return args;
  };
  expectRefusals(MACSIM_DSCL, {
      {"a record that does not exist", asDscl({".", "-read", "/Users/nosuch"}), 56,
       "<dscl_cmd> DS Error: -14136 (eDSRecordNotFound)\n"},
      {"a node path below the local node", asDscl({".", "-read", "/Local/Default/Users/alex"}), 56,
       "<dscl_cmd> DS Error: -14136 (eDSRecordNotFound)\n"},
      {"a local node path without the node under localhost", asDscl({"localhost", "-read", "/Users/alex"}), 56,
       "<dscl_cmd> DS Error: -14136 (eDSRecordNotFound)\n"},
      {"an unknown data source", asDscl({"/Nowhere", "-read", "/Users/alex"}), 56,
       "Data source (/Nowhere) is not valid.\n"},
      {"a clear password", asDscl({".", "-create", "/Users/alex", "Password", "secret"}), 1, nullptr},
      {"an unknown command", asDscl({".", "-frobnicate", "/Users/alex"}), 1, nullptr},
  }, {});
  EXPECT_EQ(run(MACSIM_DSCL, asDscl({"localhost", "-read", "/Local/Default/Users/alex", "UniqueID"})).output,
            "UniqueID: 501\n");

  // Without the privacy database's access no record is deleted; another user changes nothing.
  auto r = run(MACSIM_DSCL, {"--root", dir.path(), "--fda-probe", dir / "nowhere/TCC.db", ".", "-delete", "/Users/alex"});
  EXPECT_EQ(r.status, 56);
  EXPECT_EQ(r.error, "<dscl_cmd> DS Error: -14120 (eDSPermissionError)\n");
  // A copy nobody can run even when the build tree lies below a directory closed to others.
  std::filesystem::copy_file(MACSIM_DSCL, dir / "dscl");
  std::vector<std::string> asNobody{"--reuid=65534", "--regid=65534", "--clear-groups", dir / "dscl"};
  for (const auto& arg : asDscl({".", "-create", "/Users/_vesprin_s5000", "UniqueID", "5000"})) asNobody.push_back(arg);
  r = run("/usr/bin/setpriv", asNobody);
  EXPECT_EQ(r.status, 56);
  EXPECT_EQ(r.error, "<dscl_cmd> DS Error: -14120 (eDSPermissionError)\n");
  EXPECT_EQ(readFile(dir / "etc/passwd").find("_vesprin_s5000"), std::string::npos);
}

}  // namespace
