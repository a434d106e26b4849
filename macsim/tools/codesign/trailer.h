// A single executable carries its own signature at its end, as a Mach-O does, so the signature
// travels with the file (ditto and cp keep it; a file swapped in without it is unsigned). The
// ELF loader ignores the trailing bytes. The trailer is:
//   code directory: compact JSON with sorted keys and a line feed
//                   {"codeSize":N,"identifier":ID,"publicKey":HEX or "","sha256":HEX,"team":T}
//   signature:      128 hex digits (ed25519 over the code directory line) or "adhoc", line feed
//   footer:         "macsim-code-signature " + the length of the two parts above in 9 decimal
//                   digits + a line feed (32 bytes)
// where sha256 is the digest of the file's first codeSize bytes and codeSize + the trailer's
// length is the file's size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "macsim/tools/codesign/identity.h"

namespace macsim::codesign {

// What stands for the signature of code signed without a key.
inline constexpr const char* adhocSignature = "adhoc";

// The code directory of a single executable's own signature.
struct CodeDirectory {
  CodeIdentity identity;
  std::uint64_t codeSize = 0;
  std::string sha256;  // of the first codeSize bytes
};

constexpr std::size_t footerSize = 32;
constexpr std::size_t maxTrailerSize = 64 * 1024;

// The trailer that signs code: the code directory, the signature (hex, or empty for ad hoc)
// and the footer.
std::string signatureTrailer(const CodeDirectory& directory, const std::string& signatureHex);

// The length of the trailer that a file's last footerSize bytes announce; absent when they are
// no footer (the file carries no signature).
std::optional<std::size_t> trailerLength(std::string_view footer);

struct EmbeddedSignature {
  CodeDirectory directory;
  std::string directoryBytes;  // exactly what the signature covers
  std::string signatureHex;    // empty: ad hoc
};

// Parses a trailer (code directory and signature, without the footer) of a file of
// `fileSize` bytes. Absent when it is malformed or its code size does not fit the file.
std::optional<EmbeddedSignature> parseTrailer(std::string_view trailer, std::uint64_t fileSize);

// The code directory line of `directory`: what its signature covers; empty when the
// identifier is not valid UTF-8.
std::string directoryLine(const CodeDirectory& directory);

// A single file's own signature as found on disk.
struct FileSignature {
  enum class State { Unsigned, Invalid, Present } state = State::Unsigned;
  EmbeddedSignature signature;
  bool valid = false;         // Present, and signature and code digest hold
  std::uint64_t codeEnd = 0;  // where the code ends (the file's size when unsigned)
};

// The signature of the open regular file `fd` of `size` bytes.
FileSignature readFileSignature(int fd, std::uint64_t size);
// The signature of the regular file at `path` (links followed); absent when it is none or
// cannot be opened.
std::optional<FileSignature> readFileSignature(const std::string& path);

}  // namespace macsim::codesign
