#include "menubar-app/core/model/menu_model.h"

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

namespace {

// Writes rows over the items a vector holds, reusing their storage; ends with exactly the rows
// written.
class Rows {
 public:
  explicit Rows(std::vector<MenuItem>& items) : items_(items) {}
  ~Rows() { items_.resize(count_); }

  // A row of `kind` whose title is `parts` joined; every field is set.
  std::string& add(MenuItem::Kind kind, std::initializer_list<std::string_view> parts, MenuAction action = MenuAction::none,
                   bool enabled = false, std::string_view keyEquivalent = {}) {
    if (count_ == items_.size()) items_.emplace_back();
    MenuItem& item = items_[count_++];
    item.kind = kind;
    item.action = action;
    item.enabled = enabled;
    item.keyEquivalent.assign(keyEquivalent);
    item.title.clear();
    for (const auto part : parts) item.title.append(part);
    return item.title;
  }
  std::string& information(std::initializer_list<std::string_view> parts) {
    return add(MenuItem::Kind::information, parts);
  }
  void command(std::string_view title, MenuAction action, bool enabled = true, std::string_view keyEquivalent = {}) {
    add(MenuItem::Kind::command, {title}, action, enabled, keyEquivalent);
  }
  void separator() { add(MenuItem::Kind::separator, {}); }

 private:
  std::vector<MenuItem>& items_;
  std::size_t count_ = 0;
};

}  // namespace

std::vector<MenuItem> menuItems(const RefreshValues& values, bool hasUpdater, StatusSources& sources) {
  std::vector<MenuItem> items;
  menuItems(values, hasUpdater, sources, items);
  return items;
}

void menuItems(const RefreshValues& values, bool hasUpdater, StatusSources& sources, std::vector<MenuItem>& items) {
  const auto& status = values.status;
  items.reserve(19);  // every row that can show
  Rows rows(items);
  appendLabel(rows.information({}), status, sources);
  if (status && status->version) rows.information({"Version ", *status->version});

  bool updateShown = false;
  if (status && status->update) {
    const auto& update = *status->update;
    const std::string_view space = update.available ? " " : "";
    const std::string_view available = update.available ? std::string_view(*update.available) : "";
    if (update.state == "waiting") {
      rows.information({"Update", space, available, " ready: installs when sessions finish"});
      updateShown = true;
    } else if (update.state == "restarting") {
      rows.information({"Installing update", space, available, "\u2026"});
      updateShown = true;
    }
  }
  if (!updateShown && !hasUpdater) rows.information({"Automatic updates are off for this build"});

  if (values.controls && values.controls->gui) rows.information({"\u26A0\uFE0E Agents can open apps on this Mac"});
  if (values.controls && values.controls->screen) rows.information({"\u26A0\uFE0E Members can watch and control this screen"});

  const bool needsAccess = status && status->fullDiskAccess.has_value() && !*status->fullDiskAccess;
  if (needsAccess) {
    rows.information({"Sessions need Full Disk Access for Vesprin Server Helper"});
    rows.command("Allow Full Disk Access\u2026", MenuAction::showAccess);
  }

  const bool isolation = values.paired && (!status->fullDiskAccess || *status->fullDiskAccess) &&
                         status->state != "checking" && status->qualification && !status->qualification->qualified;
  if (isolation) {
    if (sources.lastAutoCheckFailed()) {
      rows.information(
          {"This Mac didn't pass its isolation checks, so sessions are off. They run again by themselves in a few hours."});
      rows.command("Run isolation checks now\u2026", MenuAction::runQualification);
    } else {
      rows.information({"Checking session isolation shortly. Sessions start once it passes."});
    }
  }

  if (values.controlsOn) {
    rows.information({"Turn these off in Vesprin under Settings > Account"});
    rows.command("Open Privacy & Security settings", MenuAction::openPrivacySettings);
  }

  rows.separator();
  if (sources.supervisorState() != platform::RegistrationState::enabled)
    rows.command("Allow Vesprin Server to run\u2026", MenuAction::showSetup);
  if (status && !status->paired) rows.command("Pair this Mac\u2026", MenuAction::showPairingWindow);
  rows.command(sources.paused() ? "Resume Vesprin Server" : "Pause Vesprin Server", MenuAction::togglePause, values.paired);
  rows.command("Open supervisor log", MenuAction::openLog);
  if (hasUpdater) rows.command("Check for Updates\u2026", MenuAction::checkForUpdates);
  rows.command("Uninstall Vesprin Server\u2026", MenuAction::uninstall);
  rows.command("Quit menu", MenuAction::terminate, true, "q");
}

StatusItemAppearance statusItemAppearance(const RefreshValues& values, bool hasIcon, StatusSources& sources) {
  StatusItemAppearance appearance;
  statusItemAppearance(values, hasIcon, sources, appearance);
  return appearance;
}

void statusItemAppearance(const RefreshValues& values, bool hasIcon, StatusSources& sources,
                          StatusItemAppearance& appearance) {
  appearance.showsIcon = hasIcon;
  appearance.title.clear();
  if (hasIcon) {
    if (sources.paused()) {
      appearance.title = " Paused";
    } else if (values.controlsOn) {
      appearance.title = " \u26A0\uFE0E";
    }
    appearance.dimmed = !values.online;
    if (!appearance.toolTip) appearance.toolTip.emplace();
    appearance.toolTip->assign("Vesprin Server: ");
    appendLabel(*appearance.toolTip, values.status, sources);
    return;
  }
  appearance.dimmed = false;
  appearance.toolTip.reset();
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
  appearance.title.assign("Vesprin ").append(symbol);
}

}  // namespace core
