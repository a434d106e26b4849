// The signing keys of the simulated Mac: a build's key files, and the trusted anchors.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/result.h"

namespace macsim::codesign {

// Key files: the secret key and the public key, each as hex and a line feed.
struct KeyPair {
  std::string publicKey;  // hex
  std::string secretKey;  // hex
};
std::optional<KeyPair> generateKeyPair();
std::optional<KeyPair> readSecretKeyFile(const std::string& path);
// Creates DIR/signing.key (mode 0600) unless it exists, and writes DIR/signing.pub from it.
foundation::Status ensureKeyFiles(const std::string& directory);

// Hex public keys of the *.pub files in `directory`.
std::vector<std::string> readAnchors(const std::string& directory);

}  // namespace macsim::codesign
