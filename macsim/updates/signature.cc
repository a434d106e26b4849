#include "macsim/updates/signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "foundation/errors.h"
#include "foundation/file_io.h"
#include "foundation/text.h"
#include "foundation/unique_fd.h"

namespace macsim::updates {

namespace {

bool initialized() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The file's bytes mapped read-only, so an archive of any size is checked without a copy.
class MappedFile {
 public:
  foundation::Status open(const std::string& path) {
    foundation::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return foundation::fail(foundation::errnoMessage(path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return foundation::fail(foundation::errnoMessage(path));
    if (!S_ISREG(st.st_mode)) return foundation::fail(path + ": not a regular file");
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ == 0) return {};
    void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) return foundation::fail(foundation::errnoMessage(path));
    data_ = static_cast<const unsigned char*>(data);
    return {};
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  const unsigned char* data() const { return data_ != nullptr ? data_ : &empty_; }
  std::size_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  unsigned char empty_ = 0;
};

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  if (!initialized()) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

std::string encodeBase64(std::string_view data) {
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes(data), data.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::optional<std::string> decodePublicKey(std::string_view text) {
  auto key = decodeBase64(text);
  if (!key || key->size() != publicKeyBytes) return std::nullopt;
  return key;
}

foundation::Status verifyFileSignature(const std::string& path, std::string_view signature,
                                       std::string_view publicKey) {
  if (!initialized()) return foundation::fail("libsodium could not be initialized");
  if (signature.size() != signatureBytes || publicKey.size() != publicKeyBytes)
    return foundation::fail("malformed signature or key");
  MappedFile file;
  if (auto opened = file.open(path); !opened) return opened;
  if (crypto_sign_verify_detached(bytes(signature), file.data(), file.size(), bytes(publicKey)) != 0)
    return foundation::fail("the signature does not match");
  return {};
}

foundation::Result<std::string> signFile(const std::string& path, std::string_view secretKey) {
  if (!initialized()) return foundation::fail("libsodium could not be initialized");
  if (secretKey.size() != secretKeyBytes) return foundation::fail("malformed secret key");
  MappedFile file;
  if (auto opened = file.open(path); !opened) return foundation::fail(opened.error());
  std::string signature(signatureBytes, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr, file.data(),
                       file.size(), bytes(secretKey));
  return signature;
}

foundation::Result<UpdateKey> readUpdateKey(const std::string& path) {
  foundation::TrustRules rules;
  rules.maxSize = 4096;
  rules.owner = ::geteuid();
  rules.noGroupOtherWrite = true;
  const auto text = foundation::readTrustedFile(path, rules);
  if (!text) return foundation::fail(path + ": no readable key file of ours");
  const auto secret = decodeBase64(foundation::trimWhitespace(*text));
  if (!secret || secret->size() != secretKeyBytes) return foundation::fail(path + ": malformed key");
  UpdateKey key;
  key.secretKey = *secret;
  key.publicKey.resize(publicKeyBytes);
  crypto_sign_ed25519_sk_to_pk(reinterpret_cast<unsigned char*>(key.publicKey.data()),
                               bytes(key.secretKey));
  return key;
}

foundation::Status ensureUpdateKey(const std::string& directory) {
  if (!initialized()) return foundation::fail("libsodium could not be initialized");
  if (!foundation::ensureDirectory(directory, 0700))
    return foundation::fail(foundation::errnoMessage(directory));
  const std::string keyPath = directory + "/update.key";
  struct stat st {};
  if (::lstat(keyPath.c_str(), &st) != 0) {
    if (errno != ENOENT) return foundation::fail(foundation::errnoMessage(keyPath));
    std::string publicKey(publicKeyBytes, '\0'), secretKey(secretKeyBytes, '\0');
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(publicKey.data()),
                        reinterpret_cast<unsigned char*>(secretKey.data()));
    const bool written = foundation::writeAtomically(encodeBase64(secretKey) + "\n", keyPath, 0600);
    sodium_memzero(secretKey.data(), secretKey.size());
    if (!written) return foundation::fail(foundation::errnoMessage(keyPath));
  }
  const auto key = readUpdateKey(keyPath);
  if (!key) return foundation::fail(key.error());
  const std::string pubPath = directory + "/update.pub";
  const std::string pub = encodeBase64(key->publicKey) + "\n";
  if (foundation::readFileFollowing(pubPath, 4096) != pub &&
      !foundation::writeAtomically(pub, pubPath, 0644))
    return foundation::fail(foundation::errnoMessage(pubPath));
  return {};
}

}  // namespace macsim::updates
