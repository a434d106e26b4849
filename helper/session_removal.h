// Checked removal of session users and groups through dscl on the local node.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/process.h"

namespace helper {

// Error codes of a removal; the only values a result file's "error" ever holds.
inline constexpr const char* invalidRecord = "invalid_record";
inline constexpr const char* idMismatch = "id_mismatch";
inline constexpr const char* notASessionUser = "not_a_session_user";
inline constexpr const char* fullDiskAccessRequired = "full_disk_access_required";
inline constexpr const char* deleteFailed = "delete_failed";
// Reported by sessionRecordCheck for a record whose number cannot be read; never written.
inline constexpr const char* notFound = "not_found";

// Runs dscl with `arguments` (the program itself is fixed by whoever builds the runner).
using DirectoryRunner =
    std::function<foundation::ProcessResult(const std::vector<std::string>& arguments)>;

// Runs the dscl at `dscl` with `arguments`, the daemon environment and the two output streams
// captured apart; status -1 and "spawn_failed" as error when it cannot be started.
foundation::ProcessResult run(const std::string& dscl, const std::vector<std::string>& arguments);

// Whether `record` is a session account that may be deleted: absent when it may, otherwise
// invalidRecord, notFound, idMismatch, notASessionUser, or deleteFailed when dscl could not be
// run at all (a missing record must not be confused with a directory service we cannot ask).
std::optional<std::string> sessionRecordCheck(const std::string& record,
                                              const DirectoryRunner& dscl);

// Checks and deletes `record`: absent on success (including a record that does not exist),
// otherwise the error code for the result file.
std::optional<std::string> removeRecord(const std::string& record, const DirectoryRunner& dscl);

}  // namespace helper
