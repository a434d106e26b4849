// Property lists come from bundles that users own, the dialog's answers from its process and X
// authority files from the console user: decoding must survive any bytes.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <string_view>

#include "macsim/sandbox/launchd/approval.h"
#include "macsim/sandbox/launchd/grants.h"
#include "macsim/sandbox/launchd/log.h"
#include "macsim/sandbox/launchd/signature.h"
#include "macsim/sandbox/launchd/job_definition.h"
#include "macsim/sandbox/launchd/registrations.h"
#include "macsim/sandbox/launchd/xauthority.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto result = macsim::launchd::decodeJobPlist(text);
  if (result) {
    const auto line = macsim::launchd::programLine(*result, std::string("/Applications/A.app"));
    if (line && line->argv.empty()) __builtin_trap();
    if (result->label.empty()) __builtin_trap();
  }
  // The same bytes as a registrations file.
  if (auto store = macsim::launchd::RegistrationStore::fromJSON(text)) {
    if (!macsim::launchd::RegistrationStore::fromJSON(store->toJSON())) __builtin_trap();
  }
  // The same bytes as what a dialog wrote: every message taken leaves less behind.
  macsim::launchd::Secret buffer(4 * macsim::launchd::maxDialogLine);
  if (buffer.append(text)) {
    std::string name;
    macsim::launchd::Secret password(macsim::launchd::maxDialogLine);
    while (true) {
      const std::size_t before = buffer.size();
      const auto message = macsim::launchd::takeDialogMessage(buffer, name, password);
      if (message != macsim::launchd::DialogMessage::Credentials && message != macsim::launchd::DialogMessage::Cancel)
        break;
      if (buffer.size() >= before) __builtin_trap();
      if (message == macsim::launchd::DialogMessage::Credentials &&
          (name.find('\n') != std::string::npos || password.view().find('\n') != std::string_view::npos))
        __builtin_trap();
    }
  }
  (void)macsim::launchd::validDisplay(text);
  // As the console user's X authority file: what is handed on is whole records of that display.
  const std::string records = macsim::launchd::authorityFor(text, "5");
  if (records.size() > text.size() || macsim::launchd::authorityFor(records, "5") != records) __builtin_trap();
  if (const auto number = macsim::launchd::displayNumber(text))
    if (number->empty() || number->find_first_not_of("0123456789") != std::string::npos) __builtin_trap();
  // As a Full Disk Access file, codesign's display output, and a text for the log.
  if (auto list = macsim::launchd::GrantList::fromJSON(text)) {
    const auto back = macsim::launchd::GrantList::fromJSON(list->toJSON());
    if (!back || back->entries() != list->entries()) __builtin_trap();
  }
  if (const auto identity = macsim::launchd::parseDisplayedIdentity(text)) {
    const auto requirement = macsim::launchd::launchRequirement(*identity);
    if (std::count(requirement.begin(), requirement.end(), '"') != 4) __builtin_trap();
  }
  const auto line = macsim::launchd::escapeForLog(text);
  for (const char c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) __builtin_trap();
  return 0;
}
