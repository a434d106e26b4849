// macsim-exec-record DIR [--ours PATH]... [--check]: the programs run in the simulated Mac at
// DIR, from the record its preload keeps. Prints every run as a JSON line, or with --ours only
// the runs of that program tree; with --check, prints the runs of a program macOS does not have
// at that path and fails when there is one, or when the tree ran nothing at all.
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "macsim/sandbox/exec_record.h"

int main(int argc, char** argv) {
  const char* usage = "usage: macsim-exec-record DIR [--ours PATH]... [--check]\n";
  if (argc < 2) {
    std::fputs(usage, stderr);
    return 2;
  }
  std::vector<std::string> ours;
  bool check = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--check") {
      check = true;
    } else if (arg == "--ours" && i + 1 < argc && argv[i + 1][0] == '/') {
      ours.emplace_back(argv[++i]);
    } else {
      std::fputs(usage, stderr);
      return 2;
    }
  }
  if (check && ours.empty()) {
    std::fputs(usage, stderr);
    return 2;
  }
  auto records = macsim::readExecRecord(argv[1]);
  if (!records) {
    std::fprintf(stderr, "macsim-exec-record: %s\n", records.error().c_str());
    return 1;
  }
  if (check) {
    if (macsim::runsOf(*records, ours).empty()) {
      std::fputs("macsim-exec-record: the record holds no run of the programs named\n", stderr);
      return 1;
    }
    const auto foreign = macsim::foreignPrograms(*records, ours);
    for (const auto& line : foreign) std::printf("not on macOS: %s\n", line.c_str());
    return foreign.empty() ? 0 : 1;
  }
  std::vector<const macsim::ExecRecord*> shown;
  if (ours.empty()) {
    for (const auto& r : *records) shown.push_back(&r);
  } else {
    shown = macsim::runsOf(*records, ours);
  }
  for (const auto* r : shown)
    std::fputs(macsim::execRecordJson(*r).dump(-1, ' ', false, foundation::Json::error_handler_t::replace).append("\n").c_str(),
               stdout);
  return 0;
}
