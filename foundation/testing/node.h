// Tests that ask a Node.js module of ours for its values (the simulated Mac's stand-ins keep
// copies of constants and rules that the programs define).
#pragma once

#include <string>

#include "foundation/json.h"

namespace vesprin_testing {

// Runs `script` as an ES module with `node` (top-level await allowed) and returns what it wrote
// with print(value), parsed as JSON; null, with the test failed, when node fails or prints
// nothing that parses. The script also has load(path): the module at that file path.
foundation::Json nodeValues(const std::string& node, const std::string& script);

// `text` as a JavaScript string literal.
std::string jsString(const std::string& text);

}  // namespace vesprin_testing
