#include "menubar-app/core/model/updates.h"

namespace core {

std::set<std::string> allowedChannels(const std::optional<ReleaseInfo>& release) {
  if (release && release->channel == betaChannel) return {betaChannel};
  return {};
}

}  // namespace core
