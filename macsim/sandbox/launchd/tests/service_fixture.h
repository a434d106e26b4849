// The root service as a process under a temporary root, for the tests that run it: the
// accounts, the code signing tool with a trusted key of the test's own, the test programs
// (tests/programs) copied below the root, and clients as root and as other users.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/process.h"
#include "foundation/testing/testing.h"

namespace macsim::launchd::testing {

using foundation::Json;
// What every test of the service uses.
namespace fs = std::filesystem;
using vesprin_testing::eventually;
using vesprin_testing::readFile;
using vesprin_testing::writeFile;

inline constexpr uid_t tccUid = 200;
inline constexpr uid_t consoleUid = 501;
inline constexpr uid_t otherUid = 502;
inline constexpr uid_t nobodyUid = 65534;
inline constexpr const char* testTeam = "TESTTEAM01";
// The authorization dialog's own account, as a passwd line.
inline constexpr const char* dialogAccountLine = "_securityagent:x:92:92:SecurityAgent:/var/empty:/usr/bin/false\n";

// A launchd plist around `body`.
std::string plist(const std::string& body);
// <key>NAME</key><string>VALUE</string>
std::string key(const std::string& name, const std::string& value);
// <key>ProgramArguments</key><array>…</array>
std::string arguments(const std::vector<std::string>& argv);
std::vector<std::string> lines(const std::string& text);

class ServiceTest : public vesprin_testing::RootTest {
 protected:
  std::string whyRoot() const override { return "the root service runs jobs as other users"; }
  void SetUp() override;
  void TearDown() override;

  void startService();
  void stopService();
  void restartService() {
    stopService();
    startService();
  }

  // A request as root; on a client failure {"ok":false,"clientError":…}.
  Json request(const Json& body, int timeoutMs = 10000);
  // A request sent by a process of `uid` (group staff, no other groups).
  Json requestAs(uid_t uid, const Json& body, int timeoutMs = 10000);
  // One of the built clients, as root or as `uid`, talking to this service.
  foundation::ProcessResult tool(const char* program, const std::vector<std::string>& args);
  foundation::ProcessResult toolAs(uid_t uid, const char* program, const std::vector<std::string>& args);

  // The job with `id` as "jobs" lists it, or an empty object.
  Json job(const std::string& id);
  std::string serviceLog() const;
  // User and system time of the service so far, in clock ticks.
  long serviceCpuTicks() const;
  // The service's resident memory, in KiB.
  long serviceMemoryKiB() const;
  std::size_t serviceDescriptors() const;

  // The test job program (programs/job.sh), copied below the root.
  std::string jobProgram() const { return root_ + "/programs/job.sh"; }
  // ROOT/Applications/NAME.app with Contents/LaunchDaemons/PLIST (around `body`) and
  // Contents/MacOS/NAME, a copy of the job program; sealed with the test key as `identifier`
  // and the test team unless `identifier` is empty. The bundle belongs to alex.
  std::string makeBundle(const std::string& name, const std::string& plistName, const std::string& body,
                         const std::string& identifier);
  // Seals `bundle` (again) with the test key.
  void sign(const std::string& bundle, const std::string& identifier, const std::string& team = testTeam);
  // Whether the simulated Mac's codesign verifies a file inside a bundle by its own signature
  // (the launch check of registered daemons needs that).
  bool codesignVerifiesFiles();
  Json daemonRequest(const char* op, const std::string& bundle, const std::string& plistName);
  // The privacy database as macOS keeps it, holding `content`: TCC.db of _tcc, 0600, in its
  // 0700 directory below the root. Its path.
  std::string writeTccDatabase(const std::string& content);

  vesprin_testing::TempDir dir_{"launchd-test"};
  std::string root_;
  std::string socket_;
  pid_t service_ = -1;
};

// The service's tests that need a registered daemon to run skip with this until codesign
// answers for a file's own signature.
#define MACSIM_NEEDS_FILE_SIGNATURES()                                                        \
  if (!codesignVerifiesFiles())                                                               \
  GTEST_SKIP() << "the simulated Mac's codesign does not verify a file inside a bundle by its " \
                  "own signature yet; registered daemons cannot be launched"

}  // namespace macsim::launchd::testing
