#include "macsim/tools/codesign.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "macsim/tools/tests/test_support.h"

namespace macsim::codesign {
namespace {

using testing::TempDir;
using testing::readFile;
using testing::writeFile;

constexpr const char* infoPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>CFBundleExecutable</key><string>Tool</string>"
    "<key>CFBundleIdentifier</key><string>com.example.tool</string></dict></plist>\n";

class Codesign : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle = dir / "Tool.app";
    nested = bundle + "/Contents/Resources/Inner.app";
    writeFile(bundle + "/Contents/Info.plist", infoPlist);
    writeFile(bundle + "/Contents/MacOS/Tool", "program", 0755);
    writeFile(bundle + "/Contents/Resources/data.json", "{}");
    ::symlink("data.json", (bundle + "/Contents/Resources/current").c_str());
    writeFile(nested + "/Contents/MacOS/Inner", "inner", 0755);
    key = *generateKeyPair();
    writeFile(dir / "anchors/build.pub", key.publicKey + "\n");
    options.anchorsDirectory = dir / "anchors";
    options.deep = true;
    std::string error;
    ASSERT_TRUE(signBundle(nested, key, "com.example.inner", "TEAMID0001", error)) << error;
    ASSERT_TRUE(signBundle(bundle, key, "com.example.tool", "TEAMID0001", error)) << error;
  }

  Outcome check(const std::string& requirement = "") {
    VerifyOptions o = options;
    if (!requirement.empty()) {
      std::string error;
      o.requirement = parseRequirement(requirement, error);
      EXPECT_TRUE(o.requirement) << error;
    }
    return verify(bundle, o);
  }

  static std::string joined(const Outcome& outcome) {
    std::string all;
    for (const auto& line : outcome.messages) all += line + "\n";
    return all;
  }

  TempDir dir;
  std::string bundle, nested;
  KeyPair key;
  VerifyOptions options;
};

constexpr const char* fullRequirement =
    "=anchor apple generic and identifier \"com.example.tool\" and "
    "certificate leaf[subject.OU] = \"TEAMID0001\"";

TEST_F(Codesign, FreshSealVerifiesAndSurvivesOwnerAndModeChanges) {
  EXPECT_EQ(check(fullRequirement).status, 0) << joined(check(fullRequirement));
  // What the supervisor does to its staged copy must not break the seal.
  ::chmod((bundle + "/Contents/Resources/data.json").c_str(), 0600);
  ::chmod((bundle + "/Contents/MacOS/Tool").c_str(), 0700);
  if (::geteuid() == 0) ::lchown((bundle + "/Contents/MacOS/Tool").c_str(), 501, 20);
  EXPECT_EQ(check(fullRequirement).status, 0) << joined(check(fullRequirement));
}

TEST_F(Codesign, AnyChangeToTheContentsBreaksTheSeal) {
  using Change = void (*)(const std::string&);
  static const struct {
    const char* what;
    Change change;
    const char* detail;
  } cases[] = {
      {"modified", [](const std::string& b) { writeFile(b + "/Contents/Resources/data.json", "{1}"); },
       "file modified: Contents/Resources/data.json"},
      {"added", [](const std::string& b) { writeFile(b + "/Contents/Resources/extra", ""); },
       "file added: Contents/Resources/extra"},
      {"removed", [](const std::string& b) { ::unlink((b + "/Contents/Info.plist").c_str()); },
       "file missing: Contents/Info.plist"},
      {"empty directory", [](const std::string& b) { ::mkdir((b + "/Contents/New").c_str(), 0755); },
       "file added: Contents/New"},
      {"link retargeted",
       [](const std::string& b) {
         ::unlink((b + "/Contents/Resources/current").c_str());
         ::symlink("/etc/passwd", (b + "/Contents/Resources/current").c_str());
       },
       "file modified: Contents/Resources/current"},
      {"executable bit", [](const std::string& b) { ::chmod((b + "/Contents/Resources/data.json").c_str(), 0755); },
       "file modified: Contents/Resources/data.json"},
      {"inside the nested bundle",
       [](const std::string& b) {
         writeFile(b + "/Contents/Resources/Inner.app/Contents/MacOS/Inner", "evil", 0755);
       },
       "file modified: Contents/Resources/Inner.app/Contents/MacOS/Inner"},
  };
  for (const auto& c : cases) {
    SetUp();  // a fresh signed bundle for each change
    c.change(bundle);
    const auto outcome = check();
    EXPECT_EQ(outcome.status, 1) << c.what;
    EXPECT_NE(joined(outcome).find(bundle + ": a sealed resource is missing or invalid\n"),
              std::string::npos) << c.what << "\n" << joined(outcome);
    EXPECT_NE(joined(outcome).find(c.detail), std::string::npos) << c.what << "\n" << joined(outcome);
    std::filesystem::remove_all(bundle);
  }
}

