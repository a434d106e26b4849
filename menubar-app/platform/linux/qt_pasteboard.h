// The general pasteboard as the Qt application's clipboard.
#pragma once

#include "menubar-app/platform/pasteboard.h"

namespace platform {

class QtPasteboard : public Pasteboard {
 public:
  std::optional<std::string> text() override;
};

}  // namespace platform
