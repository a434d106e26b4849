// The code-signature checks of an update, through the system's codesign tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.h"

namespace macsim::updates {

class CodeSignature {
 public:
  virtual ~CodeSignature() = default;

  // The team the bundle at `bundle` is signed by; failure when it is unsigned, signed without
  // a team, or the tool fails.
  virtual foundation::Result<std::string> teamIdentifier(const std::string& bundle) = 0;

  // Success when the bundle's signature, nested code included, is valid and satisfies
  // `requirement`; failure with the tool's words otherwise.
  virtual foundation::Status verify(const std::string& bundle, const std::string& requirement) = 0;
};

// Runs the codesign tool at `tool` (`-dv --verbose=2`, and `--verify --deep --strict -R`).
class CodesignTool : public CodeSignature {
 public:
  explicit CodesignTool(std::string tool = "/usr/bin/codesign") : tool_(std::move(tool)) {}
  foundation::Result<std::string> teamIdentifier(const std::string& bundle) override;
  foundation::Status verify(const std::string& bundle, const std::string& requirement) override;

 private:
  std::string tool_;
};

// The TeamIdentifier line of `codesign -dv` output; absent when there is none or it says
// "not set".
std::optional<std::string> teamFromDisplay(std::string_view output);

// The requirement an update must satisfy: signed by a trusted anchor, with the running
// application's identifier and team. Absent when either holds characters the requirement
// language would read as syntax.
std::optional<std::string> updateRequirement(const std::string& identifier, const std::string& team);

}  // namespace macsim::updates
