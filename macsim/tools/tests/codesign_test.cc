#include "macsim/tools/codesign/commands.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/testing/testing.h"

namespace macsim::codesign {
namespace {

using vesprin_testing::TempDir;
using vesprin_testing::readFile;
using vesprin_testing::writeFile;

constexpr const char* infoPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>CFBundleExecutable</key><string>Tool</string>"
    "<key>CFBundleIdentifier</key><string>com.example.tool</string></dict></plist>\n";

constexpr const char* team = "TEAMID0001";

std::string joined(const Outcome& outcome) {
  std::string all;
  for (const auto& line : outcome.messages) all += line + "\n";
  return all;
}

Requirement requirement(const std::string& text) {
  auto parsed = parseRequirement(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
  return parsed ? *parsed : Requirement{};
}

// A bundle as the build makes ours: a main executable, a second executable in Contents/MacOS
// signed on its own, resources, a link, and a nested bundle (a login item) sealed before the
// outer one.
class Codesign : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle = dir / "Tool.app";
    helper = bundle + "/Contents/MacOS/Helper";
    nested = bundle + "/Contents/Library/LoginItems/Inner.app";
    writeFile(bundle + "/Contents/Info.plist", infoPlist);
    writeFile(bundle + "/Contents/MacOS/Tool", "program", 0755);
    writeFile(helper, "helper program", 0755);
    writeFile(bundle + "/Contents/Resources/data.json", "{}");
    ::symlink("data.json", (bundle + "/Contents/Resources/current").c_str());
    writeFile(nested + "/Contents/Info.plist", std::string(infoPlist).replace(
                                                  std::string(infoPlist).find("Tool"), 4, "Inner"));
    writeFile(nested + "/Contents/MacOS/Inner", "inner", 0755);
    key = *generateKeyPair();
    writeFile(dir / "anchors/build.pub", key.publicKey + "\n");
    options.anchorsDirectory = dir / "anchors";
    options.deep = true;
    options.strict = true;
    signOrFail(helper, "com.example.helper");
    signOrFail(nested, "com.example.inner");
    signOrFail(bundle, "com.example.tool");
  }

  void signOrFail(const std::string& path, const std::string& identifier,
                  const std::string& withTeam = team, bool force = false) {
    const auto made = sign(path, {key, identifier, withTeam, force});
    ASSERT_TRUE(made) << made.error();
  }

  // Seals `manifest` as the signer would, whatever it holds.
  void sealByHand(const Manifest& manifest) {
    const std::string bytes = manifestBytes(manifest);
    std::string secret(crypto_sign_SECRETKEYBYTES, '\0');
    ASSERT_EQ(sodium_hex2bin(reinterpret_cast<unsigned char*>(secret.data()), secret.size(),
                             key.secretKey.data(), key.secretKey.size(), nullptr, nullptr, nullptr), 0);
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size(), reinterpret_cast<const unsigned char*>(secret.data()));
    char hex[crypto_sign_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, signature, sizeof signature);
    writeFile(bundle + "/Contents/_CodeSignature/CodeResources", bytes);
    writeFile(bundle + "/Contents/_CodeSignature/CodeSignature", std::string(hex) + "\n");
  }

  Outcome check(const std::string& text = "", const std::string& path = "") {
    VerifyOptions o = options;
    if (!text.empty()) o.requirement = requirement(text);
    return verify(path.empty() ? bundle : path, o);
  }

  TempDir dir;
  std::string bundle, helper, nested;
  KeyPair key;
  VerifyOptions options;
};

constexpr const char* fullRequirement =
    "anchor apple generic and identifier \"com.example.tool\" and "
    "certificate leaf[subject.OU] = \"TEAMID0001\"";

