// The application's side of its software updates: the updater exists only when the
// information dictionary names an update feed, offers updates on the release's channel, and
// installs a ready update at once; the menu's "Check for Updates…" is its own check.
#pragma once

#include <functional>
#include <set>
#include <string>

namespace core {

class MenuController;

namespace updates {

// The step of start-up that sets up updaterController: made once and started, with the
// controller as its delegate, when the information dictionary holds the feed address.
void startUpdater(MenuController& controller);
// "Check for Updates…": the updater's own user-initiated check.
void checkForUpdates(MenuController& controller);

// The delegate's answers. The channels are read from the release file afresh at each question.
std::set<std::string> allowedChannels(MenuController& controller);
// Runs `installNow` at once and answers true: an update never waits for the person to quit.
bool installUpdateOnQuit(MenuController& controller, const std::function<void()>& installNow);

}  // namespace updates

}  // namespace core
