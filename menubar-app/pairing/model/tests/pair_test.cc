// The pairing call through the simulated Mac's authorization interpreter, against a root
// service that answers as the real one does for each approval (allow runs the command line with
// /bin/sh, cancel, a wrong password), and a stand-in tool that records what it was given.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <mutex>

#include "foundation/process.h"
#include "foundation/testing/testing.h"
#include "menubar-app/pairing/model/pairing_rules.h"
#include "menubar-app/platform/fakes/fakes.h"
#include "menubar-app/platform/linux/macsim_script_execution.h"
#include "menubar-app/platform/testing/fake_root_service.h"

using foundation::Json;

namespace {

const std::string code = "vsp_mac_pair_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-ABCDE";
const std::string origin = "http://localhost:47080";

// Records its arguments (one per line), where its standard input comes from and that file's
// mode, and what it reads; fails with a message when FAIL exists beside it.
const char* const toolScript = R"(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "$@" > "$here/arguments"
readlink /proc/self/fd/0 > "$here/input-path"
stat -L -c %a /proc/self/fd/0 > "$here/input-mode"
cat > "$here/input"
if [ -e "$here/FAIL" ]; then
  echo "vesprin-server: The pairing code was not accepted." >&2
  exit 1
fi
exit 0
)";

enum class Policy { allow, cancel, wrongPassword };

class Pair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(temporary.c_str(), 0700), 0);
    vesprin_testing::writeFile(tool, toolScript, 0755);
  }

  // The files of the temporary directory, by name.
  std::vector<std::string> pairingFiles() const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(temporary.c_str())) {
      while (const dirent* entry = ::readdir(d))
        if (std::string_view(entry->d_name).starts_with("vesprin-pair-")) names.emplace_back(entry->d_name);
      ::closedir(d);
    }
    return names;
  }

  Json answer(const Json& request) {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    // What the root service finds when it is asked, before any approval.
    for (const auto& name : pairingFiles()) {
      const auto st = vesprin_testing::lstatOf(temporary + "/" + name);
      seen.push_back(name + " " + std::to_string(st.st_mode & 07777) + " " +
                     vesprin_testing::readFile(temporary + "/" + name));
    }
    switch (policy) {
      case Policy::cancel: return {{"ok", false}, {"canceled", true}};
      case Policy::wrongPassword:
        return {{"ok", false}, {"number", -60005}, {"error", "The administrator user name or password was incorrect."}};
      case Policy::allow: break;
    }
    const auto run = foundation::runProcess("/bin/sh", {"-c", request.value("command", "")},
                                            {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"}, foundation::OutputCapture::Separate);
    return {{"ok", true}, {"status", run.status}, {"stderr", run.error}};
  }

  Pairing::Outcome pair(const std::string& serverCommand) {
    return Pairing::pair(Pairing::PairContext{scripts, temporary, serverCommand}, origin, code);
  }

  vesprin_testing::TempDir dir{"vesprin-pair"};
  // A temporary directory whose path needs quoting.
  const std::string temporary = dir / "T dir's";
  const std::string tool = dir / "bin/vesprin server";
  Policy policy = Policy::allow;
  std::mutex mutex;
  std::vector<Json> requests;
  std::vector<std::string> seen;
  apptest::FakeRootService service{dir / "launchd.sock", [this](const Json& request) { return answer(request); }};
  platform::MacsimScriptExecution scripts{"/usr/bin/osascript", dir / "launchd.sock"};
};

}  // namespace

