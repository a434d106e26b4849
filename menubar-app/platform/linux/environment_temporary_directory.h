// The user's temporary directory as the environment names it (TMPDIR, which the system sets
// for each user's session to the user's own folder), as the platform's own lookup does.
#pragma once

#include "menubar-app/platform/temporary_directory.h"

namespace platform {

class EnvironmentTemporaryDirectory : public TemporaryDirectory {
 public:
  std::string path() override;
};

// TMPDIR's value when it is an absolute path (with a final "/"), else "/tmp/".
std::string temporaryDirectoryFrom(const char* tmpdir);

}  // namespace platform
