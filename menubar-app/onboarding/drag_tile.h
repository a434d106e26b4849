// The tile in the Full Disk Access window that stands for one application bundle and can be
// dragged out of the window, straight into the Full Disk Access list, as the bundle's file URL.
#pragma once

#include <QWidget>

#include <string>

namespace onboarding {

class AppDragTile : public QWidget {
 public:
  // `url`: the file URL of the application bundle.
  explicit AppDragTile(std::string url);

  const std::string url;
};

}  // namespace onboarding
