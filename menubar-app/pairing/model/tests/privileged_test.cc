#include "menubar-app/pairing/model/privileged.h"

#include <gtest/gtest.h>

#include <chrono>

#include "foundation/process.h"
#include "macsim/tools/authorization/statement.h"
#include "menubar-app/platform/fakes/fakes.h"

using Pairing::osascriptFailure;
using platform::OsascriptRun;
using platform::ScriptRun;

namespace {

// The words /bin/sh makes of `line`, as the program at PRINT_ARGUMENTS_PATH received them.
std::vector<std::string> wordsOf(const std::string& line) {
  const auto result = foundation::runProcess("/bin/sh", {"-c", line}, {"PATH=/usr/bin:/bin"},
                                             foundation::OutputCapture::Separate);
  EXPECT_EQ(result.status, 0) << result.error;
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i < result.output.size(); ++i) {
    if (result.output[i] == '\0') {
      words.push_back(result.output.substr(start, i - start));
      start = i + 1;
    }
  }
  return words;
}

const std::vector<std::string> awkward = {
    "pause",
    "",
    "it's",
    "'",
    "''",
    "a b  c",
    "line\nbreak\r\n",
    "$HOME ${PATH} $(id -u) $((1+1))",
    "`id -u`",
    "back\\slash\\",
    "\\'",
    "\"double\" quotes",
    "tab\there",
    "* ? [a] ~ ; | & > < # !",
    "-n",
    "\xC3\x9C" "n\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9 \xE2\x9C\x93 \xE2\x80\xA6",
};

}  // namespace

TEST(SingleQuoteRule, TheExamplesOfTheRule) {
  EXPECT_EQ(Pairing::singleQuoted("it's"), "'it'\\''s'");
  EXPECT_EQ(Pairing::singleQuoted(""), "''");
  EXPECT_EQ(Pairing::commandLine("/usr/local/bin/vesprin-server", {"pause"}), "'/usr/local/bin/vesprin-server' 'pause'");
}

TEST(SingleQuoteRule, EveryTextReachesTheProgramAsOneUnchangedArgument) {
  // Each alone, and all of them on one command line.
  for (const auto& text : awkward)
    EXPECT_EQ(wordsOf(Pairing::commandLine(PRINT_ARGUMENTS_PATH, {text})), std::vector<std::string>{text}) << text;
  EXPECT_EQ(wordsOf(Pairing::commandLine(PRINT_ARGUMENTS_PATH, awkward)), awkward);
  // The program's own path is quoted too.
  EXPECT_EQ(Pairing::commandLine("/opt/it's here/tool", {}), "'/opt/it'\\''s here/tool'");
}

TEST(ScriptText, ByteForByte) {
  EXPECT_EQ(Pairing::scriptText(Pairing::commandLine("/usr/local/bin/vesprin-server", {"pause"}),
                                "Vesprin Server needs your password to pause."),
            "do shell script \"'/usr/local/bin/vesprin-server' 'pause'\" with prompt \"Vesprin Server needs your "
            "password to pause.\" with administrator privileges");
  // Backslashes first, then quotes: \" becomes \\\" and a lone " becomes \".
  EXPECT_EQ(Pairing::scriptString("a\\\"b\"c\\d\nz"), "a\\\\\\\"b\\\"c\\\\d\nz");
}

TEST(ScriptText, TheAuthorizationStandInReadsBackTheCommandLineAndPrompt) {
  std::vector<std::string> prompts = {"Vesprin Server needs your password to pause.",
                                      "Say \"yes\" to \\ this\nplease", ""};
  for (const auto& prompt : prompts) {
    for (const auto& argument : awkward) {
      const std::string line = Pairing::commandLine("/usr/local/bin/vesprin-server", {argument, "x\\\"y"});
      macsim::authorization::ScriptError error;
      const auto statement = macsim::authorization::parseStatement(Pairing::scriptText(line, prompt), error);
      ASSERT_TRUE(statement) << error.message;
      EXPECT_EQ(statement->command, line);
      EXPECT_EQ(statement->prompt, prompt);
    }
  }
}

