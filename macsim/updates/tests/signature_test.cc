#include "macsim/updates/signature.h"

#include <gtest/gtest.h>

#include "foundation/testing/testing.h"

namespace macsim::updates {
namespace {

using vesprin_testing::TempDir;
using vesprin_testing::lstatOf;
using vesprin_testing::readFile;
using vesprin_testing::writeFile;

TEST(Signature, Base64IsStrict) {
  EXPECT_EQ(decodeBase64("aGVsbG8="), "hello");
  EXPECT_EQ(encodeBase64("hello"), "aGVsbG8=");
  EXPECT_EQ(decodeBase64(""), "");
  for (const char* bad : {"aGVsbG8", "aGVs bG8=", "aGVsbG8=\n", "aGVsbG8_", "aGVsbG8=x"})
    EXPECT_FALSE(decodeBase64(bad)) << bad;
  EXPECT_FALSE(decodePublicKey(encodeBase64(std::string(31, 'k'))));
  EXPECT_TRUE(decodePublicKey(encodeBase64(std::string(32, 'k'))));
}

TEST(Signature, VerifiesTheFileItSignedAndNothingElse) {
  TempDir dir;
  ASSERT_TRUE(ensureUpdateKey(dir / "key"));
  ASSERT_TRUE(ensureUpdateKey(dir / "other"));
  const auto key = readUpdateKey(dir / "key/update.key");
  const auto other = readUpdateKey(dir / "other/update.key");
  ASSERT_TRUE(key && other);
  writeFile(dir / "archive", "the archive's bytes");
  const auto signature = signFile(dir / "archive", key->secretKey);
  ASSERT_TRUE(signature) << signature.error();

  EXPECT_TRUE(verifyFileSignature(dir / "archive", *signature, key->publicKey));
  EXPECT_FALSE(verifyFileSignature(dir / "archive", *signature, other->publicKey));
  writeFile(dir / "archive", "the archive's bytes!");
  EXPECT_FALSE(verifyFileSignature(dir / "archive", *signature, key->publicKey));
  EXPECT_FALSE(verifyFileSignature(dir / "missing", *signature, key->publicKey));
  writeFile(dir / "empty", "");
  const auto empty = signFile(dir / "empty", key->secretKey);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(verifyFileSignature(dir / "empty", *empty, key->publicKey));
}

TEST(Signature, TheKeyIsMadeOncePrivateAndItsPublicHalfPublished) {
  TempDir dir;
  ASSERT_TRUE(ensureUpdateKey(dir / "key"));
  EXPECT_EQ(lstatOf(dir / "key").st_mode & 07777, 0700u);
  EXPECT_EQ(lstatOf(dir / "key/update.key").st_mode & 07777, 0600u);
  const std::string secret = readFile(dir / "key/update.key");
  const auto key = readUpdateKey(dir / "key/update.key");
  ASSERT_TRUE(key);
  EXPECT_EQ(readFile(dir / "key/update.pub"), encodeBase64(key->publicKey) + "\n");

  ASSERT_TRUE(ensureUpdateKey(dir / "key"));
  EXPECT_EQ(readFile(dir / "key/update.key"), secret);

  // A key others may rewrite is no key of ours.
  ::chmod((dir / "key/update.key").c_str(), 0666);
  EXPECT_FALSE(readUpdateKey(dir / "key/update.key"));
}

}  // namespace
}  // namespace macsim::updates
