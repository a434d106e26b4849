// The Trash: ~/.Trash, and the names the Finder gives items whose name is taken there.
#pragma once

#include <string>

#include "foundation/result.h"

namespace macsim::workspace {

// The `attempt`-th name for `name` in a folder where it is taken (attempt 1 is `name` itself):
// " N" (N = attempt) goes before the extension, so "report.txt" → "report 2.txt",
// "Vesprin Server.app" → "Vesprin Server 2.app", "notes" → "notes 2", ".profile" → ".profile 2".
std::string trashCandidateName(const std::string& name, int attempt);

// Moves `path` into `trash` (made with mode 0700 when missing) under its own name, or the first
// free trashCandidateName; never replaces anything there. Answers the new path. Fails when
// nothing is at `path`, it is the Trash itself or holds it, or the move fails (another file
// system included: the item stays where it was).
foundation::Result<std::string> moveIntoTrash(const std::string& path, const std::string& trash);

}  // namespace macsim::workspace
