// Arbitrary dscl replies through the record check and removal. The first byte picks the record
// kind and the exit statuses; the rest, split at the first NUL, is the number read's and the
// name read's output. The result must be a known code, and only a passed check may delete.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "helper/session_removal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto split = rest.find('\0');
  const std::string numberOutput(rest.substr(0, split));
  const std::string nameOutput(split == std::string_view::npos ? std::string_view{} : rest.substr(split + 1));
  const std::string record = (control & 1) ? "/Users/_vesprin_s20250" : "/Groups/_vesprin_s20250";
  const int statuses[] = {0, 0, 56, -1};

  bool deleted = false;
  bool checkPassed = false;
  const auto dscl = [&](const std::vector<std::string>& arguments) -> foundation::ProcessResult {
    if (arguments.at(1) == "-delete") {
      deleted = true;
      return {(control & 8) ? 40 : 0, "", (control & 16) ? "DS Error: -14120\n" : ""};
    }
    if (arguments.at(3) == "RealName") return {statuses[(control >> 5) & 3], nameOutput, ""};
    return {statuses[(control >> 1) & 3], numberOutput, ""};
  };
  const auto check = helper::sessionRecordCheck(record, dscl);
  checkPassed = !check.has_value();
  deleted = false;
  const auto removal = helper::removeRecord(record, dscl);

  static const std::set<std::string> codes{"invalid_record", "id_mismatch", "not_a_session_user",
                                           "full_disk_access_required", "delete_failed"};
  if (removal && !codes.contains(*removal)) std::abort();
  if (deleted != checkPassed) std::abort();
  return 0;
}
