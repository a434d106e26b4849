// Every parser of the tools that reads text another party controls: the script from the
// application, the requirement from the supervisor, a bundle's manifest, a file's signature trailer, passwd and group
// lines, and the root service's reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/json.h"
#include "macsim/accounts/user_database.h"
#include "macsim/tools/authorization/runner.h"
#include "macsim/tools/authorization/statement.h"
#include "macsim/tools/codesign/commands.h"
#include "macsim/tools/directory_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  macsim::authorization::ScriptError error;
  if (const auto statement = macsim::authorization::parseStatement(text, error)) {
    // Whatever parses must survive the trip into a request.
    (void)foundation::jsonLine(macsim::authorization::request(*statement));
  } else if (error.number != macsim::authorization::syntaxErrorNumber || error.message.empty()) {
    __builtin_trap();
  }
  if (const auto reply = foundation::parseObject(text)) (void)macsim::authorization::errorForReply(*reply);
  (void)macsim::authorization::osascriptReport(text, error);
  if (const auto requirement = macsim::codesign::parseRequirement(text))
    (void)macsim::codesign::satisfies(*requirement, {"id", "TEAMID0001", ""}, {});
  if (const auto manifest = macsim::codesign::parseManifest(text)) {
    (void)macsim::codesign::nestedBundles(*manifest);
    (void)macsim::codesign::nestedExecutables(*manifest, "main");
    (void)macsim::codesign::manifestBytes(*manifest);
  }
  // A file's trailer: its footer, then the code directory and signature before it.
  if (size >= macsim::codesign::footerSize) {
    const auto footer = text.substr(size - macsim::codesign::footerSize);
    if (macsim::codesign::trailerLength(footer))
      (void)macsim::codesign::parseTrailer(text.substr(0, size - macsim::codesign::footerSize), size);
  }
  (void)macsim::codesign::parseTrailer(text, size + macsim::codesign::footerSize);
  (void)macsim::parsePasswd(text);
  (void)macsim::parseGroup(text);
  (void)macsim::replaceLine(text, "alex", std::string("alex:*:501:20::/Users/alex:/bin/bash"));
  (void)macsim::parseRecordPath(text);
  return 0;
}
