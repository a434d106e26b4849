// Code signatures of registered daemons. The service-management facility records a daemon
// program's signing identity when it is registered and runs the program only while the
// program file's own signature is valid and still names that identity. The simulated Mac's
// codesign tool is asked through its command line, as a launcher would ask the system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.h"

namespace macsim::launchd {

struct CodeIdentity {
  std::string identifier;
  std::string team;  // empty: signed without a team
  bool operator==(const CodeIdentity&) const = default;
};

// A signing identifier as a requirement can quote it: letters, digits, ".", "-" and "_", at
// most 255 of them. A team identifier: 10 upper-case letters and digits.
bool validIdentifier(std::string_view text);
bool validTeam(std::string_view text);

// The identity in `codesign -dv --verbose=2` output (its standard error): the values of the
// "Identifier=" and "TeamIdentifier=" lines, the team empty for "not set". Absent when either
// line is missing or its value could not stand in a requirement.
std::optional<CodeIdentity> parseDisplayedIdentity(std::string_view output);

// The requirement every launch of a program with `identity` must satisfy: its identifier, a
// trusted anchor, and its team when it was signed with one.
std::string launchRequirement(const CodeIdentity& identity);

// The signature checks the service needs.
class CodeSigning {
 public:
  virtual ~CodeSigning() = default;
  // The identity of `program`'s own signature; a failure (codesign's words) when it has none
  // or it cannot be read.
  virtual foundation::Result<CodeIdentity> identify(const std::string& program) = 0;
  // Success when `program`'s own signature is valid and satisfies launchRequirement(identity);
  // a failure with codesign's words otherwise.
  virtual foundation::Status verify(const std::string& program, const CodeIdentity& identity) = 0;
  // Success when the file `relative` of `bundle` is as the bundle's seal has it, the seal valid
  // and from a trusted signer (the rest of the bundle may have changed: its program answers for
  // that); a failure with codesign's words otherwise.
  virtual foundation::Status verifySealedFile(const std::string& bundle, const std::string& relative) = 0;
};

// CodeSigning by running the simulated Mac's codesign at `tool`; `anchors` is passed as
// --anchors when set (a service under a test root has its trusted keys there).
class CodesignTool : public CodeSigning {
 public:
  CodesignTool(std::string tool, std::optional<std::string> anchors);
  foundation::Result<CodeIdentity> identify(const std::string& program) override;
  foundation::Status verify(const std::string& program, const CodeIdentity& identity) override;
  foundation::Status verifySealedFile(const std::string& bundle, const std::string& relative) override;

 private:
  std::string tool_;
  std::optional<std::string> anchors_;
};

}  // namespace macsim::launchd
