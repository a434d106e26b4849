#include "menubar-app/core/menu.h"

#include <QAction>
#include <QKeySequence>

#include <string_view>

namespace core {

namespace {

// Menu titles are plain text; Qt reads "&" as a mnemonic marker.
QString menuText(std::string_view title) {
  QString text = QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
  if (title.find('&') != std::string_view::npos) text.replace('&', "&&");
  return text;
}

// How a menu item shows on its Qt item.
struct Look {
  bool separator;
  std::string_view text;
  bool enabled;
  bool quitKey;
  bool operator==(const Look&) const = default;
};

Look lookOf(const MenuItem& item) {
  const bool separator = item.kind == MenuItem::Kind::separator;
  return Look{separator, separator ? std::string_view() : std::string_view(item.title), !separator && item.enabled,
              item.keyEquivalent == "q"};
}

// Gives `action` the look `to`, touching only what differs from `from` (what it shows now).
void restyle(QAction* action, const Look& from, const Look& to) {
  if (to.separator != from.separator) action->setSeparator(to.separator);
  if (to.text != from.text) action->setText(menuText(to.text));
  if (to.enabled != from.enabled) action->setEnabled(to.enabled);
  if (to.quitKey != from.quitKey) {
    action->setShortcut(to.quitKey ? QKeySequence(Qt::CTRL | Qt::Key_Q) : QKeySequence());
    // Also while the menu is not open.
    if (to.quitKey) action->setShortcutContext(Qt::ApplicationShortcut);
  }
}

}  // namespace

StatusMenu::StatusMenu(std::function<void(MenuAction)> perform) : perform_(std::move(perform)) {
  setObjectName(QStringLiteral("statusMenu"));
}

void StatusMenu::showItems(std::vector<MenuItem>& next) {
  // The menu holds exactly the model's items, in order. Each Qt item is touched only where its
  // model item changed: the items the old and the new list share at either end keep their
  // objects untouched (a row shown or hidden in the middle does not shift the rest), those in
  // between are rewritten in place, property by property, and the difference in number is
  // added or removed there. A menu that is open meanwhile changes in place instead of being
  // taken apart, and a tray that mirrors it hears only of what changed.
  const std::vector<MenuItem>& items = next;
  const std::vector<MenuItem> none;
  const std::vector<MenuItem>& shown = built_ ? shown_ : none;
  if (built_ && items == shown) return;

  std::size_t front = 0;
  while (front < items.size() && front < shown.size() && items[front] == shown[front]) ++front;
  std::size_t back = 0;
  while (back < items.size() - front && back < shown.size() - front &&
         items[items.size() - 1 - back] == shown[shown.size() - 1 - back])
    ++back;

  QList<QAction*> actions = this->actions();
  const std::size_t oldEnd = shown.size() - back, newEnd = items.size() - back;
  std::size_t i = front;
  for (; i < newEnd && i < oldEnd; ++i)
    restyle(actions[static_cast<qsizetype>(i)], lookOf(shown[i]), lookOf(items[i]));
  // Rows added: before the shared tail, or at the end.
  QAction* before = back > 0 ? actions[static_cast<qsizetype>(oldEnd)] : nullptr;
  for (; i < newEnd; ++i) {
    auto* action = new QAction(this);
    // What an item does is read from the model when it fires, wherever it then stands.
    QObject::connect(action, &QAction::triggered, this, [this, action] {
      const qsizetype at = this->actions().indexOf(action);
      if (at >= 0 && static_cast<std::size_t>(at) < shown_.size() &&
          shown_[static_cast<std::size_t>(at)].kind == MenuItem::Kind::command)
        perform_(shown_[static_cast<std::size_t>(at)].action);
    });
    restyle(action, Look{false, {}, true, false}, lookOf(items[i]));
    insertAction(before, action);
  }
  // Rows gone.
  for (std::size_t j = newEnd; j < oldEnd; ++j) {
    QAction* action = actions[static_cast<qsizetype>(j)];
    removeAction(action);
    delete action;
  }
  // What was shown becomes the storage the next refresh writes its items over.
  std::swap(shown_, next);
  built_ = true;
}

}  // namespace core
