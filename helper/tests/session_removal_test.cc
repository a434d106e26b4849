#include "helper/session_removal.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using foundation::ProcessResult;
using helper::sessionRecordCheck;

// Answers dscl calls from a table keyed by the joined arguments and records every call.
struct FakeDirectory {
  std::map<std::string, ProcessResult> replies;
  std::vector<std::string> calls;

  helper::DirectoryRunner runner() {
    return [this](const std::vector<std::string>& arguments) {
      std::string joined;
      for (const auto& a : arguments) joined += (joined.empty() ? "" : " ") + a;
      calls.push_back(joined);
      const auto it = replies.find(joined);
      return it != replies.end() ? it->second : ProcessResult{56, "", "DS Error: -14136\n"};
    };
  }
};

TEST(SessionRecordCheck, RejectsPathsOfAnyOtherShapeWithoutAskingDscl) {
  for (const char* record : {"/Users/_vesprin_s123", "/Users/_vesprin_s12345678901", "/Users/alice",
                             "/Groups/staff", "/Users/_vesprin_s1234\n", "/Users/_vesprin_s1234 ",
                             "Users/_vesprin_s1234", "/users/_vesprin_s1234", "/Users/_vesprin_s12a4",
                             "/Users/x/_vesprin_s1234", "/Computers/_vesprin_s1234", ""}) {
    FakeDirectory dscl;
    EXPECT_EQ(sessionRecordCheck(record, dscl.runner()), "invalid_record") << record;
    EXPECT_TRUE(dscl.calls.empty()) << record;
  }
}

TEST(SessionRecordCheck, ComparesTheLastWordOfTheNumberReadAsText) {
  const struct {
    const char* record;
    ProcessResult numberRead;
    std::optional<std::string> expected;
  } cases[] = {
      {"/Groups/_vesprin_s5000", {0, "PrimaryGroupID: 5000\n", ""}, std::nullopt},
      {"/Groups/_vesprin_s5000", {0, "PrimaryGroupID:\n 5000\n", ""}, std::nullopt},
      {"/Groups/_vesprin_s01234", {0, "PrimaryGroupID: 1234\n", ""}, "id_mismatch"},
      {"/Groups/_vesprin_s1234", {0, "PrimaryGroupID: 01234\n", ""}, "id_mismatch"},
      {"/Groups/_vesprin_s1234", {0, "PrimaryGroupID: 1234 99\n", ""}, "id_mismatch"},
      {"/Groups/_vesprin_s1234", {0, " \n\t", ""}, "id_mismatch"},
      {"/Groups/_vesprin_s1234", {0, "", ""}, "id_mismatch"},
      {"/Groups/_vesprin_s1234", {56, "PrimaryGroupID: 1234\n", "DS Error: -14136\n"}, "not_found"},
      {"/Groups/_vesprin_s1234", {128 + 9, "", ""}, "not_found"},
      // dscl that cannot be started is no evidence that the record is gone.
      {"/Groups/_vesprin_s1234", {-1, "", "spawn_failed"}, "delete_failed"},
  };
  for (const auto& c : cases) {
    FakeDirectory dscl;
    dscl.replies[std::string(". -read ") + c.record + " PrimaryGroupID"] = c.numberRead;
    EXPECT_EQ(sessionRecordCheck(c.record, dscl.runner()), c.expected)
        << c.record << " / " << c.numberRead.output;
    // A group's full name is never read.
    EXPECT_EQ(dscl.calls.size(), 1u);
  }
}

TEST(SessionRecordCheck, UserNeedsMatchingUniqueIdAndSessionRealName) {
  const struct {
    const char* uniqueID;
    ProcessResult realName;
    std::optional<std::string> expected;
    std::size_t calls;
  } cases[] = {
      {"UniqueID: 1234\n", {0, "RealName:\n Vesprin session 1234\n", ""}, std::nullopt, 2},
      {"UniqueID: 1234\n", {0, "RealName: Alice\n", ""}, "not_a_session_user", 2},
      {"UniqueID: 1234\n", {0, "RealName: vesprin Session\n", ""}, "not_a_session_user", 2},
      // The full-name read's status is not looked at, only its output.
      {"UniqueID: 1234\n", {3, "RealName: Vesprin session\n", ""}, std::nullopt, 2},
      {"UniqueID: 4321\n", {0, "RealName: Vesprin session\n", ""}, "id_mismatch", 1},
  };
  for (const auto& c : cases) {
    FakeDirectory dscl;
    dscl.replies[". -read /Users/_vesprin_s1234 UniqueID"] = {0, c.uniqueID, ""};
    dscl.replies[". -read /Users/_vesprin_s1234 RealName"] = c.realName;
    EXPECT_EQ(sessionRecordCheck("/Users/_vesprin_s1234", dscl.runner()), c.expected)
        << c.realName.output;
    EXPECT_EQ(dscl.calls.size(), c.calls) << c.realName.output;
  }
}

TEST(Run, StartsDsclWithTheDaemonEnvironmentAndSeparateStreams) {
  // Other programs stand in for dscl: the arguments go to them unchanged.
  EXPECT_EQ(helper::run("/usr/bin/env", {}).output, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLC_ALL=C\n");
  const auto r = helper::run("/bin/sh", {"-c", "echo out; echo oops >&2; exit 7"});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.error, "oops\n");

  const auto missing = helper::run("/nonexistent/dscl", {".", "-delete", "/Users/_vesprin_s1234"});
  EXPECT_EQ(missing.status, -1);
  EXPECT_EQ(missing.output, "");
  EXPECT_EQ(missing.error, "spawn_failed");
}

}  // namespace
