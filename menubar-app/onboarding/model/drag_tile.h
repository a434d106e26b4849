// The helper drag tile as values: its texts and which drag operations it offers where.
#pragma once

namespace onboarding::tile {

inline constexpr const char* nameText = "Vesprin Server Helper";
inline constexpr const char* hintText = "Drag into the Full Disk Access list";
inline constexpr const char* toolTip = "Drag Vesprin Server Helper into the Full Disk Access list in System Settings";
inline constexpr const char* dragDescription = "Drag";

// The operations of a drag, as the platform numbers them.
enum DragOperation : unsigned {
  noOperation = 0,
  copyOperation = 1,
  linkOperation = 2,
  genericOperation = 4,
};

// What the tile offers a drop target: copy, link and generic outside this application, nothing
// within it (its own windows never take the helper).
constexpr unsigned sourceOperationMask(bool outsideApplication) {
  return outsideApplication ? copyOperation | linkOperation | genericOperation : noOperation;
}

}  // namespace onboarding::tile
