// Who signed a piece of code, as a seal and a code directory record it.
#pragma once

#include <optional>
#include <string>

#include "foundation/json.h"

namespace macsim::codesign {

// What requirements are judged against.
struct CodeIdentity {
  std::string identifier;
  std::string team;       // empty: signed without a team
  std::string publicKey;  // hex; empty: an ad-hoc signature
  bool operator==(const CodeIdentity&) const = default;
};

// {"identifier", "publicKey", "team"} and back; absent when a member is missing, the
// identifier is empty, or the key is no public key in lower-case hex.
foundation::Json identityJson(const CodeIdentity& identity);
std::optional<CodeIdentity> identityFrom(const foundation::Json& object);

}  // namespace macsim::codesign
