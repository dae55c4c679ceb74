#include "gm-capture/platform/windows.hpp"

#include "gm-capture/fake_screen.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using gm_capture::Point;
using gm_capture::screen::FakeMonitor;
using gm_capture::screen::FakeScreen;
namespace windows = gm_capture::platform::windows;

FakeMonitor monitor(std::uint64_t id, std::string name, std::int32_t x, std::int32_t y,
                    std::uint32_t width, std::uint32_t height) {
  FakeMonitor m;
  m.id = id;
  m.name = std::move(name);
  m.x = x;
  m.y = y;
  m.width = width;
  m.height = height;
  return m;
}

// Two side by side: DP-1 at the origin, HDMI-1 to its right.
FakeScreen two_monitors(Point cursor) {
  FakeScreen screen;
  screen.monitor_list = {monitor(11, "DP-1", 0, 0, 1920, 1080),
                         monitor(22, "HDMI-1", 1920, 0, 1280, 1024)};
  screen.cursor = cursor;
  return screen;
}

TEST(TriggerSnapshot, TakesTheFirstMonitorHoldingThePointer) {
  struct Case {
    Point cursor;
    std::string monitor;  // empty: none holds it
  };
  const std::vector<Case> cases = {
      {{0, 0}, "DP-1"},                                 // left and top edges belong to the monitor
      {{1919, 1079}, "DP-1"},   {{1920, 0}, "HDMI-1"},  // the right edge belongs to the neighbour
      {{1920, 1023}, "HDMI-1"}, {{1920, 1024}, ""},     // below the neighbour: nobody
      {{-1, 10}, ""},           {{std::nan(""), 10}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cursor.x << "," << c.cursor.y);
    FakeScreen screen = two_monitors(c.cursor);
    const auto snapshot = windows::trigger_snapshot(screen);
    if (c.monitor.empty()) {
      ASSERT_FALSE(snapshot.has_value());
      EXPECT_EQ(snapshot.error(),
                "Failed to find monitor at cursor: No monitor found at cursor position");
    } else {
      ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
      EXPECT_EQ(snapshot->monitor_name, c.monitor);
      EXPECT_EQ(snapshot->monitor, c.monitor == "DP-1" ? 11u : 22u);
    }
  }
}

TEST(TriggerSnapshot, OverlappingMonitorsGoToTheFirstListed) {
  FakeScreen screen;
  screen.monitor_list = {monitor(1, "mirror-a", 0, 0, 1920, 1080),
                         monitor(2, "mirror-b", 0, 0, 1920, 1080)};
  screen.cursor = Point{100, 100};
  const auto snapshot = windows::trigger_snapshot(screen);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->monitor_name, "mirror-a");
}

TEST(TriggerSnapshot, RecordsGeometryScaleAndLogicalCursor) {
  FakeScreen screen = two_monitors({2000, 500});
  screen.dpi = 120.0;
  const auto snapshot = windows::trigger_snapshot(screen);
  ASSERT_TRUE(snapshot.has_value());
  const gm_capture::TriggerSnapshot expected{
      .monitor_name = "HDMI-1",
      .physical_cursor = {2000, 500},
      .monitor = 22,
      .monitor_x = 1920,
      .monitor_y = 0,
      .monitor_width = 1280,
      .monitor_height = 1024,
      .scale = 1.25,
      .logical_cursor = {1600, 400},  // desktop coordinates / scale, not monitor-relative
  };
  EXPECT_EQ(*snapshot, expected);

  FakeScreen at_120 = two_monitors({1000, 500});
  at_120.dpi = 120.0;
  EXPECT_EQ(windows::trigger_snapshot(at_120)->logical_cursor, (Point{800, 400}));
}

