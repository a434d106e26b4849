// The supervisor's own cost from start to exec of the service daemon (build already installed,
// no isolation check), against exec'ing the same daemon directly. Each iteration runs both,
// interleaved, and the ratio of their total times is reported as the "ratio" counter.
//
// in_process: a forked child runs the supervisor's entry function, which execs the daemon,
//   against a forked child that execs the daemon at once: the supervisor's own work.
// program/...: the supervisor as a program of its own (loading included) against spawning the
//   daemon; with the tests' tiny fake daemon, and with the Node.js runtime the payload ships.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "foundation/process.h"
#include "supervisor/context.h"
#include "supervisor/startup.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Root {
  fs::path root, app, logFile, program;
  std::vector<std::string> daemonArgv, daemonEnv;

  // `runtime` becomes the installed node: copied, or linked when `link` is set.
  Root(const std::string& runtime, bool link) {
    char pattern[] = "/tmp/supervisor-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    app = root / "Library/Application Support/Vesprin Server";
    const fs::path logs = root / "Library/Logs/Vesprin Server";
    const fs::path bundle = root / "Applications/Vesprin Server.app";
    program = bundle / "Contents/MacOS/VesprinServerSupervisor";
    logFile = logs / "supervisor.log";
    fs::create_directories(app / "runtime");
    fs::create_directories(app / "cloud-runner");
    fs::create_directories(logs);
    fs::create_directories(program.parent_path());
    fs::create_directories(bundle / "Contents/Resources/payload");
    std::ofstream(program) << "";
    const std::string record = R"({"build":"12","version":"1.4.0"})";
    std::ofstream(bundle / "Contents/Resources/payload/release.json") << record;
    std::ofstream(app / "installed.json") << record << "\n";
    std::ofstream(app / "cloud-runner/mac-supervisor-daemon.mjs") << "\n";
    if (link) {
      fs::create_symlink(runtime, app / "runtime/node");
    } else {
      fs::copy_file(runtime, app / "runtime/node");
    }
    const std::string node = (app / "runtime/node").string();
    daemonArgv = {node, (app / "cloud-runner/mac-supervisor-daemon.mjs").string(), "daemon",
                  (app / "config.json").string()};
    daemonEnv = {std::string("PATH=") + foundation::systemPath, "VESPRIN_SERVER_APP=" + bundle.string()};
  }
  ~Root() { fs::remove_all(root); }
};

// Spawns `argv` with `env`, descriptors 1 and 2 on the log as the supervisor would leave them,
// and returns the wall time until it has exited with status 0; negative on failure.
double timedRun(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& log) {
  auto a = foundation::execPointers(argv);
  auto e = foundation::execPointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const auto begin = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  const auto end = std::chrono::steady_clock::now();
  if (foundation::decodeWaitStatus(raw) != 0) return -1;
  return std::chrono::duration<double>(end - begin).count();
}

// Forks a child with the log on 1 and 2 that runs `body`, and returns the wall time until it
// has exited with status 0; negative on failure.
template <typename Body>
double timedFork(const fs::path& log, Body body) {
  const auto begin = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
    ::_exit(body());
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  const auto end = std::chrono::steady_clock::now();
  if (foundation::decodeWaitStatus(raw) != 0) return -1;
  return std::chrono::duration<double>(end - begin).count();
}

void report(benchmark::State& state, double direct, double supervised) {
  const double n = static_cast<double>(state.iterations());
  state.counters["direct_us"] = direct / n * 1e6;
  state.counters["supervised_us"] = supervised / n * 1e6;
  state.counters["ratio"] = supervised / direct;
}

void inProcessRatio(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("the supervisor refuses to run without root");
    return;
  }
  Root root(FAKE_NODE_PATH, false);
  supervisor::Context context = supervisor::systemContext();
  context.paths = supervisor::pathsUnder(root.app.string(),
                                         (root.root / "Library/Logs/Vesprin Server").string());
  const std::string program = root.program.string();
  context.ownExecutable = [program] { return program; };
  context.sleep = [](unsigned) {};
  auto argv = foundation::execPointers(root.daemonArgv);
  auto envp = foundation::execPointers(root.daemonEnv);
  double direct = 0, supervised = 0;
  for (auto _ : state) {
    const double d = timedFork(root.logFile, [&] {
      ::execve(argv[0], argv.data(), envp.data());
      return 127;
    });
    const double s = timedFork(root.logFile, [&] { return supervisor::runSupervisor(context); });
    if (d < 0 || s < 0) {
      state.SkipWithError("a run failed");
      return;
    }
    direct += d;
    supervised += s;
    fs::remove(root.app / "runtime/node.record");
  }
  report(state, direct, supervised);
}

void costRatio(benchmark::State& state, const std::string& runtime, bool link) {
  if (::geteuid() != 0) {
    state.SkipWithError("the supervisor refuses to run without root");
    return;
  }
  Root root(runtime, link);
  const std::vector<std::string> supervisorArgv{START_DRIVER_PATH, root.root.string(),
                                                root.program.string()};
  double direct = 0, supervised = 0;
  for (auto _ : state) {
    const double d = timedRun(root.daemonArgv, root.daemonEnv, root.logFile);
    const double s = timedRun(supervisorArgv, {"LAUNCHD_NOISE=1"}, root.logFile);
    if (d < 0 || s < 0) {
      state.SkipWithError("a run failed");
      return;
    }
    direct += d;
    supervised += s;
    // The fake daemon appends a record per start; keep it small.
    fs::remove(root.app / "runtime/node.record");
  }
  report(state, direct, supervised);
}

}  // namespace

BENCHMARK(inProcessRatio)->Name("costRatio/in_process")->UseRealTime()->Unit(benchmark::kMicrosecond);

// The fake runtime of the tests as the service daemon.
BENCHMARK_CAPTURE(costRatio, program/fake_daemon, std::string(FAKE_NODE_PATH), false)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
// The Node.js runtime (as the payload links it) running an empty daemon script.
BENCHMARK_CAPTURE(costRatio, program/node_daemon, std::string("/usr/bin/node"), true)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
