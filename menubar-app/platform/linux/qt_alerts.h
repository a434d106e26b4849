// Alerts as Qt message boxes, with the application's icon.
#pragma once

#include <QPixmap>
#include <QString>

#include "menubar-app/platform/alerts.h"

namespace platform {

class QtAlerts : public Alerts {
 public:
  // `iconFile`: the application's icon, read when an alert is first shown (most runs show none).
  explicit QtAlerts(QString iconFile = {}) : iconFile_(std::move(iconFile)) {}
  int runModal(const Alert& alert) override;

 private:
  QString iconFile_;
  QPixmap icon_;
};

}  // namespace platform
