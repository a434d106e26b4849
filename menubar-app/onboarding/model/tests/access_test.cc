// The Full Disk Access window's decisions: where it goes beside System Settings, its steps for
// the running system, when the helper's report counts as the grant, and the tile's operations.
#include <gtest/gtest.h>

#include "menubar-app/onboarding/model/access.h"
#include "menubar-app/onboarding/model/drag_tile.h"
#include "menubar-app/onboarding/model/placement.h"

using onboarding::Point;
using onboarding::Rect;
using onboarding::Screen;
using platform::WindowListEntry;

namespace {

WindowListEntry window(std::optional<std::string> owner, std::optional<long long> layer,
                       std::optional<std::map<std::string, double>> bounds) {
  return WindowListEntry{std::move(owner), layer, std::move(bounds)};
}

std::map<std::string, double> at(double x, double y, double width, double height = 600) {
  return {{"X", x}, {"Y", y}, {"Width", width}, {"Height", height}};
}

// A 1440 × 900 screen with a 25-point menu bar and a 70-point Dock, in bottom-left coordinates.
const Screen laptop{{0, 0, 1440, 900}, {0, 70, 1440, 805}};
// A second screen to the right of it, 1920 × 1080, lower and without a Dock.
const Screen external{{1440, -180, 1920, 1080}, {1440, -180, 1920, 1055}};

}  // namespace

TEST(Placement, BesideTheFrontmostSystemSettingsWindowWithinTheVisibleFrame) {
  static const struct {
    const char* what;
    std::vector<WindowListEntry> windows;
    std::vector<Screen> screens;
    double height;
    std::optional<Point> origin;
  } cases[] = {
      {"right of it, tops level", {window("System Settings", 0, at(100, 100, 800))}, {laptop}, 300, Point{912, 500}},
      {"left of it when the right side is too narrow", {window("System Settings", 0, at(900, 100, 600))}, {laptop}, 300,
       Point{488, 500}},
      {"at the visible frame's left edge when neither side fits", {window("System Settings", 0, at(200, 100, 1100))},
       {laptop}, 300, Point{0, 500}},
      {"raised above the Dock", {window("System Settings", 0, at(100, 700, 800))}, {laptop}, 300, Point{912, 70}},
      {"lowered below the menu bar", {window("System Settings", 0, at(100, 0, 800))}, {laptop}, 300, Point{912, 575}},
      {"taller than the visible frame: the top edge wins", {window("System Settings", 0, at(100, 100, 800))}, {laptop},
       900, Point{912, -25}},
      {"the first entry at the normal layer counts, front to back",
       {window("System Settings", 3, at(10, 10, 100)), window("System Settings", 0, at(100, 100, 800)),
        window("System Settings", 0, at(500, 300, 200))},
       {laptop}, 300, Point{912, 500}},
      {"owner names are matched exactly",
       {window("System Settings ", 0, at(10, 10, 100)), window("system settings", 0, at(10, 10, 100)),
        window(std::nullopt, 0, at(10, 10, 100))},
       {laptop}, 300, std::nullopt},
      {"no System Settings window", {window("Finder", 0, at(100, 100, 800))}, {laptop}, 300, std::nullopt},
      {"no windows at all", {}, {laptop}, 300, std::nullopt},
      {"a window without bounds", {window("System Settings", 0, std::nullopt)}, {laptop}, 300, std::nullopt},
      {"a window without a layer", {window("System Settings", std::nullopt, at(100, 100, 800))}, {laptop}, 300,
       std::nullopt},
      {"missing entries count as 0", {window("System Settings", 0, std::map<std::string, double>{{"Width", 800}})},
       {laptop}, 300, Point{812, 575}},
      {"no screens", {window("System Settings", 0, at(100, 100, 800))}, {}, 300, std::nullopt},
      {"on the second screen, within its visible frame",
       {window("System Settings", 0, at(1500, 100, 800))}, {laptop, external}, 300, Point{2312, 500}},
      {"the second screen's right edge sends it left",
       {window("System Settings", 0, at(2800, 100, 500))}, {laptop, external}, 300, Point{2388, 500}},
      {"a window on no screen uses the primary one's visible frame",
       {window("System Settings", 0, at(-900, 700, 800))}, {laptop, external}, 300, Point{-88, 70}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(onboarding::placementBeside(c.windows, c.screens, 400, c.height), c.origin) << c.what;
}

TEST(AccessSteps, TheProtectionsRowComesThirdFromMacOS27Point3) {
  using onboarding::access::stepRows;
  const auto texts = [](const std::vector<onboarding::access::StepRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(std::to_string(row.badge) + " " + row.text);
    return out;
  };
  const std::vector<std::string> three = {
      "1 Click Open System Settings below.",
      "2 Turn on Vesprin Server Helper. If it isn\u2019t listed, drag it from below into the list.",
      "3 Enter your password if macOS asks.",
  };
  const std::vector<std::string> four = {
      three[0], three[1],
      "3 If macOS asks what to allow, choose Bypass System Protections. Removing users isn\u2019t limited to folders.",
      "4 Enter your password if macOS asks.",
  };
  static const struct {
    platform::OperatingSystemVersion version;
    bool fourRows;
  } cases[] = {
      {{0, 0, 0}, false},  {{15, 0, 0}, false}, {{26, 9, 9}, false}, {{27, 2, 9}, false},
      {{27, 3, 0}, true},  {{27, 3, 1}, true},  {{27, 4, 0}, true},  {{28, 0, 0}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(texts(stepRows(c.version)), c.fourRows ? four : three)
        << c.version.major << "." << c.version.minor << "." << c.version.patch;
}

TEST(AccessWatch, OnlyAReadableReportOfAccessCounts) {
  using onboarding::access::reportsAccess;
  static const struct {
    std::optional<std::string> text;
    bool granted;
  } cases[] = {
      {R"({"fullDiskAccess":true})", true},
      {R"({"checkedAt":"2025-01-01T00:00:00Z","fullDiskAccess":true,"version":1})", true},
      {R"({"fullDiskAccess":false})", false},
      {R"({"fullDiskAccess":"true"})", false},
      {R"({"fullDiskAccess":1})", false},
      {R"({"fullDiskAccess":null})", false},
      {R"({})", false},
      {R"([true])", false},
      {R"({"fullDiskAccess":tr)", false},  // caught half-written
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(reportsAccess(c.text), c.granted) << c.text.value_or("(unreadable)");
}

TEST(DragTile, OffersCopyLinkAndGenericOnlyOutsideTheApplication) {
  EXPECT_EQ(onboarding::tile::sourceOperationMask(true), 7u);
  EXPECT_EQ(onboarding::tile::sourceOperationMask(false), 0u);
}
