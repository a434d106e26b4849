// The origin, code and link rules over their edge cases, and the default origin.
#include "menubar-app/pairing/model/pairing_rules.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "foundation/testing/testing.h"

using Pairing::Link;

namespace {

const std::string code = "vsp_mac_pair_" + std::string("AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-ABCDE");

std::string linkTo(const std::string& query) { return "vesprin-server://pair?" + query; }

}  // namespace

TEST(NormalizedOrigin, Cases) {
  static const struct {
    const char* text;
    std::optional<std::string> origin;
  } cases[] = {
      {" HTTPS://LocalHost:8443/ \n", "https://localhost:8443"},
      {"https://vesprin.example:443", "https://vesprin.example:443"},  // a default port stays
      {"https://vesprin.example", "https://vesprin.example"},
      {"https://vesprin.example:0080", "https://vesprin.example:80"},
      {"https://vesprin.example:", "https://vesprin.example"},  // a colon without a port
      {"\xC2\xA0https://a.b\xE2\x80\xA8", "https://a.b"},      // the platform's white space
      {"http://localhost:3000/", "http://localhost:3000"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"HTTP://LOCALHOST", "http://localhost"},
      {"https://[2001:db8::1]", "https://[2001:db8::1]"},
      {"https://[2001:DB8::1]:9", "https://[2001:db8::1]:9"},
      {"https://192.168.1.20", "https://192.168.1.20"},
      {"https://my-mac.local", "https://my-mac.local"},
      // Plain http to anything but the three local hosts.
      {"http://192.168.1.20", std::nullopt},
      {"http://vesprin.example", std::nullopt},
      {"http://localhost.example", std::nullopt},
      {"http://[::2]", std::nullopt},
      {"http://127.0.0.2", std::nullopt},
      // No scheme, no host, another scheme.
      {"vesprin.example", std::nullopt},
      {"localhost:3000", std::nullopt},
      {"https://", std::nullopt},
      {"https:///app", std::nullopt},
      {"https:vesprin.example", std::nullopt},
      {"ftp://vesprin.example", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      // Anything after the host and port.
      {"https://vesprin.example/app", std::nullopt},
      {"https://vesprin.example//", std::nullopt},
      {"https://vesprin.example?", std::nullopt},
      {"https://vesprin.example/?a=b", std::nullopt},
      {"https://vesprin.example#", std::nullopt},
      {"https://vesprin.example/#top", std::nullopt},
      {"https://user@vesprin.example", std::nullopt},
      {"https://user:secret@vesprin.example", std::nullopt},
      {"https://@vesprin.example", std::nullopt},
      // Hosts of other characters.
      {"https://my_mac.example", std::nullopt},
      {"https://ex%41mple.com", std::nullopt},
      {"https://b\xC3\xBC" "cher.example", std::nullopt},
      {"https://[v1.abc]", std::nullopt},
      {"https://vesprin.example:65536", std::nullopt},
      {"https://vesprin.example:99999999999", std::nullopt},
      {"https://vesprin.example:12a", std::nullopt},
      {"https://a b.example", std::nullopt},
      {"https://vesprin.example\n/app", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Pairing::normalizedOrigin(c.text), c.origin) << c.text;
}

TEST(ValidCode, Cases) {
  const std::string tail43 = code.substr(13);
  const std::string tail42 = tail43.substr(1);
  EXPECT_EQ(Pairing::validCode(code), code);
  EXPECT_EQ(Pairing::validCode(" \t\n" + code + "\r\n "), code);
  EXPECT_EQ(Pairing::validCode("\xE3\x80\x80" + code + "\xC2\x85"), code);  // ideographic space, NEL
  for (const std::string& wrong : {
           "vsp_mac_pair_" + tail42,
           "vsp_mac_pair_" + tail43 + "A",
           "vsp_mac_pair_" + tail42 + "+",
           "vsp_mac_pair_" + tail42 + "/",
           "vsp_mac_pair_" + tail42.substr(1) + " A",
           "VSP_MAC_PAIR_" + tail43,
           "vsp_mac_pair" + tail43 + "A",
           "x" + code,
           code + std::string(1, '\0'),
           std::string("vsp_mac_pair_"),
           std::string(""),
       })
    EXPECT_FALSE(Pairing::validCode(wrong)) << wrong;
}

TEST(PairingLink, Cases) {
  const std::string encodedOrigin = "http%3A%2F%2Flocalhost%3A47080";
  const Link local{"http://localhost:47080", code};
  const struct {
    std::string url;
    std::optional<Link> link;
  } cases[] = {
      {linkTo("origin=" + encodedOrigin + "&code=" + code), local},
      {linkTo("code=" + code + "&origin=" + encodedOrigin), local},  // any order
      {linkTo("origin=http://localhost:47080&code=" + code), local},
      {"VESPRIN-SERVER://PAIR?origin=" + encodedOrigin + "&code=" + code, local},
      {"vesprin-server://pair/any/path?origin=" + encodedOrigin + "&code=" + code + "#x", local},
      {linkTo("origin=HTTPS%3A%2F%2FVesprin.Example%2F&code=%20" + code + "%0A&utm=1"),
       Link{"https://vesprin.example", code}},
      {linkTo("x&origin=" + encodedOrigin + "&code=" + code), local},
      // The first item of each name counts.
      {linkTo("origin=" + encodedOrigin + "&code=" + code + "&code=nonsense"), local},
      {linkTo("origin=" + encodedOrigin + "&code=nonsense&code=" + code), std::nullopt},
      {linkTo("origin=https%3A%2F%2Fother.example&origin=" + encodedOrigin + "&code=" + code),
       Link{"https://other.example", code}},
      // Names are case-sensitive.
      {linkTo("Origin=" + encodedOrigin + "&Code=" + code), std::nullopt},
      {linkTo("origin=" + encodedOrigin + "&Code=" + code), std::nullopt},
      // Missing, valueless or unacceptable items.
      {linkTo("origin=" + encodedOrigin), std::nullopt},
      {linkTo("code=" + code), std::nullopt},
      {linkTo("origin&code=" + code), std::nullopt},
      {linkTo("origin=&code=" + code), std::nullopt},
      {linkTo("origin=" + encodedOrigin + "&code"), std::nullopt},
      {linkTo("origin=http%3A%2F%2F192.168.1.20&code=" + code), std::nullopt},
      {linkTo("origin=https%3A%2F%2Fvesprin.example%2Fapp&code=" + code), std::nullopt},
      {linkTo("origin=" + encodedOrigin + "&code=" + code.substr(0, 50)), std::nullopt},
      {linkTo("origin=" + encodedOrigin + "&code=" + code + "+"), std::nullopt},  // "+" is no space
      {linkTo("origin=" + encodedOrigin + "&code=" + code + "%00junk"), std::nullopt},
      {linkTo("origin=" + encodedOrigin + "%00x&code=" + code), std::nullopt},
      // Not a pairing link at all.
      {"vesprin-server:pair?origin=" + encodedOrigin + "&code=" + code, std::nullopt},
      {"vesprin-server://pairing?origin=" + encodedOrigin + "&code=" + code, std::nullopt},
      {"vesprin-server://pair", std::nullopt},
      {"vesprin-server://pair?", std::nullopt},
      {"https://pair?origin=" + encodedOrigin + "&code=" + code, std::nullopt},
      {"vesprin-server://pair?origin=" + encodedOrigin + "&code=" + code + " ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = Pairing::link(c.url);
    EXPECT_EQ(got.has_value(), c.link.has_value()) << c.url;
    if (got && c.link) {
      EXPECT_EQ(*got, *c.link) << c.url;
    }
  }
}

TEST(DisplayHost, TheHostOrTheWholeText) {
  EXPECT_EQ(Pairing::displayHost("http://localhost:3000"), "localhost");
  EXPECT_EQ(Pairing::displayHost("https://[2001:db8::1]:8443"), "2001:db8::1");
  EXPECT_EQ(Pairing::displayHost("https://vesprin.example"), "vesprin.example");
  EXPECT_EQ(Pairing::displayHost("no origin at all"), "no origin at all");
  EXPECT_EQ(Pairing::displayHost("mailto:someone"), "mailto:someone");
}

TEST(DefaultOrigin, TheReleaseFilesWhenAcceptableElseTheBuiltInOne) {
  const std::string builtIn(Pairing::builtInDefaultOrigin());
  // The built-in origin is an https origin, already in normalized form.
  EXPECT_EQ(builtIn.rfind("https://", 0), 0u);
  EXPECT_EQ(Pairing::normalizedOrigin(builtIn), builtIn);

  using core::ReleaseInfo;
  EXPECT_EQ(Pairing::defaultOrigin(ReleaseInfo{" HTTPS://LocalHost:8443/ ", std::nullopt}), "https://localhost:8443");
  EXPECT_EQ(Pairing::defaultOrigin(ReleaseInfo{"https://vesprin.example/app", std::nullopt}), builtIn);
  EXPECT_EQ(Pairing::defaultOrigin(ReleaseInfo{std::nullopt, "beta"}), builtIn);
  EXPECT_EQ(Pairing::defaultOrigin(std::nullopt), builtIn);

  // Read from the bundle's release file at every call.
  vesprin_testing::TempDir dir("vesprin-default-origin");
  const auto paths = core::pathsUnder(dir.path(), dir / "Vesprin Server.app");
  EXPECT_EQ(Pairing::defaultOrigin(paths), builtIn);
  vesprin_testing::writeFile(paths.bundleReleaseFile,
                             R"({"version":"1.0.0","build":"1","defaultOrigin":"http://localhost:47080/"})");
  EXPECT_EQ(Pairing::defaultOrigin(paths), "http://localhost:47080");
  vesprin_testing::writeFile(paths.bundleReleaseFile, R"({"version":"1.0.0","build":"1","defaultOrigin":"http://x.example"})");
  EXPECT_EQ(Pairing::defaultOrigin(paths), builtIn);
}

TEST(PairCommandLine, EachVariablePartIsOneWord) {
  EXPECT_EQ(Pairing::pairCommandLine("/usr/local/bin/vesprin-server", "https://vesprin.example",
                                     "/var/folders/x y/it's/T/vesprin-pair-1"),
            "'/usr/local/bin/vesprin-server' pair --origin 'https://vesprin.example' < "
            "'/var/folders/x y/it'\\''s/T/vesprin-pair-1'");
}

TEST(RandomUUID, CanonicalUpperCaseAndNew) {
  const RE2 canonical("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  const auto a = Pairing::randomUUID();
  const auto b = Pairing::randomUUID();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(RE2::FullMatch(*a, canonical)) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Pairing::pairingFileName(*a), "vesprin-pair-" + *a);
}