TEST_F(Codesign, FreshSealVerifiesAndSurvivesOwnerAndModeChanges) {
  EXPECT_EQ(check(fullRequirement).status, 0) << joined(check(fullRequirement));
  // What the supervisor does to its staged copy must not break the seal.
  ::chmod((bundle + "/Contents/Resources/data.json").c_str(), 0600);
  ::chmod((bundle + "/Contents/MacOS/Tool").c_str(), 0700);
  if (::geteuid() == 0) ::lchown(helper.c_str(), 501, 20);
  EXPECT_EQ(check(fullRequirement).status, 0) << joined(check(fullRequirement));
  const auto seal = parseManifest(readFile(bundle + "/Contents/_CodeSignature/CodeResources"));
  ASSERT_TRUE(seal);
  EXPECT_EQ(seal->nestedCode.at("Contents/MacOS/Helper"),
            (CodeIdentity{"com.example.helper", team, key.publicKey}))
      << "the seal records the nested executable as signed code";
  EXPECT_EQ(seal->nestedCode.at("Contents/Library/LoginItems/Inner.app").identifier, "com.example.inner");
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
         writeFile(b + "/Contents/Library/LoginItems/Inner.app/Contents/MacOS/Inner", "evil", 0755);
       },
       "file modified: Contents/Library/LoginItems/Inner.app/Contents/MacOS/Inner"},
      {"nested executable swapped for an unsigned one",
       [](const std::string& b) { writeFile(b + "/Contents/MacOS/Helper", "helper program", 0755); },
       "file modified: Contents/MacOS/Helper"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(bundle);
    SetUp();  // a fresh signed bundle for each change
    c.change(bundle);
    const auto outcome = check();
    EXPECT_EQ(outcome.status, 1) << c.what;
    EXPECT_NE(joined(outcome).find(bundle + ": a sealed resource is missing or invalid\n"),
              std::string::npos) << c.what << "\n" << joined(outcome);
    EXPECT_NE(joined(outcome).find(c.detail), std::string::npos) << c.what << "\n" << joined(outcome);
  }
}

TEST_F(Codesign, RequirementsAgainstTheBundleAndItsNestedExecutable) {
  static const struct {
    const char* requirement;
    bool onHelper;
    int status;
  } cases[] = {
      {fullRequirement, false, 0},
      {"identifier \"com.example.tool\"", false, 0},
      {"identifier = com.example.tool", false, 0},
      {"anchor apple generic and certificate leaf[subject.OU] = \"OTHERTEAM1\"", false, 3},
      {"anchor apple generic and identifier \"com.example.other\"", false, 3},
      // Our keys are never the platform vendor's own.
      {"anchor apple and identifier \"com.example.tool\"", false, 3},
      {"identifier \"com.example.other\" or (anchor apple generic and identifier com.example.tool)", false, 0},
      {"identifier \"com.example.helper\" and anchor apple generic and "
       "certificate leaf[subject.OU] = \"TEAMID0001\"", true, 0},
      {"identifier \"com.example.tool\"", true, 3},
  };
  for (const auto& c : cases) {
    const auto outcome = check(c.requirement, c.onHelper ? helper : bundle);
    EXPECT_EQ(outcome.status, c.status) << c.requirement << "\n" << joined(outcome);
    if (c.status == 3) {
      EXPECT_EQ(joined(outcome),
                "test-requirement: code failed to satisfy specified code requirement(s)\n");
    }
  }
}

// One sealed file checked alone (a daemon's plist): the rest of the bundle may have changed.
TEST_F(Codesign, ASealedFileIsCheckedByItself) {
  VerifyOptions anchored = options;
  anchored.requirement = requirement("anchor apple generic");
  const std::string data = "Contents/Resources/data.json";
  const auto sealedFile = [&](const std::string& relative) { return verifySealedFile(bundle, relative, anchored).status; };
  EXPECT_EQ(sealedFile(data), 0) << joined(verifySealedFile(bundle, data, anchored));
  writeFile(bundle + "/Contents/MacOS/Tool", "changed program", 0755);
  EXPECT_EQ(sealedFile(data), 0) << "another file's change is not this one's";
  EXPECT_EQ(check().status, 1) << "while the bundle as a whole no longer verifies";
  writeFile(bundle + "/Contents/Resources/data.json", "{\"changed\":1}");
  EXPECT_EQ(joined(verifySealedFile(bundle, data, anchored)),
            bundle + ": a sealed resource is missing or invalid\nfile modified: " + data + "\n");
  EXPECT_EQ(sealedFile("Contents/Resources/none"), 1) << "a file the seal does not list";
  EXPECT_EQ(sealedFile("Contents/Resources/current"), 1) << "a link is no sealed file";
  // Sealed by a key no anchor trusts: valid, but not what the requirement asks for.
  writeFile(bundle + "/Contents/Resources/data.json", "{}");
  key = *generateKeyPair();
  signOrFail(bundle, "com.example.tool", team, true);
  EXPECT_EQ(sealedFile(data), 3);
  ASSERT_TRUE(removeSignature(bundle));
  EXPECT_EQ(sealedFile(data), 1);
}

TEST_F(Codesign, AnotherKeyIsValidButNotAnchored) {
  key = *generateKeyPair();
  signOrFail(bundle, "com.example.tool", team, true);
  EXPECT_EQ(check("identifier \"com.example.tool\"").status, 0);
  EXPECT_EQ(check(fullRequirement).status, 3);
}

