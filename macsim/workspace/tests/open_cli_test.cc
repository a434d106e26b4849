#include "macsim/workspace/open_cli.h"

#include <sstream>

#include <gtest/gtest.h>

#include "macsim/workspace/tests/fixture.h"
#include "macsim/workspace/url.h"

namespace macsim::workspace {
namespace {

using testing::LaunchServicesFixture;
using vesprin_testing::writeFile;

TEST(OpenArguments, ParseAsGetoptLongDoes) {
  auto command = parseOpenArguments({"-na", "Vesprin Server", "file.txt", "--env", "A=1", "-g", "--stdout=/tmp/o",
                                     "--args", "--pair", "-R"});
  ASSERT_TRUE(command.ok()) << command.error();
  EXPECT_EQ(command->application, "Vesprin Server");
  EXPECT_TRUE(command->newInstance);
  EXPECT_TRUE(command->background);
  EXPECT_FALSE(command->reveal);  // after --args: the application's
  ASSERT_EQ(command->items.size(), 1u);
  EXPECT_EQ(command->items[0].text, "file.txt");
  EXPECT_EQ(command->environment, (std::vector<std::string>{"A=1"}));
  EXPECT_EQ(command->standardOutput, "/tmp/o");
  EXPECT_EQ(command->arguments, (std::vector<std::string>{"--pair", "-R"}));

  command = parseOpenArguments({"-bcom.apple.finder", "-u", "http://x/", "--", "-R"});
  ASSERT_TRUE(command.ok());
  EXPECT_EQ(command->bundleIdentifier, "com.apple.finder");
  ASSERT_EQ(command->items.size(), 2u);
  EXPECT_TRUE(command->items[0].url);
  EXPECT_EQ(command->items[1].text, "-R");
  EXPECT_FALSE(command->reveal);

  static const struct {
    std::vector<std::string> arguments;
    const char* error;
  } refused[] = {
      {{}, ""},
      {{"-n"}, ""},
      {{"--args", "x"}, ""},
      {{"-z", "f"}, "open: unknown option -- z"},
      {{"--frobnicate", "f"}, "open: unknown option -- frobnicate"},
      {{"-a"}, "open: option requires an argument -- a"},
      {{"f", "--env"}, "open: option requires an argument -- env"},
      {{"--reveal=yes", "f"}, "open: option doesn't take an argument -- reveal"},
  };
  for (const auto& c : refused) {
    const auto result = parseOpenArguments(c.arguments);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }
}

class OpenCommandTest : public LaunchServicesFixture {
 protected:
  OpenCommandTest() {
    io.readStandardInput = [this] { return standardInput; };
    io.makeTemporaryFile = [this](const std::string& text) -> foundation::Result<std::string> {
      writeFile(dir / "stdin.txt", text);
      return dir / "stdin.txt";
    };
    io.waitWhileRunning = [this](pid_t pid) { waited.push_back(pid); };
  }
  struct Run {
    int status;
    std::string errors;
  };
  Run open(const std::vector<std::string>& arguments) {
    std::ostringstream errors;
    const int status = openMain(arguments, services, io, errors);
    return {status, errors.str()};
  }

  LaunchServices services{context, launcher};
  OpenIO io;
  std::string standardInput;
  std::vector<pid_t> waited;
};

TEST_F(OpenCommandTest, RefusesAsOpenDoesWithItsMessagesAndStatus) {
  makeApp("Vesprin Server", "com.vesprin.server", {"vesprin-server"});
  writeFile(dir / "cwd/present.txt", "x");
  static const struct {
    std::vector<std::string> arguments;
    std::string message;  // the first line of standard error
  } cases[] = {
      {{"missing.txt"}, "The file " + std::string("CWD/missing.txt") + " does not exist."},
      {{"present.txt", "missing.txt"}, "The file CWD/missing.txt does not exist."},
      {{"-a", "Nope"}, "Unable to find application named 'Nope'"},
      {{"-a", "Nope", "present.txt"}, "Unable to find application named 'Nope'"},
      {{"-b", "com.example.nope"}, "Unable to find application with bundle identifier com.example.nope"},
      {{"nobody-claims://this"}, noApplicationMessage("nobody-claims://this")},
      {{"-R", "missing.txt"}, "The file CWD/missing.txt does not exist."},
      {{}, std::string(openUsage).substr(0, std::string(openUsage).find('\n'))},
      {{"-q"}, "open: unknown option -- q"},
      {{"-h", "stdio.h"}, "open: -h: the simulated Mac has no SDK headers to search"},
  };
  for (const auto& c : cases) {
    const Run run = open(c.arguments);
    EXPECT_EQ(run.status, 1) << c.message;
    std::string expected = c.message;
    if (const auto at = expected.find("CWD"); at != std::string::npos) expected.replace(at, 3, context.workingDirectory);
    EXPECT_EQ(run.errors.substr(0, run.errors.find('\n')), expected);
  }
  // Nothing was opened on the way: every name is checked first.
  EXPECT_TRUE(launcher.requests.empty());
}

TEST_F(OpenCommandTest, OpensURLsFilesAndApplicationsAsAsked) {
  const std::string app = makeApp("Vesprin Server", "com.vesprin.server", {"vesprin-server"});
  makeApp("TextEdit", textEditIdentifier, {}, "System");
  makeApp("Finder", finderIdentifier, {}, "System");
  writeFile(dir / "cwd/notes.txt", "x");

  Run run = open({"vesprin-server://pair?code=1"});
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_TRUE(receiverLogged("url vesprin-server://pair?code=1"));
  run = open({"vesprin-server://pair?code=2"});
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_TRUE(receiverLogged("url vesprin-server://pair?code=2"));
  EXPECT_EQ(linesStarting("started").size(), 1u);

  run = open({"-a", "vesprin server", "notes.txt"});  // to that application, whatever the type
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_TRUE(receiverLogged("url " + fileURLOf(dir / "cwd/notes.txt")));

  run = open({"-W", "-n", "-a", app, "--args", "--access"});
  ASSERT_EQ(run.status, 0) << run.errors;
  ASSERT_EQ(launcher.requests.size(), 2u);
  EXPECT_EQ(launcher.requests[1].arguments, (std::vector<std::string>{"--access"}));
  ASSERT_EQ(waited.size(), 1u);
  EXPECT_EQ(waited[0], launcher.pids[1]);

  run = open({"-R", "notes.txt"});
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_TRUE(receiverLogged(
      "op " + foundation::Json{{"op", "reveal"}, {"paths", {dir / "cwd/notes.txt"}}}.dump()));

  standardInput = "piped text\n";
  run = open({"-f"});
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_TRUE(receiverLogged("url " + fileURLOf(dir / "stdin.txt")));

  run = open({"-u", "http://localhost:47080/app?settings=vesprin-server"});
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(vesprin_testing::readFile(openedURLsLog(context)), "http://localhost:47080/app?settings=vesprin-server\n");
}

}  // namespace
}  // namespace macsim::workspace
