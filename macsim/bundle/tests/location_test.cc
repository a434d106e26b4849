#include "macsim/bundle/location.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/process.h"
#include "foundation/testing/testing.h"

namespace macsim::bundle {
namespace {

namespace fs = std::filesystem;

TEST(BundleInfo, FindsTheBundleOfAnExecutable) {
  static const struct {
    const char* executable;
    std::optional<std::string> bundle;
  } cases[] = {
      {"/Applications/Vesprin Server.app/Contents/MacOS/Vesprin Server", "/Applications/Vesprin Server.app"},
      {"/x/Helper.app/Contents/MacOS/h", "/x/Helper.app"},
      {"/usr/bin/open", std::nullopt},
      {"/x/Helper/Contents/MacOS/h", std::nullopt},
      {"/x/Helper.app/Contents/Resources/h", std::nullopt},
      {"/.app/Contents/MacOS/h", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bundleOfExecutable(c.executable), c.bundle) << c.executable;
}

// The probe (location_probe.cc) prints the bundle it finds itself in.
std::string probeFrom(const std::string& program, const std::string& argv0) {
  const auto run = foundation::runProcess("/usr/bin/env", {"-i", "/bin/bash", "-c", "exec -a \"$1\" \"$0\"", program, argv0},
                                          {}, foundation::OutputCapture::Separate);
  EXPECT_EQ(run.status, 0) << run.error;
  return run.output;
}

TEST(MainBundle, IsTheBundleAsTheProgramWasStarted) {
  vesprin_testing::TempDir dir;
  const std::string bundle = dir / "Probe.app";
  fs::create_directories(bundle + "/Contents/MacOS");
  fs::copy_file(MACSIM_BUNDLE_PROBE, bundle + "/Contents/MacOS/Probe");
  fs::create_directory_symlink(bundle, dir / "Link.app");
  fs::copy_file(MACSIM_BUNDLE_PROBE, dir / "loose-probe");

  EXPECT_EQ(probeFrom(bundle + "/Contents/MacOS/Probe", "x"), "started:" + bundle + "\nexec:" + bundle + "\n");
  // Started through a link: the path as started, as macOS reports it; the resolved one otherwise.
  EXPECT_EQ(probeFrom(dir / "Link.app/Contents/MacOS/Probe", dir / "Link.app/Contents/MacOS/Probe"),
            "started:" + (dir / "Link.app") + "\nexec:" + (dir / "Link.app") + "\n");
  EXPECT_EQ(probeFrom(dir / "Link.app/Contents/MacOS/Probe", "/usr/bin/env"),
            "started:" + bundle + "\nexec:" + (dir / "Link.app") + "\n")
      << "an argv[0] that names another program does not count";
  EXPECT_EQ(probeFrom(dir / "loose-probe", "x"), "started:\nexec:\n");
}

}  // namespace
}  // namespace macsim::bundle