TEST(OsascriptFailure, Reports) {
  static const struct {
    std::string report;
    std::string result;
  } cases[] = {
      {"0:120: execution error: User canceled. (-128)\n", ""},
      {"0:120: execution error: User canceled. (-128)\r", ""},
      {"0:120: execution error: User canceled. (-128)\r\n", ""},
      {"0:99: execution error: vesprin-server: not paired (1)\n", "vesprin-server: not paired"},
      {"0:99: execution error: first line\r\nsecond line\r (1)", "first line\n\nsecond line"},
      {"0:99: execution error:    padded message  \n (5)", "padded message"},
      {"0:99: execution error: failed (see log) (2)", "failed (see log)"},
      {"0:99: execution error: x (-1280)", "x"},
      {"0:99: execution error: x (-12)", "x"},
      {"0:99: execution error: x (128)", "x"},
      {"0:99: execution error: The administrator user name or password was incorrect. (-60005)",
       "The administrator user name or password was incorrect."},
      // The first "execution error: " starts the match; what comes before is dropped.
      {"warning\n0:9: execution error: a execution error: b (3)", "a execution error: b"},
      // No match: the whole text, trimmed.
      {"  osascript: no such file \n", "osascript: no such file"},
      {"0:99: execution error: x (12) trailing", "0:99: execution error: x (12) trailing"},
      {"0:99: execution error: x (abc)", "0:99: execution error: x (abc)"},
      // Nothing usable.
      {"", "The command failed."},
      {" \r\n ", "The command failed."},
      {"0:99: execution error:  (1)", "The command failed."},
  };
  for (const auto& c : cases) EXPECT_EQ(osascriptFailure(c.report), c.result) << c.report;
}

TEST(OsascriptFailure, AMegabyteOfErrorOutputNeitherCrashesNorStalls) {
  const auto started = std::chrono::steady_clock::now();
  const std::string message(1 << 20, 'x');
  EXPECT_EQ(osascriptFailure("0:1: execution error: " + message + " (1)\n"), message);
  std::string lines;
  while (lines.size() < (1u << 20)) lines += "execution error: ( (\n";
  EXPECT_EQ(osascriptFailure(lines).size(), lines.size() - 1);  // no match: trimmed whole
  EXPECT_EQ(osascriptFailure(lines + "execution error: x (-128)"), "");
  // Linear-time matching: far below what a backtracking search would take on these.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(Outcome, InProcessRuns) {
  using Kind = ScriptRun::Kind;
  const auto failed = [](std::optional<long long> number, std::optional<std::string> message) {
    ScriptRun run;
    run.kind = Kind::failed;
    run.number = number;
    run.message = std::move(message);
    return run;
  };
  std::vector<std::pair<ScriptRun, Pairing::Outcome>> cases;
  cases.emplace_back(ScriptRun{}, std::nullopt);
  cases.emplace_back(failed(-128, "User canceled."), "");
  cases.emplace_back(failed(-128, std::nullopt), "");
  cases.emplace_back(failed(1, "tool: no"), "tool: no");
  cases.emplace_back(failed(std::nullopt, "tool: no"), "tool: no");
  cases.emplace_back(failed(-1280, "x"), "x");
  cases.emplace_back(failed(1, std::nullopt), "The command failed.");
  // An empty message would pass for a cancellation.
  cases.emplace_back(failed(1, ""), "The command failed.");
  // Nothing ran: never a success.
  ScriptRun notPrepared;
  notPrepared.kind = Kind::notPrepared;
  cases.emplace_back(notPrepared, "Could not prepare the command.");
  for (const auto& [run, outcome] : cases) EXPECT_EQ(Pairing::outcomeOf(run), outcome) << outcome.value_or("(absent)");
  EXPECT_EQ(Pairing::outcomeOf(failed(1, std::nullopt), "Pairing failed."), "Pairing failed.");
}

TEST(Outcome, OsascriptRuns) {
  EXPECT_EQ(Pairing::outcomeOf(OsascriptRun{false, -1, ""}), "Could not run the command.");
  EXPECT_EQ(Pairing::outcomeOf(OsascriptRun{true, 0, "0:1: execution error: noise (1)"}), std::nullopt);
  EXPECT_EQ(Pairing::outcomeOf(OsascriptRun{true, 1, "0:1: execution error: User canceled. (-128)\n"}), "");
  EXPECT_EQ(Pairing::outcomeOf(OsascriptRun{true, 1, ""}), "The command failed.");
  EXPECT_EQ(Pairing::outcomeOf(OsascriptRun{true, 1, "0:1: execution error: tool: no (1)\n"}), "tool: no");
}

TEST(RunPrivileged, RunsTheToolsCommandLineInProcess) {
  fakes::Events events;
  fakes::FakeScriptExecution scripts(events);
  ScriptRun failure;
  failure.kind = ScriptRun::Kind::failed;
  failure.number = 1;
  failure.message = "no such verb";
  scripts.inProcessResults.push_back(failure);
  EXPECT_EQ(Pairing::runPrivileged(scripts, "/usr/local/bin/vesprin-server", {"resume"},
                                   "Vesprin Server needs your password to resume."),
            "no such verb");
  EXPECT_EQ(Pairing::runPrivilegedShell(scripts, "rm -rf 'x' && chown -R 501:staff 'y'", "P"), std::nullopt);
  EXPECT_EQ(scripts.scripts,
            (std::vector<std::string>{
                "do shell script \"'/usr/local/bin/vesprin-server' 'resume'\" with prompt \"Vesprin Server needs your "
                "password to resume.\" with administrator privileges",
                "do shell script \"rm -rf 'x' && chown -R 501:staff 'y'\" with prompt \"P\" with administrator privileges"}));
}
