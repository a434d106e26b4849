// Which bundle an executable belongs to, by the rule macOS's main bundle follows: the X.app of
// X.app/Contents/MacOS/NAME. A program elsewhere in a bundle (Contents/Resources/tool) belongs
// to none: it is code of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace macsim::bundle {

// The "X.app" directory that holds `executable` as X.app/Contents/MacOS/NAME, taken as written
// (no component resolved or dropped); absent otherwise, and for a bundle named just ".app".
// "/Applications/A.app/Contents/MacOS/A" → "/Applications/A.app".
std::optional<std::string> bundleOfExecutable(std::string_view executable);

// The bundle of this process's executable. macOS reports it by the path the program was
// started by, links and all: `startedAs` (argv[0]) when given, else the path the kernel
// recorded at exec, when it is absolute and names this very executable; otherwise by the
// executable's resolved path. Absent when the executable lies in no bundle.
std::optional<std::string> mainBundlePath(const char* startedAs = nullptr);

}  // namespace macsim::bundle
