#include "menubar-app/core/model/status.h"

#include <gtest/gtest.h>

#include "foundation/testing/testing.h"
#include "menubar-app/core/model/tests/sources.h"

using core::decodeServerStatus;
using platform::RegistrationState;

namespace {

const char* const minimal = R"({"paired":true,"state":"online","paused":false,"updatedAt":"2025-01-01T00:00:00Z"})";

// A status object from the minimal one with `extra` members spliced in (or replacing).
std::string with(const std::string& extra) {
  std::string text = minimal;
  text.pop_back();
  return text + "," + extra + "}";
}

}  // namespace

TEST(DecodeServerStatus, DecodesEveryField) {
  const auto status = decodeServerStatus(
      R"({"paired":true,"state":"online","paused":true,"version":"1.2.3","update":{"state":"waiting","available":"2.1.0"},)"
      R"("ownerControls":{"gui":true,"screen":false},"qualification":{"qualified":false,"reason":"x"},)"
      R"("fullDiskAccess":false,"updatedAt":"2025-01-01T00:00:00Z","unknown":[1,2]})");
  ASSERT_TRUE(status);
  core::ServerStatus expected;
  expected.paired = true;
  expected.state = "online";
  expected.paused = true;
  expected.version = "1.2.3";
  expected.update = core::UpdateStatus{"waiting", "2.1.0"};
  expected.ownerControls = core::OwnerControls{true, false};
  expected.qualification = core::Qualification{false, "x"};
  expected.fullDiskAccess = false;
  expected.updatedAt = "2025-01-01T00:00:00Z";
  EXPECT_EQ(*status, expected);
}

