#include "macsim/tools/codesign/hashing.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace macsim::codesign {

bool cryptoReady() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string toHex(const unsigned char* data, std::size_t size) {
  std::string hex(size * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), data, size);
  hex.pop_back();
  return hex;
}

std::optional<std::string> fromHex(std::string_view hex, std::size_t size) {
  if (hex.size() != size * 2) return std::nullopt;
  std::string bytes(size, '\0');
  std::size_t length = 0;
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()), size, hex.data(), hex.size(),
                     nullptr, &length, nullptr) != 0 ||
      length != size)
    return std::nullopt;
  return bytes;
}

bool isLowerHex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return toHex(digest, sizeof digest);
}

std::optional<std::string> hashFile(int fd, std::optional<std::uint64_t> size) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  unsigned char buffer[65536];
  std::uint64_t offset = 0;
  while (!size || offset < *size) {
    std::size_t want = sizeof buffer;
    if (size) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *size - offset));
    const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) {
      if (size) return std::nullopt;
      break;
    }
    crypto_hash_sha256_update(&state, buffer, static_cast<unsigned long long>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return toHex(digest, sizeof digest);
}

std::optional<std::string> signDetached(std::string_view bytes, std::string_view secretKeyHex) {
  const auto secret = fromHex(secretKeyHex, crypto_sign_SECRETKEYBYTES);
  if (!cryptoReady() || !secret) return std::nullopt;
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), reinterpret_cast<const unsigned char*>(secret->data()));
  return toHex(signature, sizeof signature);
}

bool verifyDetached(std::string_view bytes, std::string_view signatureHex,
                    std::string_view publicKeyHex) {
  const auto signature = fromHex(signatureHex, crypto_sign_BYTES);
  const auto key = fromHex(publicKeyHex, crypto_sign_PUBLICKEYBYTES);
  return cryptoReady() && signature && key &&
         crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     bytes.size(),
                                     reinterpret_cast<const unsigned char*>(key->data())) == 0;
}

std::size_t publicKeyBytes() { return crypto_sign_PUBLICKEYBYTES; }
std::size_t secretKeyBytes() { return crypto_sign_SECRETKEYBYTES; }
std::size_t signatureBytes() { return crypto_sign_BYTES; }

}  // namespace macsim::codesign