TEST_F(Pair, ThroughEveryApproval) {
  const std::string failing = dir / "bin/FAIL";
  static const struct {
    Policy policy;
    bool toolFails;
    Pairing::Outcome outcome;
    bool toolRan;
  } cases[] = {
      {Policy::allow, false, std::nullopt, true},
      {Policy::allow, true, "vesprin-server: The pairing code was not accepted.", true},
      {Policy::cancel, false, "", false},
      {Policy::wrongPassword, false, "The administrator user name or password was incorrect.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy) * 10 + c.toolFails);
    policy = c.policy;
    ::unlink(failing.c_str());
    if (c.toolFails) vesprin_testing::writeFile(failing, "");
    for (const char* record : {"arguments", "input", "input-path", "input-mode"}) ::unlink((dir / "bin/" + record).c_str());
    requests.clear();
    seen.clear();

    EXPECT_EQ(pair(tool), c.outcome);

    // One request; the code stands nowhere in it, the file's path does.
    ASSERT_EQ(requests.size(), 1u);
    const std::string command = requests[0].value("command", "");
    EXPECT_EQ(requests[0].value("op", ""), "authorize");
    EXPECT_EQ(requests[0].value("prompt", ""), "Vesprin Server needs your password to pair this Mac.");
    EXPECT_EQ(command.find("vsp_mac_pair_"), std::string::npos) << command;
    EXPECT_EQ(requests[0].dump().find(code), std::string::npos);
    // While it was asked: one file of the user's alone, holding the code and a line feed.
    ASSERT_EQ(seen.size(), 1u);
    const std::string name = seen[0].substr(0, seen[0].find(' '));
    EXPECT_EQ(seen[0], name + " 384 " + code + "\n");  // 0600
    EXPECT_EQ(command, "'" + tool + "' pair --origin '" + origin + "' < '" + dir.path() + "/T dir'\\''s/" + name + "'");
    // Gone afterwards, on every path.
    EXPECT_EQ(pairingFiles(), std::vector<std::string>{});

    if (c.toolRan) {
      EXPECT_EQ(vesprin_testing::readFile(dir / "bin/arguments"), "pair\n--origin\n" + origin + "\n");
      EXPECT_EQ(vesprin_testing::readFile(dir / "bin/input"), code + "\n");
      EXPECT_EQ(vesprin_testing::readFile(dir / "bin/input-path"), temporary + "/" + name + "\n");
      EXPECT_EQ(vesprin_testing::readFile(dir / "bin/input-mode"), "600\n");
    } else {
      EXPECT_FALSE(vesprin_testing::lstatOf(dir / "bin/arguments").st_mode);
    }
  }
}

TEST_F(Pair, AMissingToolReportsTheShellsError) {
  const auto outcome = pair(dir / "bin/nothing here");
  ASSERT_TRUE(outcome);
  EXPECT_NE(outcome->find("nothing here"), std::string::npos) << *outcome;
  EXPECT_EQ(pairingFiles(), std::vector<std::string>{});
}

TEST_F(Pair, EachAttemptHasAFileOfItsOwn) {
  policy = Policy::cancel;
  EXPECT_EQ(pair(tool), "");
  EXPECT_EQ(pair(tool), "");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].substr(0, seen[0].find(' ')), seen[1].substr(0, seen[1].find(' ')));
  EXPECT_EQ(pairingFiles(), std::vector<std::string>{});
}

TEST(PairPreparation, NoFileNoCommand) {
  vesprin_testing::TempDir dir("vesprin-pair-unprepared");
  vesprin_testing::writeFile(dir / "not a directory", "");
  fakes::Events events;
  fakes::FakeScriptExecution scripts(events);
  for (const std::string& temporary : {dir / "missing", dir / "not a directory", std::string()}) {
    EXPECT_EQ(Pairing::pair({scripts, temporary, "/usr/local/bin/vesprin-server"}, origin, code),
              "Could not prepare the pairing code.")
        << temporary;
  }
  EXPECT_TRUE(scripts.scripts.empty());
}

TEST(PairOutcome, AnErrorWithoutAMessageIsPairingFailed) {
  vesprin_testing::TempDir dir("vesprin-pair-outcome");
  fakes::Events events;
  fakes::FakeScriptExecution scripts(events);
  scripts.inProcessResults = {fakes::scriptFailure(1, std::nullopt), fakes::scriptFailure(1, "")};
  const Pairing::PairContext context{scripts, dir.path() + "/", "/usr/local/bin/vesprin-server"};
  EXPECT_EQ(Pairing::pair(context, origin, code), "Pairing failed.");
  EXPECT_EQ(Pairing::pair(context, origin, code), "Pairing failed.");
  // A directory given with its final slash, as the platform gives it: one slash in the path.
  ASSERT_EQ(scripts.scripts.size(), 2u);
  EXPECT_NE(scripts.scripts[0].find(" < '" + dir.path() + "/vesprin-pair-"), std::string::npos) << scripts.scripts[0];
}