TEST_F(Codesign, ForgedSealIsAnInvalidSignature) {
  const std::string manifestPath = bundle + "/Contents/_CodeSignature/CodeResources";
  std::string manifest = readFile(manifestPath);
  const auto at = manifest.rfind(team);
  ASSERT_NE(at, std::string::npos);
  manifest.replace(at, 10, "OTHERTEAM1");
  writeFile(manifestPath, manifest);
  const auto outcome = check();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(joined(outcome), bundle + ": invalid signature (code or signature have been modified)\n");
}

TEST_F(Codesign, DeepVerificationChecksNestedSeals) {
  // Re-sealing only the outer bundle after breaking the inner seal is refused; a seal made
  // anyway passes a shallow check but not a deep one.
  writeFile(nested + "/Contents/MacOS/Inner", "changed", 0755);
  const auto refused = sign(bundle, {key, "com.example.tool", team, true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), bundle + ": code object is not signed at all\nIn subcomponent: " + nested);

  auto manifest = scanBundle(bundle);
  ASSERT_TRUE(manifest);
  const auto sealed = parseManifest(readFile(bundle + "/Contents/_CodeSignature/CodeResources"));
  manifest->identity = sealed->identity;
  manifest->nestedCode = sealed->nestedCode;
  sealByHand(*manifest);
  options.deep = false;
  EXPECT_EQ(check().status, 0) << joined(check());
  options.deep = true;
  const auto outcome = check();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.messages.back(), "In subcomponent: " + nested) << joined(outcome);
}

TEST_F(Codesign, ASealWithoutNestedCodeRecordsFailsVerification) {
  // As a careless signer would seal it: the helper as a plain resource.
  auto manifest = *parseManifest(readFile(bundle + "/Contents/_CodeSignature/CodeResources"));
  manifest.nestedCode.erase("Contents/MacOS/Helper");
  sealByHand(manifest);
  options.deep = false;
  const auto outcome = check();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(joined(outcome), bundle + ": code object is not signed at all\nIn subcomponent: " +
                                 helper + "\n");
}

TEST_F(Codesign, BundleSigningNeedsItsNestedCodeSignedFirst) {
  static const struct {
    const char* what;
    void (*prepare)(const std::string& bundle);
    const char* subcomponent;
  } cases[] = {
      {"unsigned second executable",
       [](const std::string& b) { writeFile(b + "/Contents/MacOS/Other", "x", 0755); },
       "Contents/MacOS/Other"},
      {"data file where code belongs",
       [](const std::string& b) { writeFile(b + "/Contents/MacOS/settings.json", "{}"); },
       "Contents/MacOS/settings.json"},
      {"unsealed nested bundle",
       [](const std::string& b) { writeFile(b + "/Contents/PlugIns/P.app/Contents/MacOS/P", "p", 0755); },
       "Contents/PlugIns/P.app"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(bundle);
    SetUp();
    c.prepare(bundle);
    const auto refused = sign(bundle, {key, "com.example.tool", team, true});
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), bundle + ": code object is not signed at all\nIn subcomponent: " +
                                   bundle + "/" + c.subcomponent)
        << c.what;
  }
  // The main executable is signed with the bundle, so it needs nothing of its own; a bundle
  // whose Info.plist names one that is not there is no bundle at all.
  std::filesystem::remove_all(bundle);
  SetUp();
  ::unlink((bundle + "/Contents/MacOS/Tool").c_str());
  const auto missing = sign(bundle, {key, "com.example.tool", team, true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), bundle + ": bundle format unrecognized, invalid, or unsuitable");
}

TEST_F(Codesign, AlreadySignedNeedsForce) {
  for (const auto& path : {bundle, helper}) {
    const auto again = sign(path, {key, "x", team, false});
    ASSERT_FALSE(again) << path;
    EXPECT_EQ(again.error(), path + ": is already signed");
  }
  // Forced re-signing of the helper replaces its signature instead of stacking a second one.
  const auto before = std::filesystem::file_size(helper);
  signOrFail(helper, "com.example.helper", team, true);
  EXPECT_EQ(std::filesystem::file_size(helper), before);
  EXPECT_EQ(check("identifier \"com.example.helper\"", helper).status, 0);
}

