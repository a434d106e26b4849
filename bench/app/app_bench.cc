// One refresh() of the menu controller (reading the status files, building the status item and
// the menu) against reading the same files alone, in one run. The registration is a fake that
// answers at once, so what is compared is the files and what refresh makes of them.
//   refresh/unchanged: the files stay as they are (the common case: every 15 seconds, nothing new)
//   refresh/changing:  before every run the status file is replaced by another one, as the
//                      service writes it (a new file renamed over the old), so the status item
//                      and the menu change every time
// The floor makes exactly the reads a refresh makes for the files it finds (the status file,
// each test of the paused flag, the isolation-check result when the menu needs it), with the
// same calls. Floor and refresh are measured in alternating rounds; each reports its best round
// (the least disturbed by the rest of the machine), and "ratio" is refresh over floor.
#include <sys/stat.h>

#include <QApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "foundation/file_io.h"
#include "foundation/testing/testing.h"
#include "menubar-app/core/menu_controller.h"
#include "menubar-app/platform/fakes/fakes.h"

namespace {

using Clock = std::chrono::steady_clock;

// A registration that answers at once and records nothing: the comparison is about files.
struct Enabled : platform::ServiceRegistration {
  platform::RegistrationState status() override { return platform::RegistrationState::enabled; }
  foundation::Status registerService() override { return {}; }
  foundation::Status unregisterService() override { return {}; }
  void unregisterService(std::function<void(foundation::Status)> completion) override { completion({}); }
};
struct Services : platform::ServiceManagement {
  std::shared_ptr<platform::ServiceRegistration> mainApp() override { return std::make_shared<Enabled>(); }
  std::shared_ptr<platform::ServiceRegistration> daemon(const std::string&) override {
    return std::make_shared<Enabled>();
  }
  foundation::Status openLoginItemsSettings() override { return {}; }
};

const char* const online =
    R"({"paired":true,"state":"online","paused":false,"version":"1.4.0","ownerControls":{"gui":true,"screen":false},)"
    R"("qualification":{"qualified":false,"reason":"config_exposed"},"fullDiskAccess":true,"updatedAt":"2025-06-01T12:00:00Z"})";
const char* const unpaired =
    R"({"paired":false,"state":"unpaired","paused":false,"version":"1.4.0","fullDiskAccess":false,"updatedAt":"2025-06-01T12:00:05Z"})";

// What one refresh reads for a status file: how often it tests the paused flag and whether it
// reads the isolation-check result.
struct Reads {
  int pausedTests = 0;
  int autoCheckReads = 0;
};

struct Fixture {
  Fixture() {
    ::mkdir((dir / "Applications").c_str(), 0755);
    ::mkdir(installed.c_str(), 0755);
    QImage icon(36, 36, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::black);
    icon.setDevicePixelRatio(2);
    const platform::Ports ports{&scripts, &services, &workspace, &alerts, &log, &defaults, &application};
    controller = std::make_unique<core::MenuController>(
        core::pathsUnder(dir.path(), installed),
        core::Process{installed, {installed + "/Contents/MacOS/Vesprin Server"}, ::getuid()}, ports, icon);
    paths = core::pathsUnder(dir.path(), installed);
    vesprin_testing::writeFile(paths.statusFile, online);
    vesprin_testing::writeFile(paths.autoQualifyFile, R"({"checkedAt":"2025-06-01T12:00:00Z","ok":false})");
    onlineReads = countReads(online);
    unpairedReads = countReads(unpaired);
    writeStatus(online);
    controller->start();
  }

  // As the service writes it.
  void writeStatus(const char* text) const { foundation::writeAtomically(text, paths.statusFile, 0644, std::nullopt); }

  Reads countReads(const char* text) const {
    struct Counting : core::StatusSources {
      explicit Counting(const core::AppPaths& paths) : paths(paths) {}
      bool paused() override { return ++reads.pausedTests, core::isPaused(paths); }
      platform::RegistrationState supervisorState() override { return platform::RegistrationState::enabled; }
      bool lastAutoCheckFailed() override { return ++reads.autoCheckReads, core::lastAutoCheckFailed(paths); }
      const core::AppPaths& paths;
      Reads reads;
    } counting(paths);
    const auto values = core::deriveValues(core::decodeServerStatus(text));
    (void)core::statusItemAppearance(values, true, counting);
    (void)core::menuItems(values, false, counting);
    return counting.reads;
  }

