// Stands in for dscl in the helper's tests, started through a link or copy at PATH. Appends its
// arguments, joined by single spaces, as one line to PATH.log, then answers from PATH.replies:
//   {"replies":[{"arguments":"…","output":"…","error":"…","status":N},…],"queueOnDelete":"DIR"}
// A call no reply matches gets the directory service's record-not-found error. With
// "queueOnDelete", every -delete call first puts a new request for /Groups/_vesprin_s5000 into
// DIR, named after the number of calls so far, so that only a later pass can find it.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "foundation/json.h"

namespace {

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int callsSoFar(const std::string& log) {
  std::ifstream in(log);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  std::string joined;
  for (int i = 1; i < argc; ++i) joined += (i > 1 ? " " : "") + std::string(argv[i]);
  std::ofstream(self + ".log", std::ios::app) << joined << "\n";

  const auto table = foundation::parseObject(contentOf(self + ".replies"));
  if (!table) {
    std::cerr << "fake dscl: no reply table at " << self << ".replies\n";
    return 70;
  }
  if (const auto queue = foundation::stringMember(*table, "queueOnDelete");
      queue && argc > 2 && std::string(argv[2]) == "-delete") {
    const int n = callsSoFar(self + ".log");
    char id[40];
    std::snprintf(id, sizeof id, "%036d", n);
    std::ofstream(*queue + "/req-" + std::to_string(n) + ".json")
        << R"({"id":")" << id << R"(","op":"delete","record":"/Groups/_vesprin_s5000"})";
  }
  const auto replies = table->find("replies");
  if (replies != table->end() && replies->is_array()) {
    for (const auto& reply : *replies) {
      if (foundation::stringMember(reply, "arguments") != joined) continue;
      std::cout << foundation::stringMember(reply, "output").value_or("") << std::flush;
      std::cerr << foundation::stringMember(reply, "error").value_or("") << std::flush;
      const auto status = reply.find("status");
      return status != reply.end() && status->is_number_integer() ? status->get<int>() : 0;
    }
  }
  std::cerr << "DS Error: -14136 (eDSRecordNotFound)\n";
  return 56;
}