TEST_F(Codesign, AFileSignatureTravelsWithTheFile) {
  const std::string copy = dir / "copy";
  std::filesystem::copy_file(helper, copy);
  const std::string helperRequirement =
      "identifier \"com.example.helper\" and anchor apple generic and "
      "certificate leaf[subject.OU] = \"TEAMID0001\"";
  EXPECT_EQ(check(helperRequirement, copy).status, 0) << joined(check(helperRequirement, copy));
  EXPECT_EQ(readFile(copy).rfind("helper program", 0), 0u) << "the code comes first, unchanged";

  static const struct {
    const char* what;
    void (*change)(const std::string&);
    const char* message;
  } cases[] = {
      {"a byte of the code", [](const std::string& f) {
         std::string bytes = readFile(f);
         bytes[0] = 'H';
         writeFile(f, bytes, 0755);
       }, ": invalid signature (code or signature have been modified)\n"},
      {"bytes appended", [](const std::string& f) { writeFile(f, readFile(f) + "x", 0755); },
       ": code object is not signed at all\n"},
      {"the signed identifier", [](const std::string& f) {
         std::string bytes = readFile(f);
         bytes.replace(bytes.find("com.example.helper"), 18, "com.example.helpex");
         writeFile(f, bytes, 0755);
       }, ": invalid signature (code or signature have been modified)\n"},
      {"swapped for an unsigned file", [](const std::string& f) { writeFile(f, "helper program", 0755); },
       ": code object is not signed at all\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(copy);
    std::filesystem::copy_file(helper, copy);
    c.change(copy);
    const auto outcome = check(helperRequirement, copy);
    EXPECT_EQ(outcome.status, 1) << c.what;
    EXPECT_EQ(joined(outcome), copy + c.message) << c.what;
  }
}

TEST_F(Codesign, DisplayAnswersForEachFilesOwnSignature) {
  // The main executable answers with the bundle's signature.
  auto text = joined(display(bundle + "/Contents/MacOS/Tool", 2));
  EXPECT_NE(text.find("Executable=" + bundle + "/Contents/MacOS/Tool\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIdentifier=com.example.tool\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nTeamIdentifier=TEAMID0001\n"), std::string::npos) << text;
  EXPECT_EQ(display(bundle + "/Contents/./MacOS//Tool", 2).status, 0);
  EXPECT_NE(joined(display(bundle, 2)).find("Executable=" + bundle + "/Contents/MacOS/Tool\n"),
            std::string::npos);
  // A separately signed executable answers with its own.
  text = joined(display(helper, 2));
  EXPECT_NE(text.find("Executable=" + helper + "\nIdentifier=com.example.helper\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nTeamIdentifier=TEAMID0001\n"), std::string::npos) << text;
  // Anything else is not signed at all.
  for (const auto& file : {bundle + "/Contents/Resources/data.json", bundle + "/Contents/Info.plist"}) {
    const auto outcome = display(file, 2);
    EXPECT_EQ(outcome.status, 1) << file;
    EXPECT_EQ(joined(outcome), file + ": code object is not signed at all\n");
  }
  // Without -v only the executable is named.
  EXPECT_EQ(joined(display(helper, 0)), "Executable=" + helper + "\n");
}

TEST_F(Codesign, WithoutATeamOrAKey) {
  signOrFail(helper, "com.example.helper", "", true);
  auto text = joined(display(helper, 2));
  EXPECT_NE(text.find("\nTeamIdentifier=not set\n"), std::string::npos) << text;
  EXPECT_EQ(check("anchor apple generic and certificate leaf[subject.OU] = \"TEAMID0001\"", helper).status, 3);

  // Ad hoc: valid on disk, but no anchor requirement holds.
  ASSERT_TRUE(sign(helper, {std::nullopt, "com.example.helper", "", true}));
  text = joined(display(helper, 2));
  EXPECT_NE(text.find("\nSignature=adhoc\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nTeamIdentifier=not set\n"), std::string::npos) << text;
  EXPECT_EQ(check("identifier \"com.example.helper\"", helper).status, 0);
  EXPECT_EQ(check("anchor apple generic", helper).status, 3);
  const auto withTeam = sign(helper, {std::nullopt, "com.example.helper", team, true});
  EXPECT_FALSE(withTeam) << "an ad-hoc signature carries no team";

  ASSERT_TRUE(sign(bundle, {std::nullopt, std::nullopt, "", true}));
  EXPECT_EQ(check("identifier \"com.example.tool\"").status, 0) << "named from Info.plist";
  EXPECT_EQ(check(fullRequirement).status, 3);
}

TEST_F(Codesign, StrictRefusesLinksOutOfTheBundle) {
  ::symlink("../../../outside", (bundle + "/Contents/Resources/escape").c_str());
  signOrFail(bundle, "com.example.tool", team, true);
  options.strict = false;
  EXPECT_EQ(check().status, 0);
  options.strict = true;
  const auto outcome = check();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.messages.at(0), bundle + ": invalid destination for symbolic link in bundle");
}

