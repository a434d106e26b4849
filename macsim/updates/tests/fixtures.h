// Fixture bundles for the updater's tests: an application bundle signed by the simulated Mac's
// codesign tool, its update archive signed with a test update key, and a codesign wrapper
// that trusts the test's signing key.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "foundation/testing/testing.h"
#include "macsim/updates/signature.h"

namespace macsim::updates::testing {

using vesprin_testing::TempDir;

struct FixtureApp {
  std::string identifier = "com.example.app";
  std::string version = "1.0.0";
  std::string build = "1";
  std::string team = "EXAMPLETM1";
  std::string feedURL;  // VSUpdateFeedURL; left out when empty
  std::string publicKey;  // VSUpdatePublicKey (base64); left out when empty
  // The executable's script body; the default records that it ran, and how, in MARKER.
  std::string script;

  FixtureApp withVersion(std::string v, std::string b) const {
    FixtureApp copy = *this;
    copy.version = std::move(v);
    copy.build = std::move(b);
    return copy;
  }
  FixtureApp withIdentifier(std::string id) const {
    FixtureApp copy = *this;
    copy.identifier = std::move(id);
    return copy;
  }
  FixtureApp withTeam(std::string t) const {
    FixtureApp copy = *this;
    copy.team = std::move(t);
    return copy;
  }
  FixtureApp withScript(std::string s) const {
    FixtureApp copy = *this;
    copy.script = std::move(s);
    return copy;
  }
};

class Fixtures {
 public:
  Fixtures();

  const std::string& root() const { return dir_.path(); }
  // A codesign program that trusts this fixture's signing key.
  const std::string& codesign() const { return codesign_; }
  const UpdateKey& updateKey() const { return updateKey_; }
  std::string publicKeyBase64() const { return encodeBase64(updateKey_.publicKey); }

  // Writes the bundle "Example.app" at `path` and signs it (unless `team` is empty).
  void makeBundle(const std::string& path, const FixtureApp& app) const;
  // `app` installed at `path` as the updater's tests run it: its feed at
  // ORIGIN/updates/appcast.json, this fixture's update key, and macOS 15.0 at
  // systemVersionPlist(). Returns the app as installed.
  FixtureApp installUpdatable(const std::string& path, FixtureApp app, const std::string& origin) const;
  std::string systemVersionPlist() const { return dir_ / "SystemVersion.plist"; }

  // Seals an existing bundle again, after a change.
  void sign(const std::string& path, const std::string& identifier, const std::string& team) const;

  // The marker the default executable script writes: "ran args=N sid=S".
  std::string markerPath() const { return dir_ / "marker"; }

 private:
  TempDir dir_{"macsim-updates"};
  std::string codesign_;
  UpdateKey updateKey_;
};

std::string infoPlist(const FixtureApp& app);

// One entry of a hand-made archive (types are archive_entry's AE_IF* values).
struct Entry {
  Entry(std::string path, mode_t type, mode_t mode, std::string content, std::string hardlink = "")
      : path(std::move(path)), type(type), mode(mode), content(std::move(content)), hardlink(std::move(hardlink)) {}
  std::string path;
  mode_t type;
  mode_t mode;
  std::string content;  // file data, or a link's target
  std::string hardlink;
};

// Writes a tar.gz of exactly these entries, as a hostile archive would hold them.
void writeArchive(const std::string& path, const std::vector<Entry>& entries);

}  // namespace macsim::updates::testing
