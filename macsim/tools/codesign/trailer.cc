#include "macsim/tools/codesign/trailer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "foundation/json.h"
#include "foundation/unique_fd.h"
#include "macsim/tools/codesign/hashing.h"

namespace macsim::codesign {

namespace {

constexpr const char* footerPrefix = "macsim-code-signature ";

}  // namespace

std::string directoryLine(const CodeDirectory& directory) {
  const foundation::Json object{{"codeSize", directory.codeSize},
                                {"identifier", directory.identity.identifier},
                                {"publicKey", directory.identity.publicKey},
                                {"sha256", directory.sha256},
                                {"team", directory.identity.team}};
  return foundation::jsonLine(object).value_or("");
}

std::string signatureTrailer(const CodeDirectory& directory, const std::string& signatureHex) {
  const std::string body = directoryLine(directory) +
                           (signatureHex.empty() ? std::string(adhocSignature) : signatureHex) + "\n";
  char length[16];
  std::snprintf(length, sizeof length, "%09zu", body.size());
  return body + footerPrefix + length + "\n";
}

std::optional<std::size_t> trailerLength(std::string_view footer) {
  const std::string_view prefix = footerPrefix;
  if (footer.size() != footerSize || footer.substr(0, prefix.size()) != prefix ||
      footer.back() != '\n')
    return std::nullopt;
  const auto digits = footer.substr(prefix.size(), footerSize - prefix.size() - 1);
  std::size_t length = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  return length;
}

std::optional<EmbeddedSignature> parseTrailer(std::string_view trailer, std::uint64_t fileSize) {
  const auto newline = trailer.find('\n');
  if (newline == std::string_view::npos || trailer.empty() || trailer.back() != '\n')
    return std::nullopt;
  EmbeddedSignature result;
  result.directoryBytes = std::string(trailer.substr(0, newline + 1));
  const auto signature = trailer.substr(newline + 1, trailer.size() - newline - 2);
  const auto object = foundation::parseObject(result.directoryBytes);
  if (!object) return std::nullopt;
  const auto identity = identityFrom(*object);
  const auto digest = foundation::stringMember(*object, "sha256");
  const auto size = object->find("codeSize");
  if (!identity || !digest || !isLowerHex(*digest, 64) || size == object->end() ||
      !size->is_number_unsigned())
    return std::nullopt;
  result.directory = {*identity, size->get<std::uint64_t>(), *digest};
  // One spelling per directory, and the code, trailer and footer make up the whole file.
  if (directoryLine(result.directory) != result.directoryBytes) return std::nullopt;
  if (result.directory.codeSize > fileSize ||
      fileSize - result.directory.codeSize != trailer.size() + footerSize)
    return std::nullopt;
  if (identity->publicKey.empty()) {
    if (signature != adhocSignature) return std::nullopt;
  } else {
    if (!isLowerHex(signature, signatureBytes() * 2)) return std::nullopt;
    result.signatureHex = std::string(signature);
  }
  return result;
}

FileSignature readFileSignature(int fd, std::uint64_t size) {
  FileSignature result;
  result.codeEnd = size;
  if (size < footerSize) return result;
  std::string footer(footerSize, '\0');
  if (::pread(fd, footer.data(), footerSize, static_cast<off_t>(size - footerSize)) !=
      static_cast<ssize_t>(footerSize))
    return result;
  const auto length = trailerLength(footer);
  if (!length) return result;
  result.state = FileSignature::State::Invalid;
  if (*length > maxTrailerSize || *length + footerSize > size) return result;
  result.codeEnd = size - footerSize - *length;
  std::string trailer(*length, '\0');
  if (::pread(fd, trailer.data(), *length, static_cast<off_t>(result.codeEnd)) !=
      static_cast<ssize_t>(*length))
    return result;
  auto parsed = parseTrailer(trailer, size);
  if (!parsed) return result;
  result.state = FileSignature::State::Present;
  result.signature = std::move(*parsed);
  const auto& identity = result.signature.directory.identity;
  const bool signatureHolds =
      identity.publicKey.empty()
          ? result.signature.signatureHex.empty()
          : verifyDetached(result.signature.directoryBytes, result.signature.signatureHex,
                           identity.publicKey);
  const auto digest = hashFile(fd, result.signature.directory.codeSize);
  result.valid = signatureHolds && digest && *digest == result.signature.directory.sha256;
  return result;
}

std::optional<FileSignature> readFileSignature(const std::string& path) {
  foundation::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return readFileSignature(fd.get(), static_cast<std::uint64_t>(st.st_size));
}

}  // namespace macsim::codesign
