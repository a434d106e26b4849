// Alerts as Qt message boxes, with the application's icon.
#pragma once

#include <QPixmap>

#include "menubar-app/platform/alerts.h"

namespace platform {

class QtAlerts : public Alerts {
 public:
  explicit QtAlerts(QPixmap icon = {}) : icon_(std::move(icon)) {}
  int runModal(const Alert& alert) override;

 private:
  QPixmap icon_;
};

}  // namespace platform
