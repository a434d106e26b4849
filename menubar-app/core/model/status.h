// The records the application decodes from the status files and the release file, the strict
// decoding rules, the readers and the one-line status text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "menubar-app/core/model/paths.h"
#include "menubar-app/platform/service_registration.h"

namespace core {

struct UpdateStatus {
  std::string state;
  std::optional<std::string> available;
  bool operator==(const UpdateStatus&) const = default;
};

struct OwnerControls {
  bool gui = false;
  bool screen = false;
  bool operator==(const OwnerControls&) const = default;
};

struct Qualification {
  bool qualified = false;
  std::optional<std::string> reason;
  bool operator==(const Qualification&) const = default;
};

struct ServerStatus {
  bool paired = false;
  std::string state;
  bool paused = false;  // decoded, never shown: the pause shown comes from the paused flag file
  std::optional<std::string> version;
  std::optional<UpdateStatus> update;
  std::optional<OwnerControls> ownerControls;
  std::optional<Qualification> qualification;
  std::optional<bool> fullDiskAccess;
  std::string updatedAt;
  bool operator==(const ServerStatus&) const = default;
};

struct HelperStatus {
  bool fullDiskAccess = false;
  bool operator==(const HelperStatus&) const = default;
};

struct ReleaseInfo {
  std::optional<std::string> defaultOrigin;
  std::optional<std::string> channel;
  bool operator==(const ReleaseInfo&) const = default;
};

// Working memory for the decoders, for a caller that decodes again and again (the menu
// controller, at every refresh): a decode given one need not set its parser up anew. It holds
// nothing that a later decode reads: each starts from its text alone. One thread at a time.
class DecodeScratch {
 public:
  DecodeScratch();
  ~DecodeScratch();
  DecodeScratch(const DecodeScratch&) = delete;
  DecodeScratch& operator=(const DecodeScratch&) = delete;

  struct Parser;
  Parser& parser() { return *parser_; }

 private:
  std::unique_ptr<Parser> parser_;
};

// The strict decoders: `text` must be one JSON document whose top level is an object; a
// required member missing, null or of another type, an optional member of another type, or a
// nested object that does not decode whole, makes the record absent. Keys are exact.
std::optional<ServerStatus> decodeServerStatus(std::string_view text);
std::optional<ServerStatus> decodeServerStatus(std::string_view text, DecodeScratch& scratch);
std::optional<HelperStatus> decodeHelperStatus(std::string_view text);
std::optional<ReleaseInfo> decodeReleaseInfo(std::string_view text);

// The isolation-check result, read loosely: true only for an object whose "ok" is false.
bool autoCheckFailed(std::string_view text);
bool autoCheckFailed(std::string_view text, DecodeScratch& scratch);

// The status file decoded; absent when it cannot be read or does not decode.
std::optional<ServerStatus> readStatus(const AppPaths& paths);
std::optional<ServerStatus> readStatus(const AppPaths& paths, DecodeScratch& scratch);

// True exactly when something (a file, a directory, anything) exists at the paused flag path.
bool isPaused(const AppPaths& paths);

// The bundle's release file, else the installed one; absent when neither reads and decodes.
std::optional<ReleaseInfo> bundleRelease(const AppPaths& paths);

// True only when the isolation-check result file says "ok" is false.
bool lastAutoCheckFailed(const AppPaths& paths);
bool lastAutoCheckFailed(const AppPaths& paths, DecodeScratch& scratch);

// The helper's status file decoded; absent when it cannot be read or does not decode.
std::optional<HelperStatus> readHelperStatus(const AppPaths& paths);

// What the status line and the menu ask of the system each time they need it: nothing here is
// remembered between two questions.
class StatusSources {
 public:
  virtual ~StatusSources() = default;
  virtual bool paused() = 0;
  virtual platform::RegistrationState supervisorState() = 0;
  virtual bool lastAutoCheckFailed() = 0;
};

// The sources of the running application: the files under `paths` and the supervisor's handle.
class LiveStatusSources : public StatusSources {
 public:
  LiveStatusSources(const AppPaths& paths, platform::ServiceRegistration& supervisor, DecodeScratch& scratch)
      : paths_(paths), supervisor_(supervisor), scratch_(scratch) {}
  bool paused() override { return isPaused(paths_); }
  platform::RegistrationState supervisorState() override { return supervisor_.status(); }
  bool lastAutoCheckFailed() override { return core::lastAutoCheckFailed(paths_, scratch_); }

 private:
  const AppPaths& paths_;
  platform::ServiceRegistration& supervisor_;
  DecodeScratch& scratch_;
};

// The one-line status text. Reads the registration state and, past the first two rows, the
// paused flag, each once.
std::string label(const std::optional<ServerStatus>& status, StatusSources& sources);
// The same text appended to `out`.
void appendLabel(std::string& out, const std::optional<ServerStatus>& status, StatusSources& sources);

}  // namespace core
