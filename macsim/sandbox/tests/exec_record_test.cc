#include "macsim/sandbox/exec_record.h"

#include <gtest/gtest.h>

#include "macsim/sandbox/macos_programs.h"

namespace macsim {
namespace {

TEST(MacosPrograms, ThePathsMacosHasAndLacks) {
  const struct {
    const char* path;
    bool has;
  } cases[] = {
      {"/bin/launchctl", true},  {"/usr/bin/launchctl", false}, {"/bin/sh", true},
      {"/bin/bash", true},       {"/usr/bin/bash", false},      {"/usr/sbin/chown", true},
      {"/usr/bin/chown", false}, {"/bin/grep", false},          {"/usr/bin/grep", true},
      {"/usr/bin/ditto", true},  {"/usr/bin/node", false},      {"/usr/local/bin/node", false},
      {"/usr/bin/timeout", false}, {"/usr/bin/setsid", false},  {"/bin/", false},
      {"launchctl", false},
  };
  for (const auto& c : cases) EXPECT_EQ(macosHas(c.path), c.has) << c.path;
  EXPECT_TRUE(macosFindsOnPath("sleep"));
  EXPECT_TRUE(macosFindsOnPath("chown"));
  EXPECT_FALSE(macosFindsOnPath("node"));
  EXPECT_FALSE(macosFindsOnPath("/bin/sleep"));
}

// A record file as the preload writes it.
std::string recordText(pid_t pid, unsigned long long start, const std::string& path, const std::string& interpreter,
                       const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::vector<std::tuple<pid_t, unsigned long long, std::string>>& ancestors) {
  std::string text;
  auto field = [&](const std::string& f) { text += f + '\0'; };
  field("macsim-exec-record 1");
  field("start");
  field(std::to_string(pid));
  field(std::to_string(start));
  field(path);
  field(interpreter);
  field(std::to_string(argv.size()));
  for (const auto& a : argv) field(a);
  field(std::to_string(env.size()));
  for (const auto& e : env) field(e);
  field(std::to_string(ancestors.size()));
  for (const auto& [p, s, program] : ancestors) {
    field(std::to_string(p));
    field(std::to_string(s));
    field(program);
  }
  return text;
}

TEST(ExecRecord, ParsesWhatThePreloadWritesAndRefusesAnythingElse) {
  const std::string text = recordText(42, 900, "/bin/sh", "", {"sh", "-c", "a b"}, {"PATH=/usr/bin", "X="},
                                      {{7, 800, "/usr/libexec/macsim/launchd"}, {1, 5, ""}});
  const auto r = parseExecRecord(text, 501);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->process, (ProcessId{42, 900}));
  EXPECT_EQ(r->path, "/bin/sh");
  EXPECT_EQ(r->arguments, (std::vector<std::string>{"sh", "-c", "a b"}));
  EXPECT_EQ(r->environment, (std::vector<std::string>{"PATH=/usr/bin", "X="}));
  ASSERT_EQ(r->ancestors.size(), 2u);
  EXPECT_EQ(r->ancestors[0].program, "/usr/libexec/macsim/launchd");
  EXPECT_EQ(r->ancestors[1].process, (ProcessId{1, 5}));
  EXPECT_EQ(r->writer, 501u);

