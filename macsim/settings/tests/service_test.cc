#include "macsim/settings/service.h"

#include <gtest/gtest.h>

namespace macsim::settings {
namespace {

using foundation::Json;

TEST(ServiceAnswers, Registrations) {
  const auto decoded = decodeRegistrations(Json::parse(R"({"ok":true,"registrations":[
      {"kind":"daemon","bundle":"/Applications/Vesprin Server.app","plist":"com.vesprin.server.supervisor.plist","owner":501,"state":"requiresApproval","job":null},
      {"kind":"loginItem","bundle":"/Applications/Vesprin Server.app","uid":501,"owner":501,"state":"enabled"},
      {"kind":"daemon","bundle":"/Applications/No Plist.app","state":"enabled"},
      {"kind":"launchDaemon","plist":"/Library/LaunchDaemons/h.plist","label":"com.example.h","bundle":"","owner":0,"state":"enabled","job":null},
      {"kind":"launchDaemon","bundle":"","label":"no.plist","state":"enabled"},
      {"bundle":"/no/kind.app","state":"enabled"},
      3]})"));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  ASSERT_EQ(decoded->size(), 3u);
  EXPECT_EQ((*decoded)[0], (Registration{"daemon", "/Applications/Vesprin Server.app",
                                         "com.vesprin.server.supervisor.plist", "requiresApproval", ""}));
  EXPECT_EQ((*decoded)[1].kind, "loginItem");
  EXPECT_EQ((*decoded)[2], (Registration{"launchDaemon", "", "/Library/LaunchDaemons/h.plist", "enabled", "com.example.h"}));
  EXPECT_FALSE(decodeRegistrations(Json::parse(R"({"ok":false,"code":"not_permitted","error":"Operation not permitted"})")).ok());
  EXPECT_FALSE(decodeRegistrations(Json::parse(R"({"ok":true})")).ok());
}

TEST(ServiceAnswers, FullDiskAccessEntriesOrTheGrantedPathsAlone) {
  auto entries = decodeAccessEntries(Json::parse(
      R"({"ok":true,"bundles":["/a.app"],"entries":[{"path":"/a.app","enabled":true},{"path":"/b.app","enabled":false},{"path":"/c.app"}]})"));
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(*entries, (std::vector<AccessEntry>{{"/a.app", true}, {"/b.app", false}}));
  entries = decodeAccessEntries(Json::parse(R"({"ok":true,"bundles":["/a.app",7]})"));
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(*entries, (std::vector<AccessEntry>{{"/a.app", true}}));
  EXPECT_FALSE(decodeAccessEntries(Json::parse(R"({"ok":true})")).ok());
}

TEST(ServiceAnswers, OutcomesOfAChange) {
  static const struct {
    const char* answer;
    Outcome::Kind kind;
    const char* message;
  } cases[] = {
      {R"({"ok":true,"state":"enabled"})", Outcome::Kind::Done, ""},
      {R"({"ok":false,"canceled":true})", Outcome::Kind::Canceled, ""},
      {R"({"ok":false,"number":-60005,"error":"The administrator user name or password was incorrect."})",
       Outcome::Kind::Failed, "The administrator user name or password was incorrect."},
      {R"({"ok":false,"code":"not_permitted","error":"Operation not permitted"})", Outcome::Kind::Failed,
       "Operation not permitted"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = outcomeOf(foundation::Result<Json>(Json::parse(c.answer)));
    EXPECT_EQ(outcome.kind, c.kind) << c.answer;
    EXPECT_EQ(outcome.message, c.message);
  }
  EXPECT_EQ(outcomeOf(foundation::Result<Json>(foundation::fail("cannot connect"))).message, "cannot connect");
}

}  // namespace
}  // namespace macsim::settings
