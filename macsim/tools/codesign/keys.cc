#include "macsim/tools/codesign/keys.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/errors.h"
#include "foundation/file_io.h"
#include "foundation/text.h"
#include "foundation/unique_fd.h"
#include "macsim/tools/codesign/hashing.h"
#include "macsim/tools/fd_util.h"

namespace macsim::codesign {

using foundation::fail;
using foundation::Status;
using foundation::writeAll;

std::optional<KeyPair> generateKeyPair() {
  if (!cryptoReady()) return std::nullopt;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  KeyPair pair{toHex(pk, sizeof pk), toHex(sk, sizeof sk)};
  sodium_memzero(sk, sizeof sk);
  return pair;
}

std::optional<KeyPair> readSecretKeyFile(const std::string& path) {
  if (!cryptoReady()) return std::nullopt;
  foundation::TrustRules rules;
  rules.maxSize = 1024;
  const auto text = foundation::readTrustedFile(path, rules);
  if (!text) return std::nullopt;
  const auto secret = fromHex(foundation::trimWhitespace(*text), crypto_sign_SECRETKEYBYTES);
  if (!secret) return std::nullopt;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_ed25519_sk_to_pk(pk, reinterpret_cast<const unsigned char*>(secret->data()));
  return KeyPair{toHex(pk, sizeof pk), std::string(foundation::trimWhitespace(*text))};
}

Status ensureKeyFiles(const std::string& directory) {
  const std::string keyPath = directory + "/signing.key";
  auto key = readSecretKeyFile(keyPath);
  if (!key) {
    struct stat st {};
    if (::lstat(keyPath.c_str(), &st) == 0) return fail(keyPath + ": not a usable key file");
    key = generateKeyPair();
    if (!key) return fail("cannot generate a key");
    foundation::UniqueFd fd{
        ::open(keyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (!fd.valid() || !writeAll(fd.get(), key->secretKey + "\n")) {
      const int error = errno;
      ::unlink(keyPath.c_str());
      return fail(foundation::errnoMessage(keyPath, error));
    }
  }
  if (!foundation::writeAtomically(key->publicKey + "\n", directory + "/signing.pub", 0644))
    return fail(foundation::errnoMessage(directory + "/signing.pub"));
  return {};
}

std::vector<std::string> readAnchors(const std::string& directory) {
  std::vector<std::string> keys;
  foundation::UniqueFd dir{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  std::vector<std::string> names;
  if (!dir.valid() || !listDirectory(dir.get(), names)) return keys;
  foundation::TrustRules rules;
  rules.maxSize = 1024;
  for (const auto& name : names) {
    if (!name.ends_with(".pub")) continue;
    const auto text = foundation::readTrustedFile(directory + "/" + name, rules);
    if (!text) continue;
    const auto key = foundation::trimWhitespace(*text);
    if (fromHex(key, crypto_sign_PUBLICKEYBYTES)) keys.emplace_back(key);
  }
  return keys;
}

}  // namespace macsim::codesign
