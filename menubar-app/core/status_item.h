// The status item in the menu bar: a tray icon whose image carries the title and the dimmed
// look (a tray icon has no text of its own), its tooltip and its menu.
#pragma once

#include <QIcon>
#include <QImage>
#include <QObject>
#include <QSystemTrayIcon>

#include <optional>

#include "menubar-app/core/model/menu_model.h"

class QMenu;

namespace core {

// The image the status item shows for `appearance`: the template icon drawn in `ink` (the menu
// bar's colour) with the title after it, or the title alone; at half strength when dimmed.
// `height` is in device-independent pixels, drawn at `devicePixelRatio`.
QImage renderStatusItem(const StatusItemAppearance& appearance, const std::optional<QImage>& templateIcon,
                        const QColor& ink, int height = 22, qreal devicePixelRatio = 1.0);

// How strongly the dimmed look draws: the disabled look of a menu bar button.
inline constexpr qreal dimmedOpacity = 0.4;

// The "MenuBarIcon" image resource of the bundle at `bundlePath` (its 2x form when there is
// one), 18 by 18 points; absent when the resource is missing or unreadable.
std::optional<QImage> loadMenuBarIcon(const std::string& bundlePath);

class StatusItem : public QObject {
 public:
  StatusItem();

  // Gives the item its menu and shows it; from then on a click (either button) opens the menu.
  void attachMenu(QMenu* menu);
  QMenu* menu() const { return menu_; }

  // The image placed before the title; absent: the title alone.
  void setIcon(std::optional<QImage> icon) {
    icon_ = std::move(icon);
    drawn_.clear();
  }

  // Draws `appearance`; nothing happens when it is what the item shows already.
  void apply(const StatusItemAppearance& appearance);

  const std::optional<StatusItemAppearance>& appearance() const { return appearance_; }
  QImage image() const { return image_; }
  QString toolTip() const { return tray_.toolTip(); }
  bool visible() const { return tray_.isVisible(); }

 private:
  void draw();
  void widenEmbeddedIcon();
  QPoint menuPosition() const;

  QSystemTrayIcon tray_;
  QMenu* menu_ = nullptr;
  // The images drawn so far, by what they show: a status item goes back and forth between a
  // handful of looks, and drawing text (with its font fallbacks for the symbols) is the
  // dearest part of a refresh.
  struct Drawn {
    StatusItemAppearance look;  // without the tooltip, which is no part of the image
    QImage image;
    QIcon icon;  // the image as the tray takes it
  };
  std::vector<Drawn> drawn_;
  std::optional<QImage> icon_;
  std::optional<StatusItemAppearance> appearance_;
  QImage image_;
};

}  // namespace core
