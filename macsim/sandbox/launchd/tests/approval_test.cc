#include "macsim/sandbox/launchd/approval.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>

namespace macsim::launchd {
namespace {

std::string hashOf(const char* password) {
  auto data = std::make_unique<crypt_data>();
  const char* salt = ::crypt_gensalt_rn("$6$", 0, nullptr, 0, data->setting, sizeof data->setting);
  const char* hash = salt ? ::crypt_r(password, salt, data.get()) : nullptr;
  return hash ? hash : "";
}


void fill(Secret& secret, std::string_view text) {
  secret.wipe();
  ASSERT_TRUE(secret.append(text));
}

TEST(DialogMessages, CredentialsCancelAndBrokenInput) {
  Secret buffer(4 * maxDialogLine);
  Secret password(maxDialogLine);
  std::string name;
  // Arriving in pieces: nothing is taken before the password's line is complete.
  fill(buffer, "Alex Example\nsec");
  EXPECT_EQ(takeDialogMessage(buffer, name, password), DialogMessage::Incomplete);
  ASSERT_TRUE(buffer.append("ret\ncancel\n"));
  EXPECT_EQ(takeDialogMessage(buffer, name, password), DialogMessage::Credentials);
  EXPECT_EQ(name, "Alex Example");
  EXPECT_EQ(password.view(), "secret");
  EXPECT_EQ(buffer.view(), "cancel\n");
  EXPECT_EQ(takeDialogMessage(buffer, name, password), DialogMessage::Cancel);
  EXPECT_EQ(buffer.view(), "");
  EXPECT_EQ(takeDialogMessage(buffer, name, password), DialogMessage::Incomplete);

  static const struct {
    std::string input;
    DialogMessage expected;
  } cases[] = {
      {"alex\r\npw\r\n", DialogMessage::Credentials},  // CR LF lines
      {"alex\n\n", DialogMessage::Credentials},        // an empty password is still an answer
      {"cancel\r\n", DialogMessage::Cancel},
      {std::string("al\0ex\npw\n", 9), DialogMessage::Malformed},
      {std::string(maxDialogLine + 1, 'a'), DialogMessage::Malformed},
      {"alex\n" + std::string(maxDialogLine + 1, 'p'), DialogMessage::Malformed},
      {std::string(maxDialogLine, 'a'), DialogMessage::Incomplete},
  };
  for (const auto& c : cases) {
    fill(buffer, c.input);
    EXPECT_EQ(takeDialogMessage(buffer, name, password), c.expected) << c.input.substr(0, 20);
  }
  fill(buffer, "alex\r\npw\r\n");
  takeDialogMessage(buffer, name, password);
  EXPECT_EQ(name, "alex");
  EXPECT_EQ(password.view(), "pw");
}

TEST(DialogMessages, VerdictLines) {
  EXPECT_EQ(verdictLine(DialogVerdict::Ok), "ok\n");
  EXPECT_EQ(verdictLine(DialogVerdict::Wrong), "wrong\n");
  EXPECT_EQ(parseVerdict("ok"), DialogVerdict::Ok);
  EXPECT_EQ(parseVerdict("wrong\r"), DialogVerdict::Wrong);
  for (const char* other : {"", "OK", "ok ", "okay", "wrong!"}) EXPECT_FALSE(parseVerdict(other)) << other;
}

TEST(Secrets, NeverGrowAndWipeWhatMoves) {
  Secret secret(8);
  EXPECT_TRUE(secret.append("abcdef"));
  EXPECT_FALSE(secret.append("ghi")) << "past the reserved room";
  EXPECT_EQ(secret.view(), "abcdef");
  const char* storage = secret.c_str();
  secret.erasePrefix(4);
  EXPECT_EQ(secret.view(), "ef");
  EXPECT_EQ(secret.c_str(), storage) << "the same buffer, so no copy was left elsewhere";
  EXPECT_EQ(std::string_view(storage + 2, 4), std::string_view("\0\0\0\0", 4));
}

TEST(Approval, ThreeTriesThenGiveUp) {
  EXPECT_EQ(stepAfterCheck(true, 0), ApprovalStep::Approve);
  EXPECT_EQ(stepAfterCheck(true, 2), ApprovalStep::Approve);
  EXPECT_EQ(stepAfterCheck(false, 1), ApprovalStep::TryAgain);
  EXPECT_EQ(stepAfterCheck(false, 2), ApprovalStep::TryAgain);
  EXPECT_EQ(stepAfterCheck(false, 3), ApprovalStep::GiveUp);
}

TEST(Approval, AdministratorsAreRootAndTheAdminGroup) {
  const std::vector<GroupEntry> groups = {{"staff", "x", 20, {"carol"}}, {"admin", "x", 80, {"alex"}}};
  static const struct {
    PasswdEntry user;
    bool administrator;
  } cases[] = {
      {{"root", "x", 0, 0, "", "/", "/bin/sh"}, true},
      {{"alex", "x", 501, 20, "", "/", "/bin/sh"}, true},    // listed in admin
      {{"dana", "x", 503, 80, "", "/", "/bin/sh"}, true},    // admin as primary group
      {{"carol", "x", 502, 20, "", "/", "/bin/sh"}, false},  // only staff
  };
  for (const auto& c : cases) EXPECT_EQ(isAdministrator(c.user, groups), c.administrator) << c.user.name;
}

TEST(Approval, CredentialsAgainstTheAccounts) {
  const std::string hash = hashOf("correct horse");
  ASSERT_TRUE(hash.starts_with("$6$")) << hash;
  AccountFiles files;
  files.passwd =
      "root:x:0:0:System Administrator:/var/root:/bin/bash\n"
      "alex:x:501:20:Alex Example,,,:/Users/alex:/bin/bash\n"
      "carol:x:502:20:Carol Other:/Users/carol:/bin/bash\n"
      "broken line\n";
  files.group = "staff:x:20:root\nadmin:x:80:root,alex\n";
  files.shadow = "root:*:19000:0:99999:7:::\nalex:" + hash + ":19000:0:99999:7:::\ncarol:" + hash +
                 ":19000:0:99999:7:::\n";
  static const struct {
    const char* name;
    const char* password;
    std::optional<std::string> approvedAs;
  } cases[] = {
      {"alex", "correct horse", "alex"},
      {"Alex Example", "correct horse", "alex"},  // the full name, without the comment's rest
      {"alex", "correct horsf", std::nullopt},
      {"alex", "", std::nullopt},
      {"ALEX", "correct horse", std::nullopt},
      {"carol", "correct horse", std::nullopt},  // right password, but no administrator
      {"root", "", std::nullopt},                // locked
      {"root", "*", std::nullopt},
      {"nobody", "correct horse", std::nullopt},
      {"", "correct horse", std::nullopt},
  };
  for (const auto& c : cases) {
    Secret password(maxDialogLine);
    ASSERT_TRUE(password.append(c.password));
    EXPECT_EQ(authenticateAdministrator(c.name, password, files), c.approvedAs) << c.name << " / " << c.password;
  }
  // A hash that is no crypt(3) hash, or none at all, never matches.
  for (const std::string& stored : {std::string(""), std::string("!") + hash, std::string("correct horse")}) {
    Secret password(maxDialogLine);
    ASSERT_TRUE(password.append(stored == "correct horse" ? "correct horse" : ""));
    files.shadow = "alex:" + stored + ":19000::::::\n";
    EXPECT_FALSE(authenticateAdministrator("alex", password, files)) << stored;
  }
}

TEST(Approval, DisplayNames) {
  for (const char* good : {":0", ":55", ":55.0", "localhost:10.0", "unix:0", "host-1.example:3"})
    EXPECT_TRUE(validDisplay(good)) << good;
  for (const char* bad : {"", "0", ":", ":x", ":1.", ":1.x", "a b:0", ":0\n", "$(id):0", ":1234567"})
    EXPECT_FALSE(validDisplay(bad)) << bad;
}

}  // namespace
}  // namespace macsim::launchd
