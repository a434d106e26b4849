// Modal alerts, behind a seam so that tests answer them instead of a person.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct Alert {
  std::string message;      // the bold first line
  std::string informative;  // the text under it; may be empty
  // Button titles, the first one the default; empty means a single "OK".
  std::vector<std::string> buttons;

  bool operator==(const Alert&) const = default;
};

class Alerts {
 public:
  virtual ~Alerts() = default;

  // Shows `alert` modally and returns once it is dismissed: the index of the chosen button in
  // alert.buttons (0 for the single default button). Main thread only.
  virtual int runModal(const Alert& alert) = 0;
};

}  // namespace platform
