// Hashes and Ed25519 signatures over bytes, in the hex spelling the code signatures use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace macsim::codesign {

// Whether the crypto library could be set up; every other call here fails without it.
bool cryptoReady();

std::string toHex(const unsigned char* data, std::size_t size);
// The `size` bytes spelt by `hex`; absent unless it is exactly 2 * size hex digits.
std::optional<std::string> fromHex(std::string_view hex, std::size_t size);
// Exactly `length` characters, each a lower-case hex digit.
bool isLowerHex(std::string_view text, std::size_t length);

std::string sha256Hex(std::string_view bytes);
// SHA-256 of the first `size` bytes of `fd` (all of it when absent), read at offsets so the
// descriptor's position stays; absent when it cannot be read or is shorter than `size`.
std::optional<std::string> hashFile(int fd, std::optional<std::uint64_t> size = std::nullopt);

// The detached signature (hex) of `bytes` with the secret key `secretKeyHex`; absent when the
// key is unusable.
std::optional<std::string> signDetached(std::string_view bytes, std::string_view secretKeyHex);
bool verifyDetached(std::string_view bytes, std::string_view signatureHex, std::string_view publicKeyHex);

// Lengths of what the signatures are made of, in bytes.
std::size_t publicKeyBytes();
std::size_t secretKeyBytes();
std::size_t signatureBytes();

}  // namespace macsim::codesign
