/*
 * Runs crop_rect and capture_trigger_display against a FakeScreen, so monitors, pointer, DPI and
 * failures are plain data. A capture test builds a screen, takes a TriggerSnapshot from it, may
 * then alter the screen, and hands both to the capture. The outcome is a crop with its origin and
 * size, or an error whose text is compared. The snapshot has to come before the alteration,
 * because the refusals depend on the two disagreeing.
 */
#include "gm-capture/lookup_capture.hpp"

#include "gm-capture/fake_screen.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using gm_capture::CaptureError;
using gm_capture::Point;
using gm_capture::Size;
using gm_capture::TriggerSnapshot;
using gm_capture::lookup_capture::capture_trigger_display;
using gm_capture::lookup_capture::crop_rect;
using gm_capture::lookup_capture::CropRect;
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

// The second monitor starts where the first ends and sits 200 pixels higher, so its desktop y
// coordinates include negative ones. A dpi of 96 corresponds to scale 1.0.
FakeScreen desk(Point cursor, double dpi = 96.0) {
  FakeScreen screen;
  screen.monitor_list = {monitor(1, "DP-1", 0, 0, 1920, 1080),
                         monitor(2, "DP-2", 1920, -200, 2560, 1440)};
  screen.cursor = cursor;
  screen.dpi = dpi;
  return screen;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the caller goes on with a default snapshot.
TriggerSnapshot snapshot_of(FakeScreen& screen) {
  auto snapshot = windows::trigger_snapshot(screen);
  EXPECT_TRUE(snapshot.has_value()) << snapshot.error();
  return snapshot.value_or(TriggerSnapshot{});
}

TEST(CropRect, SizeFollowsTheScaleCappedAndClampedToTheImage) {
  struct Case {
    double scale;
    std::uint32_t image_width, image_height;
    std::uint32_t width, height;
  };
  // The base size is 480 × 270 times the scale, each side capped at 960 and then at the image.
  // Scale 2.5 gives 1200 × 675, so only the width is capped; 4.0 gives 1920 × 1080, so both are;
  // 3.0 on 300 × 100 ends as the whole image.
  const std::vector<Case> cases = {
      {1.0, 3840, 2160, 480, 270}, {1.25, 3840, 2160, 600, 338},  // 337.5 rounds up
      {1.5, 3840, 2160, 720, 405}, {2.0, 3840, 2160, 960, 540},  {2.5, 3840, 2160, 960, 675},
      {4.0, 3840, 2160, 960, 960}, {1.0, 800, 200, 480, 200},    {3.0, 300, 100, 300, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "scale " << c.scale << " on " << c.image_width << "x" << c.image_height);
    TriggerSnapshot trigger;
    trigger.scale = c.scale;
    trigger.physical_cursor = {c.image_width / 2.0, c.image_height / 2.0};
    const CropRect rect = crop_rect(trigger, c.image_width, c.image_height);
    EXPECT_EQ(rect.width, c.width);
    EXPECT_EQ(rect.height, c.height);
  }
}

TEST(CaptureTriggerDisplay, CentresOnThePointerAndSlidesAtTheEdges) {
  struct Case {
    std::string label;
    Point cursor;
    double dpi;
    CropRect rect;
    Point origin;
    Size size;
  };
  // The rect is relative to the monitor, while origin and size are desktop values divided by the
  // scale. At the right edge 1919 − 240 = 1679 slides back to 1920 − 480 = 1440. On the second
  // monitor the pointer is at (1080, 300) locally, which gives 780 and 131, and the height 338 /
  // 1.25 = 270.4 stays fractional.
  const std::vector<Case> cases = {
      {"centred", {960, 540}, 96, {720, 405, 480, 270}, {720, 405}, {480, 270}},
      {"left edge", {100, 540}, 96, {0, 405, 480, 270}, {0, 405}, {480, 270}},
      {"right edge", {1919, 1079}, 96, {1440, 810, 480, 270}, {1440, 810}, {480, 270}},
      // 1.25: 600 × 338, cursor − 300 and cursor − 169 on the second monitor.
      {"second monitor scaled",
       {3000, 100},
       120,
       {780, 131, 600, 338},
       {(1920 + 780) / 1.25, (-200 + 131) / 1.25},
       {480, 270.4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeScreen screen = desk(c.cursor, c.dpi);
    const auto trigger = snapshot_of(screen);
    const auto capture = capture_trigger_display(screen, trigger);
    ASSERT_TRUE(capture.has_value()) << capture.error().display();
    const auto& crop = *capture->crop;
    EXPECT_EQ((CropRect{static_cast<std::uint32_t>(crop.x()), static_cast<std::uint32_t>(crop.y()),
                        static_cast<std::uint32_t>(crop.width()),
                        static_cast<std::uint32_t>(crop.height())}),
              c.rect);
    EXPECT_DOUBLE_EQ(capture->origin.x, c.origin.x);
    EXPECT_DOUBLE_EQ(capture->origin.y, c.origin.y);
    EXPECT_DOUBLE_EQ(capture->size.width, c.size.width);
    EXPECT_DOUBLE_EQ(capture->size.height, c.size.height);
    // The crop keeps the picture of the whole monitor, so this width is the monitor's and not the
    // crop's.
    EXPECT_EQ(crop.image().width(), static_cast<std::uint32_t>(trigger.monitor_width));

    // The crop's first and last pixels are the desktop pixels under them.
    const auto rgba = crop.rgba();
    ASSERT_NE(rgba, nullptr);
    // Packs the R, G, B, A bytes at a byte offset into 0xAARRGGBB, the layout that pixel_at is
    // compared in.
    const auto pixel = [&](std::size_t offset) {
      return static_cast<std::uint32_t>((*rgba)[offset + 3]) << 24 |
             static_cast<std::uint32_t>((*rgba)[offset]) << 16 |
             static_cast<std::uint32_t>((*rgba)[offset + 1]) << 8 | (*rgba)[offset + 2];
    };
    // Widened to signed 64 bits before adding, because the second monitor gives −200 + 131 = −69,
    // which unsigned arithmetic would wrap.
    const auto left = static_cast<std::int64_t>(trigger.monitor_x) + c.rect.x;
    const auto top = static_cast<std::int64_t>(trigger.monitor_y) + c.rect.y;
    EXPECT_EQ(pixel(0), FakeScreen::pixel_at(left, top));
    // The last four bytes are the bottom right pixel, so a wrong row length or a shifted row start
    // shows up here even if the first pixel is right.
    EXPECT_EQ(pixel(rgba->size() - 4),
              FakeScreen::pixel_at(left + c.rect.width - 1, top + c.rect.height - 1));
  }
}

// The monitor is 200 high, less than the 270 wanted at scale 1.0, so the height shrinks to 200 and
// y can only be 0. The width still fits and keeps its 480.
TEST(CaptureTriggerDisplay, ASmallMonitorIsTakenWholeInThatDirection) {
  FakeScreen screen;
  screen.monitor_list = {monitor(7, "small", 0, 0, 800, 200)};
  screen.cursor = Point{700, 150};
  const auto capture = capture_trigger_display(screen, snapshot_of(screen));
  ASSERT_TRUE(capture.has_value());
  EXPECT_EQ(capture->crop->width(), 480);
  EXPECT_EQ(capture->crop->height(), 200);
  EXPECT_EQ(capture->crop->x(), 320);  // round(700 − 240) = 460, slid back to 800 − 480
  EXPECT_EQ(capture->crop->y(), 0);
}

// The trigger's monitor is DP-1, at index 0 of the list, so the changes to monitor_list[0] hit the
// one that was snapshotted. Changes made before the capture and changes made during the grab must
// give different messages, which shows that the geometry is compared both before and after the
// picture is taken.
TEST(CaptureTriggerDisplay, RefusesADisplayThatChanged) {
  struct Case {
    std::string label;
    std::function<void(FakeScreen&)> before_capture;  // between trigger and capture
    // Handed to the fake screen instead of being called by the test, so the first geometry check
    // still sees the old state.
    std::function<void(FakeScreen&)> during_capture;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unplugged", [](FakeScreen& s) { s.monitor_list.erase(s.monitor_list.begin()); }, nullptr,
       "Failed to find monitor at cursor: trigger display was removed"},
      {"renamed", [](FakeScreen& s) { s.monitor_list[0].name = "DP-9"; }, nullptr,
       "Failed to find monitor at cursor: trigger display was removed"},
      {"scaling changed", [](FakeScreen& s) { s.dpi = 144.0; }, nullptr,
       "Failed to find monitor at cursor: trigger display geometry changed; retry lookup"},
      {"mode changed", [](FakeScreen& s) { s.monitor_list[0].width = 1600; }, nullptr,
       "Failed to find monitor at cursor: trigger display geometry changed; retry lookup"},
      {"moved", [](FakeScreen& s) { s.monitor_list[0].x = 10; }, nullptr,
       "Failed to find monitor at cursor: trigger display geometry changed; retry lookup"},
      {"other monitor at the point",
       [](FakeScreen& s) {
         // DP-1 is still present and unchanged, but the overlay now comes first in the list and
         // covers the pointer at (500, 500). Finding the trigger's monitor by name is therefore
         // not enough to pass.
         s.monitor_list.insert(s.monitor_list.begin(), monitor(9, "overlay", 0, 0, 800, 800));
       },
       nullptr, "Failed to find monitor at cursor: trigger display geometry changed; retry lookup"},
      {"rearranged while grabbing", nullptr, [](FakeScreen& s) { s.monitor_list[0].y = 100; },
       "Failed to find monitor at cursor: display changed during capture; retry lookup"},
      {"rescaled while grabbing", nullptr, [](FakeScreen& s) { s.dpi = 192.0; },
       "Failed to find monitor at cursor: display changed during capture; retry lookup"},
      {"name unreadable", [](FakeScreen& s) { s.monitor_list[0].name_error = "atom gone"; },
       nullptr, "Failed to find monitor at cursor: atom gone"},
      {"listing failed", [](FakeScreen& s) { s.list_error = "connection lost"; }, nullptr,
       "Failed to find monitor at cursor: connection lost"},
      {"grab failed", [](FakeScreen& s) { s.capture_error = "GetImage failed: BadMatch"; }, nullptr,
       "Failed to capture screenshot: GetImage failed: BadMatch"},
      {"picture of another size",
       [](FakeScreen& s) {
         // One row short of the 1920 × 1080 monitor, the smallest difference that has to be
         // refused.
         s.captured_size = std::pair<std::uint32_t, std::uint32_t>{1920, 1079};
       },
       nullptr, "Failed to capture screenshot: captured dimensions do not match trigger monitor"},
      {"geometry unreadable after the grab", nullptr,
       [](FakeScreen& s) { s.monitor_list[0].height_error = "gone"; },
       "Failed to find monitor at cursor: Failed to read monitor height: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeScreen screen = desk({500, 500});
    // Taken while the desk is still intact; the hooks are applied only afterwards.
    const auto trigger = snapshot_of(screen);
    // A null hook is an empty std::function, and calling one would throw.
    if (c.before_capture) c.before_capture(screen);
    screen.during_capture = c.during_capture;
    const auto capture = capture_trigger_display(screen, trigger);
    ASSERT_FALSE(capture.has_value());
    EXPECT_EQ(capture.error().display(), c.error);
  }
}

TEST(CaptureTriggerDisplay, FindsTheMonitorByNameWithoutReadingOthersGeometry) {
  // A broken monitor before the trigger's one fails a snapshot, but the capture only reads
  // names until it finds the trigger's monitor.
  FakeScreen screen = desk({2500, 300});
  // The pointer at (2500, 300) is on DP-2, the second entry, so the capture has to pass over other
  // monitors to reach it.
  const auto trigger = snapshot_of(screen);
  screen.monitor_list.insert(screen.monitor_list.begin(), monitor(3, "broken", 0, 0, 0, 0));
  const auto capture = capture_trigger_display(screen, trigger);
  ASSERT_TRUE(capture.has_value()) << capture.error().display();
  EXPECT_EQ(capture->crop->image().width(), 2560u);
  // Exactly one grab is recorded, so passing over the other monitors took no pictures of them.
  EXPECT_EQ(screen.captures, 1);
}

}  // namespace
