// The helper's cost per request with a full queue, against the floor of the same run: the
// three dscl runs a session user's removal needs (number, full name, deletion), made with the
// same fake dscl and the same runner, and nothing else.
//
//   helper_bench --dscl PATH [--requests 1000] [--rounds 5] [--root /tmp]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "helper/helper.h"
#include "helper/session_removal.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Wall time, and processor time of this process and its children: the latter leaves out time
// spent waiting for a processor, so it stays close to the work done on a busy machine.
struct Cost {
  double wall = 0;
  double cpu = 0;
};

double cpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage {};
    ::getrusage(who, &usage);
    total += usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
             (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

template <typename Work>
Cost measure(Work work) {
  const double cpuStart = cpuSeconds();
  const auto start = Clock::now();
  work();
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  return {elapsed.count(), cpuSeconds() - cpuStart};
}

std::string recordFor(int i) { return "/Users/_vesprin_s" + std::to_string(100000 + i); }

std::string idFor(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-0000-0000-%012d", i);
  return id;
}

// Where the temporary roots go (--root): the queue's file system decides much of the helper's
// own cost.
std::string scratch = "/tmp";

struct Root {
  std::string path;
  Root() {
    std::string pattern = scratch + "/helper-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "cannot create a directory in %s\n", scratch.c_str());
      std::exit(1);
    }
    path = pattern;
    fs::create_directory(path + "/app");
    ::mkdir((path + "/queue").c_str(), 0700);
    ::chmod((path + "/queue").c_str(), 0700);
    std::ofstream(path + "/probe") << "probe";
  }
  ~Root() { fs::remove_all(path); }
};

// With `withoutDscl` the removal is replaced by one that succeeds at once, leaving only the
// helper's own work: listing, trust checks, reading, decoding, result files, unlinking.
Cost helperCost(const std::string& dscl, int requests, bool withoutDscl = false) {
  Root root;
  for (int i = 0; i < requests; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "req-%06d.json", i);
    std::ofstream(root.path + "/queue/" + name)
        << R"({"id":")" << idFor(i) << R"(","op":"delete","record":")" << recordFor(i) << R"("})";
  }
  helper::Context context;
  context.appDirectory = root.path + "/app";
  context.statusFile = context.appDirectory + "/helper-status.json";
  context.queueDirectory = root.path + "/queue";
  context.protectedProbe = root.path + "/probe";
  context.dscl = dscl;
  context.clock = foundation::systemClock();
  if (withoutDscl) context.removal = [](const std::string&) { return std::optional<std::string>(); };

  const Cost cost = measure([&] { helper::runHelper(context); });

  // A benchmark of a helper that skipped the work would measure nothing.
  int ok = 0;
  for (const auto& entry : fs::directory_iterator(context.queueDirectory)) {
    std::ifstream in(entry.path());
    std::string line;
    std::getline(in, line);
    ok += entry.path().filename().string().starts_with("res-") && line == R"({"ok":true})";
  }
  if (ok != requests) {
    std::fprintf(stderr, "expected %d successful results, found %d\n", requests, ok);
    std::exit(1);
  }
  return cost;
}

Cost floorCost(const std::string& dscl, int requests) {
  return measure([&] {
    for (int i = 0; i < requests; ++i) {
      const std::string record = recordFor(i);
      const int statuses = helper::run(dscl, {".", "-read", record, "UniqueID"}).status +
                           helper::run(dscl, {".", "-read", record, "RealName"}).status +
                           helper::run(dscl, {".", "-delete", record}).status;
      if (statuses != 0) {
        std::fprintf(stderr, "fake dscl failed\n");
        std::exit(1);
      }
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string dscl;
  int requests = 1000;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--dscl") dscl = argv[i + 1];
    else if (option == "--requests") requests = std::atoi(argv[i + 1]);
    else if (option == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (option == "--root") scratch = argv[i + 1];
  }
  if (dscl.empty() || requests <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: helper_bench --dscl PATH [--requests N] [--rounds N] [--root DIR]\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::printf("skipped: the queue trusts only root-owned requests, run as root\n");
    return 0;
  }

  // Other work on the machine only ever adds time, so each side's best round is its cost.
  Cost helperBest{1e9, 1e9}, floorBest{1e9, 1e9}, ownBest{1e9, 1e9};
  const auto keepBest = [](Cost& best, const Cost& c) {
    best.wall = std::min(best.wall, c.wall);
    best.cpu = std::min(best.cpu, c.cpu);
  };
  const auto us = [&](double seconds) { return seconds / requests * 1e6; };
  for (int round = 0; round < rounds; ++round) {
    // Alternate the order so neither side always runs on a warmer machine.
    Cost helperRound, floorRound;
    if (round % 2 == 0) {
      helperRound = helperCost(dscl, requests);
      floorRound = floorCost(dscl, requests);
    } else {
      floorRound = floorCost(dscl, requests);
      helperRound = helperCost(dscl, requests);
    }
    const Cost ownRound = helperCost(dscl, requests, true);
    keepBest(helperBest, helperRound);
    keepBest(floorBest, floorRound);
    keepBest(ownBest, ownRound);
    std::printf("round %d (us/request, wall/cpu): helper %.1f/%.1f, dscl floor %.1f/%.1f, helper's own work %.1f/%.1f\n",
                round + 1, us(helperRound.wall), us(helperRound.cpu), us(floorRound.wall), us(floorRound.cpu),
                us(ownRound.wall), us(ownRound.cpu));
  }
  std::printf("%d requests queued, best of %d rounds (us/request, wall/cpu): helper %.1f/%.1f, dscl floor %.1f/%.1f\n",
              requests, rounds, us(helperBest.wall), us(helperBest.cpu), us(floorBest.wall), us(floorBest.cpu));
  std::printf("helper over the floor: %+.2f %% wall, %+.2f %% cpu (goal: at most +5 %%); "
              "its own work alone: %.2f %% of the floor (wall)\n",
              (helperBest.wall / floorBest.wall - 1) * 100, (helperBest.cpu / floorBest.cpu - 1) * 100,
              ownBest.wall / floorBest.wall * 100);
  return 0;
}