  EXPECT_FALSE(parseExecRecord(text.substr(0, text.size() - 1), 0));  // cut short
  EXPECT_FALSE(parseExecRecord(text + "x", 0));                       // more than one record
  EXPECT_FALSE(parseExecRecord("macsim-exec-record 2" + text.substr(20), 0));
  EXPECT_FALSE(parseExecRecord("macsim-exec-record 1" + std::string(1, '\0') + "begun" + text.substr(26), 0));
  EXPECT_FALSE(parseExecRecord(recordText(1, 1, "", "", {}, {}, {}), 0));  // no program
  EXPECT_FALSE(parseExecRecord(std::string("macsim-exec-record 1\0" "x\0", 24), 0));
}

// A run in a small process tree: pid, start 100, the program, argv, parent pid (start 100; 0 for
// a process started from outside the Mac, 2 for launchd's children).
ExecRecord run(pid_t pid, const std::string& path, std::vector<std::string> argv, pid_t parent,
               std::string interpreter = "", std::string parentProgram = "") {
  ExecRecord r;
  r.process = {pid, 100};
  r.path = path;
  r.arguments = std::move(argv);
  r.interpreter = std::move(interpreter);
  if (parent == 2) parentProgram = "/usr/libexec/macsim/launchd";
  if (parent > 0) r.ancestors.push_back({{parent, 100}, std::move(parentProgram)});
  if (parent > 2) r.ancestors.push_back({{2, 100}, "/usr/libexec/macsim/launchd"});
  if (parent > 0) r.ancestors.push_back({{1, 1}, "/macsim start"});
  return r;
}

ExecRecord failed(ExecRecord r) {
  r.failed = true;
  return r;
}

const std::vector<std::string> ours = {"/Applications/Vesprin Server.app/", "/Library/Application Support/Vesprin Server/",
                                       "/usr/local/bin/vesprin-server"};
const std::string supervisor = "/Applications/Vesprin Server.app/Contents/MacOS/VesprinServerSupervisor";
const std::string node = "/Library/Application Support/Vesprin Server/runtime/node";

TEST(ExecRecord, ProgramsOfTheTreeMustBeWhereMacosHasThem) {
  const std::vector<ExecRecord> records = {
      // launchd starts the supervisor; it runs the install script and the daemon.
      run(10, supervisor, {supervisor}, 2),
      run(11, "/bin/bash", {"/bin/bash", "/Applications/Vesprin Server.app/Contents/Resources/payload/install-payload.sh"}, 10),
      run(12, "/usr/bin/sleep", {"sleep", "1"}, 11),            // found by a search: /bin/sleep on macOS
      run(13, "/bin/launchctl", {"/bin/launchctl", "print", "system/x"}, 11),
      run(14, "/usr/bin/launchctl", {"/usr/bin/launchctl", "bootout", "system/x"}, 11),
      failed(run(11, "/usr/bin/launchctl", {"/usr/bin/launchctl"}, 10)),  // tried, and not there
      run(15, "/usr/bin/timeout", {"timeout", "5", "true"}, 11),  // a search macOS finds nothing for
      run(16, node, {node, "daemon.mjs"}, 10),
      run(17, "/usr/bin/node", {"/usr/bin/node", "holder.mjs"}, 16),
      run(18, "/usr/local/bin/vesprin-server", {"vesprin-server", "pause"}, 16, "/usr/bin/node"),
      // The harness's programs: not the tree's.
      run(30, "/usr/bin/node", {"node", "hosted-service.mjs"}, 1),
      run(31, "/usr/bin/xdotool", {"xdotool"}, 30),
      // Launch Services opens a browser for the application: the system's doing.
      run(40, "/Applications/Vesprin Server.app/Contents/MacOS/Vesprin Server", {"x"}, 0),
      run(41, "/usr/bin/open", {"/usr/bin/open", "http://localhost"}, 40),
      run(42, "/usr/lib/chromium/chromium", {"chromium"}, 41),
      run(43, "/usr/libexec/macsim/authorization-dialog", {"d"}, 2),
      run(44, "/usr/bin/true", {"true"}, 43),
      // An authorized command, run by launchd, and its programs.
      run(50, "/bin/sh", {"/bin/sh", "-c", "ditto a b"}, 2),
      run(51, "/usr/bin/ditto", {"ditto", "a", "b"}, 50),
      run(52, "/usr/bin/rsync", {"/usr/bin/rsync"}, 50),
      run(53, "/bin/cp", {"cp"}, 50),
      run(54, "/usr/bin/install", {"/usr/bin/install"}, 50),
      run(55, "/bin/grep", {"/bin/grep", "x"}, 50),
      // libdbus looks for a session bus to start, as only its Linux build does.
      failed(run(40, "/usr/bin/dbus-launch", {"dbus-launch", "--autolaunch"}, 0)),
  };
  const std::vector<std::string> expected = {
      "/usr/bin/launchctl (as /usr/bin/launchctl, run from /bin/bash)",
      "/usr/bin/launchctl (as /usr/bin/launchctl, tried from " + supervisor + ")",
      "/usr/bin/timeout (as timeout, run from /bin/bash)",
      "/usr/bin/node (as /usr/bin/node, run from " + node + ")",
      "/usr/bin/node (the interpreter of /usr/local/bin/vesprin-server) (as vesprin-server, run from " + node + ")",
      "/bin/grep (as /bin/grep, run from /bin/sh)",
  };
  EXPECT_EQ(foreignPrograms(records, ours), expected);

  std::vector<pid_t> tree;
  for (const ExecRecord* r : runsOf(records, ours)) tree.push_back(r->process.pid);
  EXPECT_EQ(tree, (std::vector<pid_t>{10, 11, 12, 13, 14, 11, 15, 16, 17, 18, 40, 50, 51, 52, 53, 54, 55, 40}));
}

TEST(ExecRecord, AProcessBelongsToTheTreeByItsLatestRun) {
  // A harness shell that becomes the application: what it runs afterwards is the tree's; a
  // program of the tree that becomes a program that hands off takes its children out.
  const std::vector<ExecRecord> records = {
      run(20, "/usr/bin/bash", {"bash"}, 0),
      run(21, "/usr/bin/node", {"/usr/bin/node"}, 20),
      run(20, "/Applications/Vesprin Server.app/Contents/MacOS/Vesprin Server", {"app"}, 0),
      run(22, "/usr/bin/node", {"/usr/bin/node"}, 20),
      run(22, "/usr/bin/open", {"/usr/bin/open", "x"}, 20),
      run(23, "/usr/bin/chromium", {"chromium"}, 22),
      // Started from outside the Mac: known by the program its process runs.
      run(24, "/usr/bin/perl", {"/usr/bin/perl"}, 25, "", "/Applications/Vesprin Server.app/Contents/MacOS/Vesprin Server"),
  };
  EXPECT_EQ(foreignPrograms(records, ours),
            (std::vector<std::string>{
                "/usr/bin/node (as /usr/bin/node, run from /Applications/Vesprin Server.app/Contents/MacOS/Vesprin Server)"}));
}

}  // namespace
}  // namespace macsim