  // The same files read, nothing made of them.
  void readFilesAlone(const Reads& reads) const {
    benchmark::DoNotOptimize(foundation::readFileFollowing(paths.statusFile, 1u << 20));
    for (int i = 0; i < reads.pausedTests; ++i) {
      struct stat st;
      benchmark::DoNotOptimize(::stat(paths.pausedFile.c_str(), &st));
    }
    for (int i = 0; i < reads.autoCheckReads; ++i)
      benchmark::DoNotOptimize(foundation::readFileFollowing(paths.autoQualifyFile, 1u << 20));
  }

  vesprin_testing::TempDir dir{"vesprin-app-bench"};
  const std::string installed = dir / "Applications/Vesprin Server.app";
  core::AppPaths paths;
  fakes::Events events;
  fakes::FakeScriptExecution scripts{events};
  Services services;
  fakes::FakeWorkspace workspace{events};
  fakes::FakeAlerts alerts{events};
  fakes::FakeSystemLog log{events};
  fakes::FakeUserDefaults defaults;
  fakes::FakeApplication application{events};
  std::unique_ptr<core::MenuController> controller;
  Reads onlineReads;
  Reads unpairedReads;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

constexpr int rounds = 200;

struct Comparison {
  std::vector<double> floor, refresh;  // mean nanoseconds per call, round by round
};

double best(const std::vector<double>& means) { return *std::min_element(means.begin(), means.end()); }

double medianRatio(const Comparison& c) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < c.floor.size(); ++i) ratios.push_back(c.refresh[i] / c.floor[i]);
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

double nanosPerCall(Clock::duration spent, int calls) {
  return std::chrono::duration<double, std::nano>(spent).count() / calls;
}

// The files unchanged: each round times a batch of calls as a whole.
Comparison compareUnchanged() {
  auto& f = fixture();
  f.writeStatus(online);
  f.controller->refresh();
  constexpr int batch = 100;
  Comparison c;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < batch; ++i) f.readFilesAlone(f.onlineReads);
    c.floor.push_back(nanosPerCall(Clock::now() - start, batch));
    start = Clock::now();
    for (int i = 0; i < batch; ++i) f.controller->refresh();
    c.refresh.push_back(nanosPerCall(Clock::now() - start, batch));
  }
  return c;
}

// Another status file before every call: only the calls are timed, not the writes.
Comparison compareChanging() {
  auto& f = fixture();
  constexpr int batch = 20;
  Comparison c;
  bool flip = false;
  for (int round = 0; round < rounds; ++round) {
    Clock::duration spent{};
    for (int i = 0; i < batch; ++i) {
      flip = !flip;
      f.writeStatus(flip ? unpaired : online);
      const auto start = Clock::now();
      f.readFilesAlone(flip ? f.unpairedReads : f.onlineReads);
      spent += Clock::now() - start;
    }
    c.floor.push_back(nanosPerCall(spent, batch));
    spent = {};
    for (int i = 0; i < batch; ++i) {
      flip = !flip;
      f.writeStatus(flip ? unpaired : online);
      const auto start = Clock::now();
      f.controller->refresh();
      spent += Clock::now() - start;
    }
    c.refresh.push_back(nanosPerCall(spent, batch));
  }
  f.writeStatus(online);
  return c;
}

void report(benchmark::State& state, Comparison (*compare)()) {
  Comparison c;
  for (auto _ : state) c = compare();
  state.counters["floor_ns"] = best(c.floor);
  state.counters["refresh_ns"] = best(c.refresh);
  state.counters["ratio"] = best(c.refresh) / best(c.floor);
  state.counters["ratio_median"] = medianRatio(c);
}

void BM_RefreshUnchanged(benchmark::State& state) { report(state, compareUnchanged); }
BENCHMARK(BM_RefreshUnchanged)->Name("refresh/unchanged")->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RefreshChanging(benchmark::State& state) { report(state, compareChanging); }
BENCHMARK(BM_RefreshChanging)->Name("refresh/changing")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