TEST_F(Codesign, RequirementFailures) {
  static const struct {
    const char* requirement;
    int status;
  } cases[] = {
      {fullRequirement, 0},
      {"=identifier \"com.example.tool\"", 0},
      {"=anchor apple generic and identifier \"com.example.tool\" and "
       "certificate leaf[subject.OU] = \"OTHERTEAM1\"", 3},
      {"=anchor apple generic and identifier \"com.example.other\"", 3},
  };
  for (const auto& c : cases) {
    const auto outcome = check(c.requirement);
    EXPECT_EQ(outcome.status, c.status) << c.requirement << "\n" << joined(outcome);
    if (c.status == 3) {
      EXPECT_EQ(joined(outcome),
                "test-requirement: code failed to satisfy specified code requirement(s)\n");
    }
  }
}

TEST_F(Codesign, AnotherKeyIsValidButNotAnchored) {
  std::string error;
  ASSERT_TRUE(signBundle(bundle, *generateKeyPair(), "com.example.tool", "TEAMID0001", error));
  EXPECT_EQ(check("=identifier \"com.example.tool\"").status, 0);
  EXPECT_EQ(check(fullRequirement).status, 3);
}

TEST_F(Codesign, ForgedSealIsAnInvalidSignature) {
  const std::string manifestPath = bundle + "/Contents/_CodeSignature/CodeResources";
  std::string manifest = readFile(manifestPath);
  const auto team = manifest.find("TEAMID0001");
  ASSERT_NE(team, std::string::npos);
  manifest.replace(team, 10, "OTHERTEAM1");
  writeFile(manifestPath, manifest);
  const auto outcome = check();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(joined(outcome), bundle + ": invalid signature (code or signature have been modified)\n");
}

TEST_F(Codesign, DeepVerificationChecksNestedSeals) {
  // Re-sealing only the outer bundle after changing the inner one leaves the inner seal broken.
  writeFile(nested + "/Contents/MacOS/Inner", "changed", 0755);
  std::string error;
  ASSERT_TRUE(signBundle(bundle, key, "com.example.tool", "TEAMID0001", error));
  options.deep = false;
  EXPECT_EQ(check().status, 0);
  options.deep = true;
  const auto outcome = check();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(joined(outcome).find("In subcomponent: " + nested), std::string::npos) << joined(outcome);
}

TEST_F(Codesign, DisplayShowsIdentifierAndTeam) {
  auto outcome = display(bundle + "/Contents/MacOS/Tool");
  EXPECT_EQ(outcome.status, 0);
  const auto text = joined(outcome);
  EXPECT_NE(text.find("Executable=" + bundle + "/Contents/MacOS/Tool\n"), std::string::npos);
  EXPECT_NE(text.find("\nIdentifier=com.example.tool\n"), std::string::npos);
  EXPECT_NE(text.find("\nTeamIdentifier=TEAMID0001\n"), std::string::npos);
  EXPECT_NE(joined(display(bundle)).find("Executable=" + bundle + "/Contents/MacOS/Tool\n"),
            std::string::npos);
  EXPECT_EQ(display(bundle + "/Contents/./MacOS//Tool").status, 0);

  std::string error;
  ASSERT_TRUE(signBundle(bundle, key, "com.example.tool", "", error));
  EXPECT_NE(joined(display(bundle)).find("\nTeamIdentifier=not set\n"), std::string::npos);

  writeFile(bundle + "/Contents/MacOS/Unsealed", "x", 0755);
  outcome = display(bundle + "/Contents/MacOS/Unsealed");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(joined(outcome), bundle + "/Contents/MacOS/Unsealed: code object is not signed at all\n");
}

TEST_F(Codesign, UnsignedBundle) {
  std::filesystem::remove_all(bundle + "/Contents/_CodeSignature");
  EXPECT_EQ(joined(display(bundle)), bundle + ": code object is not signed at all\n");
  const auto outcome = check(fullRequirement);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(joined(outcome), bundle + ": code object is not signed at all\n");
}

TEST(CodesignRequirement, Parsing) {
  std::string error;
  const auto full = parseRequirement(fullRequirement, error);
  ASSERT_TRUE(full) << error;
  EXPECT_TRUE(full->anchored);
  EXPECT_EQ(full->identifier, "com.example.tool");
  EXPECT_EQ(full->team, "TEAMID0001");
  for (const char* bad : {"", "=", "=anchor", "=identifier", "=identifier \"x\" or anchor apple",
                          "=certificate leaf[subject.CN] = \"x\"", "=identifier \"x",
                          "=identifier \"x\" and", "=info [x] = \"y\""})
    EXPECT_FALSE(parseRequirement(bad, error)) << bad;
}

TEST(CodesignKeys, KeyFilesAreMadeOnceAndKept) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(ensureKeyFiles(dir.path(), error)) << error;
  const std::string first = readFile(dir / "signing.key");
  EXPECT_EQ(testing::lstatOf(dir / "signing.key").st_mode & 0777, 0600u);
  ASSERT_TRUE(ensureKeyFiles(dir.path(), error));
  EXPECT_EQ(readFile(dir / "signing.key"), first);
  const auto key = readSecretKeyFile(dir / "signing.key");
  ASSERT_TRUE(key);
  EXPECT_EQ(readFile(dir / "signing.pub"), key->publicKey + "\n");
}

}  // namespace
}  // namespace macsim::codesign
