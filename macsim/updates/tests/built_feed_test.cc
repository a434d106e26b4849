// The feed this build tree put into the simulated Mac's image, checked with the updater's own
// steps against the bundle the build made: what an installed copy of it would download.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "foundation/file_io.h"
#include "foundation/testing/testing.h"
#include "macsim/updates/bundle_info.h"
#include "macsim/updates/feed.h"
#include "macsim/updates/prepare.h"
#include "macsim/updates/signature.h"

namespace macsim::updates {
namespace {

using vesprin_testing::TempDir;

TEST(BuiltFeed, OffersTheNewerBuildAndItPassesEveryCheck) {
  const auto running = readBundleInfo(VESPRIN_APP_BUNDLE);
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(running->feedURL, "http://localhost:47080/updates/appcast.json");
  ASSERT_TRUE(running->publicKey);
  const auto key = decodePublicKey(*running->publicKey);
  ASSERT_TRUE(key) << *running->publicKey;

  const auto text = foundation::readFileFollowing(VESPRIN_UPDATES_DIR "/appcast.json", maxFeedBytes);
  ASSERT_TRUE(text);
  const auto feed = decodeAppcast(*text);
  ASSERT_TRUE(feed) << feed.error();
  SelectionRules rules;
  rules.runningVersion = running->version;
  rules.runningBuild = running->build;
  rules.systemVersion = "15.0";
  const auto item = bestItem(*feed, rules);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->version, VESPRIN_NEWER_VERSION);
  EXPECT_EQ(item->build, VESPRIN_NEWER_BUILD);
  EXPECT_EQ(item->channel, std::nullopt);
  const std::string archive = std::string(VESPRIN_UPDATES_DIR) + "/" + item->url;
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0) << archive;
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), item->length);

  TempDir dir;
  const std::string codesign = dir / "codesign";
  vesprin_testing::writeFile(codesign, "#!/bin/sh\nexec '" MACSIM_CODESIGN "' --anchors '" VESPRIN_SIGNING_DIR "' \"$@\"\n", 0755);
  CodesignTool tool(codesign);
  PrepareRequest request;
  request.archivePath = archive;
  request.stagingDirectory = dir.path();
  request.item = *item;
  request.running = *running;
  request.publicKey = *key;
  request.codeSignature = &tool;
  const auto bundle = prepareUpdate(request);
  ASSERT_TRUE(bundle) << bundle.error();
  const auto newer = readBundleInfo(*bundle);
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->identifier, "com.vesprin.server");
  EXPECT_EQ(newer->publicKey, running->publicKey);
}

}  // namespace
}  // namespace macsim::updates
