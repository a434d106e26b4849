// The simulated Mac's stand-in payload is Node.js and keeps its own copies of the contract's
// paths and rules; they must say what the contract says.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "foundation/testing/node.h"
#include "payload-contract/payload_contract.h"

namespace {

bool regularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

TEST(StandInPayload, KeepsTheContractsPathsAndRules) {
  const auto values = vesprin_testing::nodeValues(NODE_PATH, "const payload = " +
                                                                 vesprin_testing::jsString(STAND_IN_PAYLOAD_DIR) + R"(;
const path = await import("node:path");
const common = await load(payload + "/cloud-runner/common.mjs");
const status = await load(payload + "/cloud-runner/status.mjs");
const paths = common.pathsUnder(common.appDirectory, common.queueDirectory);
const under = (file) => path.relative(common.appDirectory, file);
print({
  appDirectory: common.appDirectory,
  queueDirectory: common.queueDirectory,
  toolPath: common.toolPath,
  maxFileSize: common.maxFileSize,
  versionRule: status.versionRule.source,
  release: under(paths.release),
  installed: under(paths.installed),
  status: under(paths.status),
  paused: under(paths.paused),
  autoQualify: under(paths.autoQualify),
  helperStatus: under(paths.helperStatus),
  hold: under(paths.hold),
  config: under(paths.config),
  spheres: under(paths.spheres),
  helperBundle: under(paths.helperBundle),
  runtimeNode: path.join(under(paths.runtime), "node"),
  cloudRunner: under(paths.cloudRunner),
});
)");
  ASSERT_TRUE(values.is_object());
  EXPECT_EQ(values.value("appDirectory", ""), payload::appDirectory);
  EXPECT_EQ(values.value("queueDirectory", ""), payload::helperQueueDirectory);
  EXPECT_EQ(values.value("toolPath", ""), payload::toolPath);
  // The payload reads the release file, as every file of root's, up to this size.
  EXPECT_EQ(values.value("maxFileSize", 0u), payload::releaseFileMaxSize);
  EXPECT_EQ(values.value("versionRule", ""), payload::versionPattern);

  static const struct {
    const char* key;
    std::string_view name;
  } names[] = {
      {"release", payload::releaseFileName},
      {"installed", payload::installedFileName},
      {"status", payload::statusFileName},
      {"paused", payload::pausedFileName},
      {"autoQualify", payload::autoQualifyResultName},
      {"helperStatus", payload::helperStatusFileName},
      {"hold", payload::holdFileName},
      {"config", payload::configFileName},
      {"spheres", payload::spheresDirectoryName},
      {"helperBundle", payload::helperBundleName},
      {"runtimeNode", payload::runtimeNode},
  };
  for (const auto& n : names) EXPECT_EQ(values.value(n.key, ""), n.name) << n.key;

  // What the supervisor runs of the payload: the install script at the payload's top, and the
  // two scripts its install script copies into the installed cloud-runner folder.
  const std::string payloadDir = STAND_IN_PAYLOAD_DIR;
  EXPECT_TRUE(regularFile(payload::join(payloadDir, payload::installScriptName)));
  for (const auto script : {payload::daemonScript, payload::autoQualifyScript}) {
    EXPECT_TRUE(std::string_view(script).starts_with(values.value("cloudRunner", "") + "/")) << script;
    EXPECT_TRUE(regularFile(payload::join(payloadDir, script))) << script;
  }
}
