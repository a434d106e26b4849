// The workspace through the simulated Mac's workspace library (Launch Services' side).
#pragma once

#include "menubar-app/platform/workspace.h"

namespace platform {

class MacsimWorkspace : public Workspace {
 public:
  foundation::Status openURL(const std::string& url) override;
  foundation::Status openFile(const std::string& path) override;
  void openURLs(const std::vector<std::string>& urls, const std::string& bundle, const std::vector<std::string>& arguments,
                bool newInstance, std::function<void(foundation::Status)> completion) override;
  void openApplication(const std::string& bundle, const std::vector<std::string>& arguments, bool newInstance,
                       std::function<void(foundation::Status)> completion) override;
  foundation::Status revealInFinder(const std::string& path) override;
  void moveToTrash(const std::string& path, std::function<void(foundation::Result<std::string>)> completion) override;
  std::optional<std::string> fileIcon(const std::string& path) override;
};

}  // namespace platform
