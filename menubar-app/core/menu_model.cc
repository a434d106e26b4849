#include "menubar-app/core/menu_model.h"

namespace core {

MenuItem information(std::string title) {
  return MenuItem{MenuItem::Kind::information, std::move(title), MenuAction::none, false, ""};
}

MenuItem command(std::string title, MenuAction action, bool enabled, std::string keyEquivalent) {
  return MenuItem{MenuItem::Kind::command, std::move(title), action, enabled, std::move(keyEquivalent)};
}

MenuItem separator() { return MenuItem{MenuItem::Kind::separator, "", MenuAction::none, false, ""}; }

RefreshValues deriveValues(std::optional<ServerStatus> status) {
  RefreshValues values;
  values.status = std::move(status);
  const auto& s = values.status;
  values.paired = s && s->paired;
  if (values.paired) values.controls = s->ownerControls;
  values.controlsOn = values.controls && (values.controls->gui || values.controls->screen);
  values.online = s && s->state == "online";
  return values;
}

std::vector<MenuItem> menuItems(const RefreshValues& values, bool hasUpdater, StatusSources& sources) {
  const auto& status = values.status;
  std::vector<MenuItem> items;
  items.push_back(information(label(status, sources)));
  if (status && status->version) items.push_back(information("Version " + *status->version));

  bool updateShown = false;
  if (status && status->update) {
    const auto& update = *status->update;
    const std::string available = update.available ? " " + *update.available : "";
    if (update.state == "waiting") {
      items.push_back(information("Update" + available + " ready: installs when sessions finish"));
      updateShown = true;
    } else if (update.state == "restarting") {
      items.push_back(information("Installing update" + available + "\u2026"));
      updateShown = true;
    }
  }
  if (!updateShown && !hasUpdater) items.push_back(information("Automatic updates are off for this build"));

  if (values.controls && values.controls->gui) items.push_back(information("\u26A0\uFE0E Agents can open apps on this Mac"));
  if (values.controls && values.controls->screen)
    items.push_back(information("\u26A0\uFE0E Members can watch and control this screen"));

  const bool needsAccess = status && status->fullDiskAccess.has_value() && !*status->fullDiskAccess;
  if (needsAccess) {
    items.push_back(information("Sessions need Full Disk Access for Vesprin Server Helper"));
    items.push_back(command("Allow Full Disk Access\u2026", MenuAction::showAccess));
  }

  const bool isolation = values.paired && (!status->fullDiskAccess || *status->fullDiskAccess) &&
                         status->state != "checking" && status->qualification && !status->qualification->qualified;
  if (isolation) {
    if (sources.lastAutoCheckFailed()) {
      items.push_back(information(
          "This Mac didn't pass its isolation checks, so sessions are off. They run again by themselves in a few hours."));
      items.push_back(command("Run isolation checks now\u2026", MenuAction::runQualification));
    } else {
      items.push_back(information("Checking session isolation shortly. Sessions start once it passes."));
    }
  }

  if (values.controlsOn) {
    items.push_back(information("Turn these off in Vesprin under Settings > Account"));
    items.push_back(command("Open Privacy & Security settings", MenuAction::openPrivacySettings));
  }

  items.push_back(separator());
  if (sources.supervisorState() != platform::RegistrationState::enabled)
    items.push_back(command("Allow Vesprin Server to run\u2026", MenuAction::showSetup));
  if (status && !status->paired) items.push_back(command("Pair this Mac\u2026", MenuAction::showPairingWindow));
  items.push_back(command(sources.paused() ? "Resume Vesprin Server" : "Pause Vesprin Server", MenuAction::togglePause,
                          values.paired));
  items.push_back(command("Open supervisor log", MenuAction::openLog));
  if (hasUpdater) items.push_back(command("Check for Updates\u2026", MenuAction::checkForUpdates));
  items.push_back(command("Uninstall Vesprin Server\u2026", MenuAction::uninstall));
  items.push_back(command("Quit menu", MenuAction::terminate, true, "q"));
  return items;
}

StatusItemAppearance statusItemAppearance(const RefreshValues& values, bool hasIcon, StatusSources& sources) {
  StatusItemAppearance appearance;
  appearance.showsIcon = hasIcon;
  if (hasIcon) {
    if (sources.paused()) {
      appearance.title = " Paused";
    } else if (values.controlsOn) {
      appearance.title = " \u26A0\uFE0E";
    }
    appearance.dimmed = !values.online;
    appearance.toolTip = "Vesprin Server: " + label(values.status, sources);
    return appearance;
  }
  const char* symbol = "\u25CB";
  if (sources.paused()) {
    symbol = "\u23F8";
  } else if (!values.status) {
    symbol = "\u25CB";
  } else if (values.online && values.controlsOn) {
    symbol = "\u25C9";
  } else if (values.online) {
    symbol = "\u25CF";
  }
  appearance.title = std::string("Vesprin ") + symbol;
  return appearance;
}

}  // namespace core
