// The general pasteboard (the clipboard), read only.
#pragma once

#include <optional>
#include <string>

namespace platform {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  // The text on the pasteboard now, as UTF-8; absent when it holds no text. Main thread only.
  virtual std::optional<std::string> text() = 0;
};

}  // namespace platform
