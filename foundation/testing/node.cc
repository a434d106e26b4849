#include "foundation/testing/node.h"

#include <gtest/gtest.h>

#include "foundation/process.h"

namespace vesprin_testing {

foundation::Json nodeValues(const std::string& node, const std::string& script) {
  const std::string module =
      "import { pathToFileURL } from \"node:url\";\n"
      "const load = (file) => import(pathToFileURL(file).href);\n"
      "const print = (value) => process.stdout.write(JSON.stringify(value));\n" +
      script;
  const auto result = foundation::runProcess(node, {"--input-type=module", "-e", module},
                                             {std::string("PATH=") + foundation::systemPath},
                                             foundation::OutputCapture::Separate);
  EXPECT_EQ(result.status, 0) << node << ": " << result.error;
  if (result.status != 0) return nullptr;
  const auto value = foundation::Json::parse(result.output, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << "node printed: " << result.output;
  return value.is_discarded() ? foundation::Json() : value;
}

std::string jsString(const std::string& text) { return foundation::Json(text).dump(); }

}  // namespace vesprin_testing
