#include "menubar-app/onboarding/drag_tile.h"

namespace onboarding {

AppDragTile::AppDragTile(std::string url) : url(std::move(url)) {}

}  // namespace onboarding