TEST(DecodeServerStatus, StrictRules) {
  static const struct {
    std::string text;
    bool decodes;
  } cases[] = {
      {minimal, true},
      // Required members: missing, null, wrong type.
      {R"({"paired":true,"state":"online","paused":false})", false},
      {R"({"state":"online","paused":false,"updatedAt":"t"})", false},
      {R"({"paired":null,"state":"online","paused":false,"updatedAt":"t"})", false},
      {R"({"paired":1,"state":"online","paused":false,"updatedAt":"t"})", false},
      {R"({"paired":"true","state":"online","paused":false,"updatedAt":"t"})", false},
      {R"({"paired":true,"state":5,"paused":false,"updatedAt":"t"})", false},
      {R"({"paired":true,"state":"online","paused":0,"updatedAt":"t"})", false},
      // Keys are case-sensitive.
      {R"({"Paired":true,"state":"online","paused":false,"updatedAt":"t"})", false},
      // Optional members: null is absent, another type fails the record.
      {with(R"("fullDiskAccess":null)"), true},
      {with(R"("fullDiskAccess":"no")"), false},
      {with(R"("version":null)"), true},
      {with(R"("version":3)"), false},
      {with(R"("update":null)"), true},
      {with(R"("update":"waiting")"), false},
      // Nested objects must decode whole.
      {with(R"("update":{})"), false},
      {with(R"("update":{"state":"waiting","available":1})"), false},
      {with(R"("update":{"state":"waiting","available":null})"), true},
      {with(R"("ownerControls":{"gui":true})"), false},
      {with(R"("ownerControls":{"gui":true,"screen":null})"), false},
      {with(R"("qualification":{"reason":"x"})"), false},
      {with(R"("qualification":{"qualified":true})"), true},
      // Not one JSON object.
      {"", false},
      {"[]", false},
      {std::string(minimal) + "x", false},
      {"{\"paired\":true,\"state\":\"\xFF\",\"paused\":false,\"updatedAt\":\"t\"}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeServerStatus(c.text).has_value(), c.decodes) << c.text;
}

// JSON that one parser takes readily and another only on a slower path must decode the same:
// the service may write any JSON, and the rest of the system reads these files too.
TEST(DecodeServerStatus, AnyValidJsonAroundTheMembersDecodes) {
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  static const struct {
    std::string text;
    std::optional<bool> paired;  // absent: the record does not decode
  } cases[] = {
      {with(R"("bytes":123456789012345678901234567890)"), true},
      {with(R"("bytes":-9223372036854775809,"ratio":1e-400)"), true},
      {with(R"("bytes":1e400)"), std::nullopt},  // a number no double holds is no JSON we read
      {"\xEF\xBB\xBF" + std::string(minimal), true},
      {with(R"("nested":)" + deep), true},
      // Of a repeated member the last one counts.
      {R"({"paired":false,"state":"online","paused":false,"updatedAt":"t","paired":true})", true},
      {R"({"paired":true,"state":"online","paused":false,"updatedAt":"t","paired":null})", std::nullopt},
      {with(R"("update":{"state":1},"update":{"state":"waiting"})"), true},
      {with(R"("update":{"state":"waiting","state":1})"), std::nullopt},
      {with(R"("bytes":12345678901234567890123,"paired":"yes")"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto status = decodeServerStatus(c.text);
    EXPECT_EQ(status.has_value(), c.paired.has_value()) << c.text.substr(0, 120);
    if (status && c.paired) {
      EXPECT_EQ(status->paired, *c.paired) << c.text.substr(0, 120);
    }
  }
  EXPECT_EQ(decodeServerStatus(with(R"("update":{"state":1},"update":{"state":"waiting"})"))->update,
            (core::UpdateStatus{"waiting", std::nullopt}));
  EXPECT_TRUE(core::autoCheckFailed(R"({"ok":true,"ok":false,"n":100000000000000000000})"));
  EXPECT_FALSE(core::autoCheckFailed(R"({"ok":false,"ok":"false"})"));
}

// A decode through working memory that earlier decodes used gives what a fresh one gives.
TEST(DecodeServerStatus, ScratchCarriesNothingOver) {
  core::DecodeScratch scratch;
  const std::string texts[] = {
      with(R"("version":"1.0.0","ownerControls":{"gui":true,"screen":false})"),
      with(R"("padding":")" + std::string(100 * 1024, 'x') + R"(","version":"2.0.0")"),  // beyond what is kept
      R"({"paired":true,"state":"online")",
      with(R"("n":100000000000000000000)"),
      R"({"paired":false,"state":"x","paused":true,"updatedAt":"u"})",
      "[]",
      minimal,
  };
  for (const auto& text : texts) {
    EXPECT_EQ(decodeServerStatus(text, scratch), decodeServerStatus(text)) << text.substr(0, 80);
    EXPECT_FALSE(core::autoCheckFailed(text, scratch));
  }
  EXPECT_TRUE(core::autoCheckFailed(R"({"ok":false})", scratch));
}

TEST(DecodeServerStatus, NullOptionalLeavesTheRestReadable) {
  const auto status = decodeServerStatus(with(R"("fullDiskAccess":null,"version":"1.0.0")"));
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->fullDiskAccess);
  EXPECT_EQ(status->version, "1.0.0");
}

TEST(DecodeOtherRecords, HelperStatusAndRelease) {
  EXPECT_EQ(core::decodeHelperStatus(R"({"fullDiskAccess":true,"checkedAt":"t"})"), core::HelperStatus{true});
  for (const char* text : {R"({})", R"({"fullDiskAccess":null})", R"({"fullDiskAccess":1})", "[true]"})
    EXPECT_FALSE(core::decodeHelperStatus(text)) << text;

  EXPECT_EQ(core::decodeReleaseInfo("{}"), core::ReleaseInfo{});
  EXPECT_EQ(core::decodeReleaseInfo(R"({"version":"1.0.0","build":"7","channel":"beta","defaultOrigin":"https://a"})"),
            (core::ReleaseInfo{"https://a", "beta"}));
  for (const char* text : {R"({"channel":1})", R"({"defaultOrigin":false})", "not json", "[]"})
    EXPECT_FALSE(core::decodeReleaseInfo(text)) << text;
}

TEST(AutoCheckFailed, OnlyAFalseOk) {
  static const struct {
    const char* text;
    bool failed;
  } cases[] = {
      {R"({"ok":false,"checkedAt":"t"})", true}, {R"({"ok":true})", false}, {R"({"ok":"false"})", false},
      {R"({"ok":0})", false},  {R"({})", false},     {R"([{"ok":false}])", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(core::autoCheckFailed(c.text), c.failed) << c.text;
}

class StatusFiles : public ::testing::Test {
 protected:
  vesprin_testing::TempDir dir{"vesprin-app-status"};
  core::AppPaths paths = core::pathsUnder(dir.path(), dir / "Bundle.app");
};

TEST_F(StatusFiles, ReadersTurnEveryFailureIntoTheNeutralAnswer) {
  EXPECT_FALSE(core::readStatus(paths));
  EXPECT_FALSE(core::isPaused(paths));
  EXPECT_FALSE(core::lastAutoCheckFailed(paths));
  EXPECT_FALSE(core::bundleRelease(paths));
  EXPECT_FALSE(core::readHelperStatus(paths));

  vesprin_testing::writeFile(paths.statusFile, minimal);
  EXPECT_TRUE(core::readStatus(paths));
  vesprin_testing::writeFile(paths.statusFile, R"({"paired":true)");  // caught half-written
  EXPECT_FALSE(core::readStatus(paths));

  vesprin_testing::writeFile(paths.autoQualifyFile, R"({"ok":false})");
  EXPECT_TRUE(core::lastAutoCheckFailed(paths));
  vesprin_testing::writeFile(paths.helperStatusFile, R"({"fullDiskAccess":false})");
  EXPECT_EQ(core::readHelperStatus(paths), core::HelperStatus{false});
}

TEST_F(StatusFiles, PausedIsAnythingAtThePath) {
  vesprin_testing::writeFile(paths.pausedFile, "");
  EXPECT_TRUE(core::isPaused(paths));
  ASSERT_EQ(::unlink(paths.pausedFile.c_str()), 0);
  ASSERT_EQ(::mkdir(paths.pausedFile.c_str(), 0755), 0);
  EXPECT_TRUE(core::isPaused(paths));
}

TEST_F(StatusFiles, BundleReleaseWinsWhenItDecodesAndFallsThroughWhenNot) {
  vesprin_testing::writeFile(paths.releaseFile, R"({"channel":"beta"})");
  vesprin_testing::writeFile(paths.bundleReleaseFile, "{}");
  EXPECT_EQ(core::bundleRelease(paths), core::ReleaseInfo{});  // the installed copy is not consulted

  for (const char* broken : {"not json", R"({"channel":2})"}) {
    vesprin_testing::writeFile(paths.bundleReleaseFile, broken);
    EXPECT_EQ(core::bundleRelease(paths), (core::ReleaseInfo{std::nullopt, "beta"})) << broken;
  }
  vesprin_testing::writeFile(paths.releaseFile, "[]");
  EXPECT_FALSE(core::bundleRelease(paths));
}

TEST(Label, FirstMatchingRowWins) {
  const auto status = [](bool paired, const std::string& state) {
    auto s = decodeServerStatus(minimal);
    s->paired = paired;
    s->state = state;
    return s;
  };
  static const RegistrationState notEnabled[] = {RegistrationState::notRegistered, RegistrationState::requiresApproval,
                                                 RegistrationState::notFound};
  for (const auto state : notEnabled) {
    apptest::FakeSources sources{state};
    EXPECT_EQ(core::label(status(true, "online"), sources), "Vesprin Server needs your OK to run");
    EXPECT_EQ(core::label(std::nullopt, sources), "Vesprin Server needs your OK to run");
  }
  const struct {
    std::optional<core::ServerStatus> status;
    bool paused;
    std::string text;
  } cases[] = {
      {std::nullopt, true, "Starting Vesprin Server\u2026"},
      {status(false, "online"), true, "This Mac is not paired"},
      {status(true, "online"), true, "Paused: Computers on this Mac are not offered"},
      {status(true, "checking"), false, "Checking that sessions on this Mac are isolated (about a minute)\u2026"},
      {status(true, "online"), false, "Online: this Mac can run your sphere Computers"},
      {status(true, "Online"), false, "Status: Online"},
      {status(true, "offline"), false, "Status: offline"},
      {status(true, ""), false, "Status: "},
  };
  for (const auto& c : cases) {
    apptest::FakeSources sources{RegistrationState::enabled, c.paused};
    EXPECT_EQ(core::label(c.status, sources), c.text);
  }
  // The paused member of the file has no say.
  auto pausedInFile = status(true, "online");
  pausedInFile->paused = true;
  apptest::FakeSources sources{RegistrationState::enabled, false};
  EXPECT_EQ(core::label(pausedInFile, sources), "Online: this Mac can run your sphere Computers");
}