TEST(TriggerSnapshot, ScaleFallsBackToOneWithoutAUsableDpi) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<std::optional<double>, double>> cases = {
      {96.0, 1.0},  {144.0, 1.5},        {std::nullopt, 1.0}, {0.0, 1.0},
      {-96.0, 1.0}, {std::nan(""), 1.0}, {inf, 1.0},
  };
  for (const auto& [dpi, scale] : cases) {
    SCOPED_TRACE(testing::Message() << (dpi ? *dpi : -1.0));
    FakeScreen screen = two_monitors({10, 10});
    screen.dpi = dpi;
    const auto snapshot = windows::trigger_snapshot(screen);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->scale, scale);
  }
}

TEST(TriggerSnapshot, FailuresBecomeTheirDisplayText) {
  struct Case {
    std::string label;
    std::function<void(FakeScreen&)> break_it;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"pointer", [](FakeScreen& s) { s.cursor = std::unexpected(std::string("no pointer")); },
       "Failed to get cursor position: QueryPointer failed: no pointer"},
      {"listing", [](FakeScreen& s) { s.list_error = "RandR GetMonitors failed: BadMatch"; },
       "Failed to find monitor at cursor: Failed to list monitors: RandR GetMonitors failed: "
       "BadMatch"},
      {"name", [](FakeScreen& s) { s.monitor_list[0].name_error = "atom gone"; },
       "Failed to find monitor at cursor: Failed to read monitor name: atom gone"},
      {"x", [](FakeScreen& s) { s.monitor_list[0].x_error = "gone"; },
       "Failed to find monitor at cursor: Failed to read monitor x: gone"},
      {"y", [](FakeScreen& s) { s.monitor_list[0].y_error = "gone"; },
       "Failed to find monitor at cursor: Failed to read monitor y: gone"},
      {"width", [](FakeScreen& s) { s.monitor_list[0].width_error = "gone"; },
       "Failed to find monitor at cursor: Failed to read monitor width: gone"},
      {"height", [](FakeScreen& s) { s.monitor_list[0].height_error = "gone"; },
       "Failed to find monitor at cursor: Failed to read monitor height: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeScreen screen = two_monitors({10, 10});
    c.break_it(screen);
    const auto snapshot = windows::trigger_snapshot(screen);
    ASSERT_FALSE(snapshot.has_value());
    EXPECT_EQ(snapshot.error(), c.error);
  }
}

TEST(TriggerSnapshot, ABadMonitorListedBeforeTheGoodOneFailsTheSnapshot) {
  FakeScreen screen;
  screen.monitor_list = {monitor(1, "broken", 0, 0, 0, 1080),
                         monitor(2, "good", 1920, 0, 1920, 1080)};
  screen.cursor = Point{2500, 500};
  const auto snapshot = windows::trigger_snapshot(screen);
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_EQ(snapshot.error(),
            "Failed to find monitor at cursor: Invalid monitor geometry: origin=(0, 0), "
            "size=(0x1080)");

  // Listed after the monitor holding the pointer, it is never read.
  std::swap(screen.monitor_list[0], screen.monitor_list[1]);
  EXPECT_TRUE(windows::trigger_snapshot(screen).has_value());
}

TEST(MonitorScaleAt, ConvertsThePointSaturatingAndNanAsZero) {
  FakeScreen screen;
  screen.monitor_list = {monitor(5, "origin", 0, 0, 10, 10),
                         monitor(6, "far", 2147483000, 0, 1000, 10)};
  EXPECT_EQ(windows::monitor_scale_at(screen, std::nan(""), std::nan(""))->first, 5u);
  EXPECT_EQ(windows::monitor_scale_at(screen, 9.9, 9.9)->first, 5u);    // truncated
  EXPECT_EQ(windows::monitor_scale_at(screen, -0.9, -0.9)->first, 5u);  // toward zero
  EXPECT_EQ(windows::monitor_scale_at(screen, 1e12, 5)->first, 6u);     // saturated
  const auto none = windows::monitor_scale_at(screen, 50, 50);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(),
            "Failed to find monitor at cursor: no display at the trigger point");
}

}  // namespace
