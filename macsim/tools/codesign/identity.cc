#include "macsim/tools/codesign/identity.h"

#include "macsim/tools/codesign/hashing.h"

namespace macsim::codesign {

foundation::Json identityJson(const CodeIdentity& identity) {
  return {{"identifier", identity.identifier},
          {"publicKey", identity.publicKey},
          {"team", identity.team}};
}

std::optional<CodeIdentity> identityFrom(const foundation::Json& object) {
  const auto identifier = foundation::stringMember(object, "identifier");
  const auto team = foundation::stringMember(object, "team");
  const auto key = foundation::stringMember(object, "publicKey");
  if (!identifier || identifier->empty() || !team || !key) return std::nullopt;
  if (!key->empty() && !isLowerHex(*key, publicKeyBytes() * 2)) return std::nullopt;
  return CodeIdentity{*identifier, *team, *key};
}

}  // namespace macsim::codesign
