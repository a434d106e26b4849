// The application's standard user-defaults domain.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/result.h"

namespace platform {

class UserDefaults {
 public:
  virtual ~UserDefaults() = default;

  // The boolean stored under `key`; absent when there is none or it is of another type.
  virtual std::optional<bool> boolean(const std::string& key) = 0;

  // The array of strings stored under `key`; absent when there is none, it is no array, or an
  // element is no string.
  virtual std::optional<std::vector<std::string>> strings(const std::string& key) = 0;

  // Stores `value` under `key`, replacing what was there and keeping every other key. Fails
  // with a message when the store cannot be written; what was stored before stays whole.
  virtual foundation::Status setBoolean(const std::string& key, bool value) = 0;
  virtual foundation::Status setStrings(const std::string& key, const std::vector<std::string>& value) = 0;
};

}  // namespace platform
