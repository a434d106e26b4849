// Ed25519 signatures over update archives (libsodium), and the build's update key files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.h"

namespace macsim::updates {

inline constexpr std::size_t publicKeyBytes = 32;
inline constexpr std::size_t secretKeyBytes = 64;
inline constexpr std::size_t signatureBytes = 64;

// Standard base64 with padding, nothing else (no white space, no URL alphabet).
std::optional<std::string> decodeBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);

// The raw key of a base64 Ed25519 public key; absent unless it decodes to 32 bytes.
std::optional<std::string> decodePublicKey(std::string_view text);

// Success when `signature` (raw) is `publicKey`'s (raw) signature over the bytes of the file at
// `path`; failure saying why not (unreadable file, wrong signature).
foundation::Status verifyFileSignature(const std::string& path, std::string_view signature,
                                       std::string_view publicKey);

// The raw signature of the file's bytes with `secretKey` (raw, 64 bytes).
foundation::Result<std::string> signFile(const std::string& path, std::string_view secretKey);

struct UpdateKey {
  std::string secretKey;  // raw
  std::string publicKey;  // raw
};

// A key file: the base64 secret key and a line feed.
foundation::Result<UpdateKey> readUpdateKey(const std::string& path);

// Makes DIR (0700) with DIR/update.key (0600, only when missing: a build tree keeps its key)
// and DIR/update.pub (the base64 public key and a line feed, rewritten only when it differs).
foundation::Status ensureUpdateKey(const std::string& directory);

}  // namespace macsim::updates
