// The status item's menu as Qt items, kept equal to the model's items: each refresh hands it
// the items it built, and an item the user picks reports its action.
#pragma once

#include <QMenu>

#include <functional>
#include <vector>

#include "menubar-app/core/model/menu_model.h"

namespace core {

class StatusMenu : public QMenu {
 public:
  // `perform` runs the action of the item the user picks.
  explicit StatusMenu(std::function<void(MenuAction)> perform);

  // Makes the menu show `next`, which then is items(); `next` gets the storage of what was
  // shown before, for the next refresh to write over.
  void showItems(std::vector<MenuItem>& next);

  // What the menu shows, item by item.
  const std::vector<MenuItem>& items() const { return shown_; }

 private:
  std::function<void(MenuAction)> perform_;
  std::vector<MenuItem> shown_;
  bool built_ = false;
};

}  // namespace core
