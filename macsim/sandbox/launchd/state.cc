#include "macsim/sandbox/launchd/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "foundation/file_io.h"
#include "foundation/json.h"
#include "foundation/text.h"

namespace macsim::launchd {

namespace {

constexpr std::size_t maxStateFile = 1u << 20;

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

void ServiceState::load() {
  const foundation::TrustRules rules{maxStateFile, ::geteuid(), true};
  if (present(paths_.registrationsFile())) {
    const auto text = foundation::readTrustedFile(paths_.registrationsFile(), rules);
    auto store = text ? RegistrationStore::fromJSON(*text) : std::nullopt;
    if (store) {
      registrations = std::move(*store);
    } else {
      // Keep the unreadable file for a look, and start over rather than refuse to run.
      const std::string aside = paths_.registrationsFile() + ".unreadable";
      ::rename(paths_.registrationsFile().c_str(), aside.c_str());
      log_("registrations unreadable, moved to " + aside);
    }
  }
  if (present(paths_.grantsFile())) {
    const auto text = foundation::readTrustedFile(paths_.grantsFile(), rules);
    auto list = text ? GrantList::fromJSON(*text) : std::nullopt;
    if (list) grants = std::move(*list);
    else log_("Full Disk Access grants unreadable; none are in force");
  }
  if (present(paths_.backgroundItemsFile())) {
    const auto text = foundation::readTrustedFile(paths_.backgroundItemsFile(), rules);
    const auto object = text ? foundation::parseObject(*text) : std::nullopt;
    const auto list = object ? object->find("switchedOff") : foundation::Json::const_iterator{};
    if (object && list != object->end() && list->is_array()) {
      for (const auto& path : *list)
        if (path.is_string()) switchedOff.push_back(path.get<std::string>());
    } else {
      log_("background items unreadable; all are allowed");
    }
  }
  log_("loaded " + std::to_string(registrations.all().size()) + " registrations and " +
       std::to_string(grants.granted().size()) + " Full Disk Access grants");
}

foundation::Status ServiceState::saveRegistrations() const {
  if (!foundation::writeAtomically(registrations.toJSON(), paths_.registrationsFile(), 0600))
    return foundation::fail("cannot write " + paths_.registrationsFile());
  return {};
}

foundation::Status ServiceState::saveGrants() const {
  if (!foundation::writeAtomically(grants.toJSON(), paths_.grantsFile(), 0600))
    return foundation::fail("cannot write " + paths_.grantsFile());
  return {};
}

foundation::Status ServiceState::saveSwitchedOff() const {
  const auto text = foundation::jsonLine(foundation::Json{{"switchedOff", switchedOff}});
  if (!text || !foundation::writeAtomically(*text, paths_.backgroundItemsFile(), 0600))
    return foundation::fail("cannot write " + paths_.backgroundItemsFile());
  return {};
}

std::string ServiceState::policy() const {
  const auto text = foundation::readTrustedFile(paths_.policyFile(), {4096, ::geteuid(), true});
  if (!text) {
    struct stat st {};
    // No policy at all: an administrator is asked, as on a real Mac.
    return ::lstat(paths_.policyFile().c_str(), &st) != 0 && errno == ENOENT ? "dialog" : "cancel";
  }
  const auto word = std::string(foundation::trimWhitespace(*text));
  if (word == "allow" || word == "wrong-password" || word == "dialog") return word;
  return "cancel";
}

foundation::Status ServiceState::setPolicy(const std::string& word) const {
  if (!foundation::writeAtomically(word + "\n", paths_.policyFile(), 0600))
    return foundation::fail("cannot write " + paths_.policyFile());
  return {};
}

}  // namespace macsim::launchd
