// Code requirements: the requirement language as far as the simulated Mac knows it, and
// whether an identity meets one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "macsim/tools/codesign/identity.h"

namespace macsim::codesign {

// A requirement of the requirement language, as far as the simulated Mac knows it:
// `anchor apple`, `anchor apple generic`, `identifier "X"` (or `identifier = "X"`),
// `certificate leaf[subject.OU] = "T"`, joined with `and` and `or`, grouped by parentheses.
struct Requirement {
  enum class Kind { And, Or, AnchorApple, AnchorAppleGeneric, Identifier, Team };
  Kind kind = Kind::And;
  std::string value;                  // Identifier, Team
  std::vector<Requirement> operands;  // And, Or
};

// Requirement source text (without the "=" that marks it on a command line).
foundation::Result<Requirement> parseRequirement(std::string_view text);

// codesign's -R argument: "=" followed by source text is that text; "-" reads the source from
// standard input; anything else is the path of a file holding it. The failure message is what
// codesign prints (a file that cannot be read: "ARG: No such file or directory" and
// "invalid requirement specification").
foundation::Result<Requirement> requirementFromArgument(const std::string& argument);

// Whether `identity` meets `requirement`. `anchor apple` (the platform vendor's own code) is
// never met by keys of the simulated Mac; `anchor apple generic` by a key among `anchorKeys`.
bool satisfies(const Requirement& requirement, const CodeIdentity& identity,
               const std::vector<std::string>& anchorKeys);

}  // namespace macsim::codesign
