#include "macsim/workspace/url.h"

#include <gtest/gtest.h>

namespace macsim::workspace {
namespace {

TEST(Url, SchemeOfWholeURLsOnly) {
  static const struct {
    const char* text;
    std::optional<std::string> scheme;
  } cases[] = {
      {"vesprin-server://pair?origin=http%3A%2F%2Flocalhost%3A47080&code=ABCD", "vesprin-server"},
      {"x-apple.systempreferences:com.apple.LoginItems-Settings.extension", "x-apple.systempreferences"},
      {"x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles",
       "x-apple.systempreferences"},
      {"HTTPS://Example.com/a", "https"},
      {"file:///tmp/a%20b", "file"},
      {"mailto:a@example.com", "mailto"},
      {"/tmp/file", std::nullopt},
      {"relative/file.txt", std::nullopt},
      {"http://exa mple.com", std::nullopt},
      {"1http://x", std::nullopt},
      {":nothing", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(urlScheme(c.text), c.scheme) << c.text;
  EXPECT_EQ(urlScheme(std::string("http://a\0b", 10)), std::nullopt);
}

TEST(Url, HostOnlyWithAnAuthority) {
  EXPECT_EQ(urlHost("http://localhost:47080/app?settings=vesprin-server"), "localhost");
  EXPECT_EQ(urlHost("https://[::1]:8/"), "::1");
  EXPECT_EQ(urlHost("http:nohost"), std::nullopt);
  EXPECT_EQ(urlHost("http:///path"), "");
}

TEST(Url, FileURLsToPathsAndBack) {
  static const struct {
    const char* url;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///tmp/a%20b/c.txt", "/tmp/a b/c.txt"},
      {"file://localhost/Applications/Vesprin%20Server.app/", "/Applications/Vesprin Server.app/"},
      {"FILE:///", "/"},
      {"file://otherhost/x", std::nullopt},
      {"file:relative", std::nullopt},
      {"file:///a%00b", std::nullopt},
      {"file:///a%2Fb", std::nullopt},
      {"file:///a%zz", std::nullopt},
      {"http://host/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(filePathOfURL(c.url), c.path) << c.url;

  for (const char* path : {"/Library/Application Support/Vesprin Server/Vesprin Server Helper.app",
                                 "/tmp/100% #1?.txt", "/tmp/ünïcode"}) {
    const std::string url = fileURLOf(path);
    EXPECT_EQ(url.find(' '), std::string::npos) << url;
    EXPECT_EQ(filePathOfURL(url), path) << url;
  }
}

}  // namespace
}  // namespace macsim::workspace
