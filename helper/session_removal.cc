#include "helper/session_removal.h"

#include <re2/re2.h>

#include "foundation/text.h"

namespace helper {

foundation::ProcessResult run(const std::string& dscl, const std::vector<std::string>& arguments) {
  return foundation::runProcess(dscl, arguments, foundation::daemonEnvironment(),
                                foundation::OutputCapture::Separate);
}

std::optional<std::string> sessionRecordCheck(const std::string& record,
                                              const DirectoryRunner& dscl) {
  static const RE2 sessionRecord(R"(/(Users|Groups)/_vesprin_s([0-9]{4,10}))");
  std::string kind;
  std::string number;
  if (!RE2::FullMatch(record, sessionRecord, &kind, &number)) return invalidRecord;
  const bool user = kind == "Users";

  const auto numberRead = dscl({".", "-read", record, user ? "UniqueID" : "PrimaryGroupID"});
  if (numberRead.status == -1) return deleteFailed;
  if (numberRead.status != 0) return notFound;
  // dscl prints the attribute label before the value; the number is the last word. Compared
  // as text, so 01234 never equals 1234.
  const auto words = foundation::splitWhitespace(numberRead.output);
  if (words.empty() || words.back() != number) return idMismatch;
  if (!user) return std::nullopt;

  const auto nameRead = dscl({".", "-read", record, "RealName"});
  if (nameRead.output.find("Vesprin session") == std::string::npos) return notASessionUser;
  return std::nullopt;
}

std::optional<std::string> removeRecord(const std::string& record, const DirectoryRunner& dscl) {
  const auto check = sessionRecordCheck(record, dscl);
  if (check == notFound) return std::nullopt;
  if (check) return check;
  const auto deletion = dscl({".", "-delete", record});
  if (deletion.status == 0) return std::nullopt;
  // -14120 is the directory service's permission error: the helper lacks Full Disk Access.
  if (deletion.error.find("-14120") != std::string::npos) return fullDiskAccessRequired;
  return deleteFailed;
}

}  // namespace helper
