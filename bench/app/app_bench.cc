// One refresh() of the menu controller (reading the status files, building the status item
// and the menu) against reading the same files alone, in one run. The registration is a fake
// that answers at once, so what is compared is the files and what refresh makes of them.
//   refresh/unchanged: the files stay as they are (the common case: every 15 seconds, nothing new)
//   refresh/changing:  every run finds other files, so the status item and the menu are redrawn
#include <sys/stat.h>

#include <QApplication>

#include <benchmark/benchmark.h>

#include <chrono>

#include "foundation/file_io.h"
#include "foundation/testing/testing.h"
#include "menubar-app/core/menu_controller.h"
#include "menubar-app/platform/fakes/fakes.h"

namespace {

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
};

const char* const online =
    R"({"paired":true,"state":"online","paused":false,"version":"1.4.0","ownerControls":{"gui":true,"screen":false},)"
    R"("qualification":{"qualified":false,"reason":"config_exposed"},"fullDiskAccess":true,"updatedAt":"2025-06-01T12:00:00Z"})";
const char* const unpaired =
    R"({"paired":false,"state":"unpaired","paused":false,"version":"1.4.0","fullDiskAccess":false,"updatedAt":"2025-06-01T12:00:05Z"})";

struct Fixture {
  Fixture() {
    ::mkdir((dir / "Applications").c_str(), 0755);
    ::mkdir(installed.c_str(), 0755);
    QImage icon(36, 36, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::black);
    icon.setDevicePixelRatio(2);
    core::Ports ports{&scripts, &services, &workspace, &alerts, &log, &defaults, &application};
    controller = std::make_unique<core::MenuController>(
        core::pathsUnder(dir.path(), installed),
        core::Process{installed, {installed + "/Contents/MacOS/Vesprin Server"}, ::getuid()}, ports, icon);
    paths = core::pathsUnder(dir.path(), installed);
    vesprin_testing::writeFile(paths.statusFile, online);
    vesprin_testing::writeFile(paths.autoQualifyFile, R"({"checkedAt":"2025-06-01T12:00:00Z","ok":false})");
    controller->start();
    countReads();
  }

  // How many times one refresh tests the paused flag and whether it reads the check's result:
  // the floor makes the same reads.
  void countReads() {
    struct Counting : core::StatusSources {
      explicit Counting(const core::AppPaths& paths) : paths(paths) {}
      bool paused() override { return ++pausedReads, core::isPaused(paths); }
      platform::RegistrationState supervisorState() override { return platform::RegistrationState::enabled; }
      bool lastAutoCheckFailed() override { return ++autoReads, core::lastAutoCheckFailed(paths); }
      const core::AppPaths& paths;
      int pausedReads = 0, autoReads = 0;
    } counting(paths);
    const auto values = core::deriveValues(core::readStatus(paths));
    (void)core::statusItemAppearance(values, true, counting);
    (void)core::menuItems(values, false, counting);
    pausedReads = counting.pausedReads;
    autoReads = counting.autoReads;
  }

  // The same files read, nothing made of them.
  void readFilesAlone() const {
    benchmark::DoNotOptimize(foundation::readFileFollowing(paths.statusFile, 1u << 20));
    for (int i = 0; i < pausedReads; ++i) {
      struct stat st;
      benchmark::DoNotOptimize(::stat(paths.pausedFile.c_str(), &st));
    }
    for (int i = 0; i < autoReads; ++i)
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
  fakes::MemoryUserDefaults defaults;
  fakes::FakeApplication application{events};
  std::unique_ptr<core::MenuController> controller;
  int pausedReads = 0;
  int autoReads = 0;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// The floors, measured once in this run: the reads alone, as they come in a run of unchanged
// files and as they come right after the files were rewritten (the caches as a changing
// refresh finds them).
double floorNanos(bool changing) {
  const auto measure = [](bool afterWrites) {
    auto& f = fixture();
    const int runs = afterWrites ? 5000 : 50000;
    std::chrono::steady_clock::duration spent{};
    bool flip = false;
    for (int i = 0; i < runs + 1000; ++i) {
      if (afterWrites) vesprin_testing::writeFile(f.paths.statusFile, (flip = !flip) ? unpaired : online);
      const auto start = std::chrono::steady_clock::now();
      f.readFilesAlone();
      if (i >= 1000) spent += std::chrono::steady_clock::now() - start;
    }
    vesprin_testing::writeFile(f.paths.statusFile, online);
    return std::chrono::duration<double, std::nano>(spent).count() / runs;
  };
  static const double unchanged = measure(false);
  static const double rewritten = measure(true);
  return changing ? rewritten : unchanged;
}

void BM_ReadFilesAlone(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) f.readFilesAlone();
  state.counters["floor_ns"] = floorNanos(false);
  state.counters["floor_after_writes_ns"] = floorNanos(true);
}
BENCHMARK(BM_ReadFilesAlone);

// Times each refresh itself (a changing run writes the next files untimed in between) and
// reports its mean against the floor as "ratio".
void refreshes(benchmark::State& state, bool changing) {
  auto& f = fixture();
  vesprin_testing::writeFile(f.paths.statusFile, online);
  f.controller->refresh();
  bool flip = false;
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    if (changing) {
      state.PauseTiming();
      vesprin_testing::writeFile(f.paths.statusFile, (flip = !flip) ? unpaired : online);
      state.ResumeTiming();
    }
    const auto start = std::chrono::steady_clock::now();
    f.controller->refresh();
    spent += std::chrono::steady_clock::now() - start;
  }
  const double mean = std::chrono::duration<double, std::nano>(spent).count() / static_cast<double>(state.iterations());
  state.counters["refresh_ns"] = mean;
  state.counters["floor_ns"] = floorNanos(changing);
  state.counters["ratio"] = mean / floorNanos(changing);
}

void BM_RefreshUnchanged(benchmark::State& state) { refreshes(state, false); }
BENCHMARK(BM_RefreshUnchanged)->Name("refresh/unchanged");

void BM_RefreshChanging(benchmark::State& state) { refreshes(state, true); }
BENCHMARK(BM_RefreshChanging)->Name("refresh/changing");

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