TEST_F(Codesign, UnsignedThings) {
  ASSERT_TRUE(removeSignature(bundle));
  EXPECT_EQ(joined(display(bundle, 1)), bundle + ": code object is not signed at all\n");
  EXPECT_EQ(joined(check(fullRequirement)), bundle + ": code object is not signed at all\n");
  ASSERT_TRUE(removeSignature(helper));
  EXPECT_EQ(readFile(helper), "helper program");
  EXPECT_EQ(check("", helper).status, 1);
  EXPECT_FALSE(removeSignature(helper));
  const auto missing = display(dir / "missing", 1);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(joined(missing), dir / "missing: No such file or directory\n");
}

TEST(CodesignTrailer, OnlyTheExactShapeParses) {
  CodeDirectory directory{{"com.example.x", "", ""}, 4, std::string(64, 'a')};
  const std::string good = signatureTrailer(directory, "");
  ASSERT_EQ(trailerLength(good.substr(good.size() - footerSize)), good.size() - footerSize);
  const std::string body = good.substr(0, good.size() - footerSize);
  const auto fileSize = 4 + good.size();
  ASSERT_TRUE(parseTrailer(body, fileSize));
  EXPECT_EQ(parseTrailer(body, fileSize)->directory.identity.identifier, "com.example.x");

  std::string spaced = body;
  spaced.replace(spaced.find("\"codeSize\":4"), 12, "\"codeSize\": 4");
  static const struct {
    const char* what;
    std::string trailer;
    std::uint64_t size;
  } bad[] = {
      {"code size that does not fit the file", body, fileSize + 1},
      {"another spelling of the same directory", spaced, fileSize + 1},
      {"a key without a signature", std::string(body).replace(body.find("\"publicKey\":\"\""), 14,
                                                            "\"publicKey\":\"" + std::string(64, 'b') + "\""),
       fileSize + 64},
      {"nothing after the directory", body.substr(0, body.find('\n') + 1), fileSize - 6},
  };
  for (const auto& c : bad) EXPECT_FALSE(parseTrailer(c.trailer, c.size)) << c.what;
  for (const char* footer : {"macsim-code-signature 00000001x\n", "macsim-code-signature 000000001\r",
                             "macsim-code-signature 0000001\n"})
    EXPECT_FALSE(trailerLength(footer)) << footer;
}

TEST(CodesignRequirement, ParsingAndArguments) {
  const auto full = parseRequirement(fullRequirement);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->kind, Requirement::Kind::And);
  EXPECT_EQ(full->operands.size(), 3u);
  for (const char* bad : {"", "anchor", "identifier", "identifier \"x\" or", "anchor google",
                          "certificate leaf[subject.CN] = \"x\"", "identifier \"x",
                          "identifier \"x\" and", "info [x] = \"y\"", "(identifier x",
                          "=identifier \"x\"", "!identifier x"})
    EXPECT_FALSE(parseRequirement(bad)) << bad;
  EXPECT_FALSE(parseRequirement(std::string(200, '(') + "identifier x" + std::string(200, ')')))
      << "nesting is bounded";

  TempDir dir;
  EXPECT_TRUE(requirementFromArgument("=identifier \"x\""));
  writeFile(dir / "req", "identifier \"x\" /* a comment */ and anchor apple generic\n");
  EXPECT_TRUE(requirementFromArgument(dir / "req"));
  const auto missing = requirementFromArgument("anchor apple generic");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "anchor apple generic: No such file or directory\ninvalid requirement specification");
  const auto syntax = requirementFromArgument("=identifier");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().find("\ninvalid requirement specification"), std::string::npos);
}

TEST(CodesignKeys, KeyFilesAreMadeOnceAndKept) {
  TempDir dir;
  ASSERT_TRUE(ensureKeyFiles(dir.path()));
  const std::string first = readFile(dir / "signing.key");
  EXPECT_EQ(vesprin_testing::lstatOf(dir / "signing.key").st_mode & 0777, 0600u);
  ASSERT_TRUE(ensureKeyFiles(dir.path()));
  EXPECT_EQ(readFile(dir / "signing.key"), first);
  const auto key = readSecretKeyFile(dir / "signing.key");
  ASSERT_TRUE(key);
  EXPECT_EQ(readFile(dir / "signing.pub"), key->publicKey + "\n");
  writeFile(dir / "bad/signing.key", "not a key\n", 0600);
  EXPECT_FALSE(ensureKeyFiles(dir / "bad"));
}

}  // namespace
}  // namespace macsim::codesign
