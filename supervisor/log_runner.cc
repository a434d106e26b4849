#include "supervisor/log_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "foundation/file_io.h"
#include "foundation/json.h"
#include "foundation/process.h"

namespace supervisor {

std::optional<std::string> logLine(const std::string& event, const Fields& fields) {
  foundation::Json object = foundation::Json::object();
  for (const auto& [name, value] : fields) object[name] = value;
  object["event"] = event;
  object["source"] = "launcher";
  return foundation::jsonLine(object);
}

void log(const std::string& event, const Fields& fields) {
  const auto line = logLine(event, fields);
  if (!line) return;
  // One write, so a line never interleaves with anything else appending to the log.
  (void)!::write(STDOUT_FILENO, line->data(), line->size());
}

void writeOutput(std::string_view text) { foundation::writeAll(STDOUT_FILENO, text); }

RunResult run(const std::string& program, const std::vector<std::string>& arguments) {
  auto result = foundation::runProcess(program, arguments, foundation::daemonEnvironment(),
                                       foundation::OutputCapture::Combined);
  return {result.status, std::move(result.output)};
}

void ensureDirectory(const std::string& path, mode_t mode) {
  (void)foundation::ensureDirectory(path, mode, foundation::Ownership{0, 0});
}

void removeTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace supervisor
