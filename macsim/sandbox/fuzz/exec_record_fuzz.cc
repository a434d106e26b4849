// A record file of programs run (written by anyone inside a simulated Mac, read by root on the
// host) through the parser and the tree check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "macsim/sandbox/exec_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  auto record = macsim::parseExecRecord(content, 0);
  if (!record) return 0;
  if (record->path.empty() || record->ancestors.size() > 64) std::abort();
  std::vector<macsim::ExecRecord> records{*record, *record};
  (void)macsim::foreignPrograms(records, {"/Applications/A.app/", "/usr/local/bin/a"});
  (void)macsim::execRecordJson(*record).dump(-1, ' ', false, foundation::Json::error_handler_t::replace);
  return 0;
}
