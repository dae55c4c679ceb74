// The capture on a real X server: a private Xvfb per test, since the tests change what the
// whole display shows (its monitors, its resources, the pointer).

#include "gm-capture/lookup_capture.hpp"
#include "gm-capture/platform/windows.hpp"
#include "gm-capture/platform/x11.hpp"

#include "support/private_x_server.hpp"

#include <gtest/gtest.h>
#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using gm_capture::platform::x11::X11Screen;
namespace windows = gm_capture::platform::windows;
namespace lookup_capture = gm_capture::lookup_capture;

// Window pixel (x, y) in the test pattern, as 0xRRGGBB.
std::uint32_t pattern(std::uint32_t x, std::uint32_t y) {
  // Red depends only on x and green only on y, while blue mixes both, so a crop that is off by one
  // pixel in either direction no longer matches. Each channel wraps at 256. Pixel (1, 2) gives 7,
  // 10 and 7, that is 0x070a07.
  return ((x * 7) & 0xff) << 16 | ((y * 5) & 0xff) << 8 | ((x + 3 * y) & 0xff);
}

// Gives each test its own server and a raw connection, c_, for arranging what the server shows.
// The code under test opens the display by name through open_screen, so the helpers wait until the
// server has handled their requests before they return.
class X11Capture : public testing::Test {
 protected:
  void SetUp() override {
    server_ = test_support::PrivateXServer::start(false);
    ASSERT_NE(server_, nullptr) << "Xvfb did not start";
    c_ = xcb_connect(server_->display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c_), 0);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    // The pattern window uses 24-bit pixmaps, and a background pixmap must have the depth of its
    // window.
    ASSERT_EQ(screen_->root_depth, 24);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when c_ may still be null. A connection that is in
    // error is not null and still has to be released.
    if (c_ != nullptr) xcb_disconnect(c_);
  }

  // Returns null after recording a failure, so callers must check the pointer before they use it.
  std::unique_ptr<X11Screen> open_screen(bool use_shm = true) {
    auto screen = X11Screen::open(server_->display().c_str(), {.use_shm = use_shm});
    EXPECT_TRUE(screen.has_value()) << screen.error();
    return screen ? std::move(*screen) : nullptr;
  }

  // A server handles one client's requests in order, so once this reply arrives everything sent
  // earlier on c_ has taken effect. The reply itself is of no interest.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  // An unmanaged window at (x, y) whose background is the test pattern.
  void show_pattern_window(std::int16_t x, std::int16_t y, std::uint16_t width,
                           std::uint16_t height) {
    const xcb_pixmap_t pixmap = xcb_generate_id(c_);
    xcb_create_pixmap(c_, 24, pixmap, screen_->root, width, height);
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, pixmap, 0, nullptr);
    // At the widest window used, 1920 pixels, a band is 1920 × 32 × 4 = 245,760 bytes, which fits
    // the core protocol's request limit of 262,140 bytes. Doubling the rows would not.
    constexpr std::uint16_t kRows = 32;  // keeps each request small
    for (std::uint16_t top = 0; top < height; top += kRows) {
      // The last band may be shorter: a height of 500 gives 15 full bands and one of 20 rows.
      const std::uint16_t rows = std::min<std::uint16_t>(kRows, height - top);
      std::vector<std::uint32_t> data(std::size_t{width} * rows);
      for (std::uint16_t r = 0; r < rows; ++r) {
        for (std::uint16_t col = 0; col < width; ++col)
          data[r * width + col] = pattern(col, top + r);
      }
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, width, rows, 0,
                    static_cast<std::int16_t>(top), 0, 24,
                    static_cast<std::uint32_t>(data.size() * 4),
                    reinterpret_cast<const std::uint8_t*>(data.data()));
    }
    const xcb_window_t window = xcb_generate_id(c_);
    // The values must stand in the order of their mask bits, background pixmap before
    // override-redirect. The server paints the background itself when the window is mapped, so no
    // drawing or expose handling is needed.
    const std::uint32_t values[] = {pixmap, 1};
    xcb_create_window(c_, 24, window, screen_->root, x, y, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, window);
    sync();
  }

  void warp_pointer(std::int16_t x, std::int16_t y) {
    // With the root as destination window the coordinates are absolute; with no destination they
    // would be an offset from the current position.
    xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, x, y);
    sync();
  }

  void set_resources(const std::string& text) {
    // Replacing the property drops the earlier text, so no resource from one case carries over
    // into the next.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, screen_->root, XCB_ATOM_RESOURCE_MANAGER,
                        XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(text.size()), text.data());
    sync();
  }

  xcb_atom_t intern(const char* name) {
    // The 0 asks the server to create the atom if it does not exist yet, which a new monitor name
    // needs.
    auto* reply = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
  }

  // Like `xrandr --setmonitor NAME WxH/mmxmm+X+Y OUTPUT|none`.
  void set_monitor(const char* name, std::int16_t x, std::int16_t y, std::uint16_t width,
                   std::uint16_t height, bool with_output) {
    // A RandR client announces the version it speaks before using the extension, and monitors need
    // 1.5.
    std::free(xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
    xcb_randr_output_t output = 0;
    if (with_output) {
      auto* resources = xcb_randr_get_screen_resources_current_reply(
          c_, xcb_randr_get_screen_resources_current(c_, screen_->root), nullptr);
      // A failed ASSERT in a helper leaves only the helper; the calling test continues.
      ASSERT_NE(resources, nullptr);
      ASSERT_GT(xcb_randr_get_screen_resources_current_outputs_length(resources), 0);
      // The array lies inside the reply, so the id is copied out before the reply is freed.
      output = xcb_randr_get_screen_resources_current_outputs(resources)[0];
      std::free(resources);
    }
    // The request is sent by hand: the SetMonitor wrapper of libxcb-randr 1.15 leaves the
    // length of its padding part uninitialised.
    struct {
      // Left at zero because xcb_send_request writes the opcodes and the length into the first
      // four bytes.
      std::uint8_t major = 0, minor = 0;
      std::uint16_t length = 0;
      xcb_window_t window = 0;
      xcb_randr_monitor_info_t info{};
      xcb_randr_output_t output = 0;
    } request;
    request.window = screen_->root;
    request.info.name = intern(name);
    request.info.nOutput = with_output ? 1 : 0;
    request.info.x = x;
    request.info.y = y;
    request.info.width = width;
    request.info.height = height;
    request.info.width_in_millimeters = width / 4u;
    request.info.height_in_millimeters = height / 4u;
    request.output = output;
    // Four bytes of header, 4 of window, 24 of monitor info and 4 for one output. Padding added by
    // the compiler would shift the fields on the wire.
    static_assert(sizeof(request) == 36);
    // xcb_send_request uses the two entries before the one it is given for itself, so the data
    // goes into parts[2] and parts + 2 is passed.
    iovec parts[4] = {};
    parts[2].iov_base = &request;
    // The length has to agree with nOutput: 36 bytes with an output, 32 without.
    parts[2].iov_len = with_output ? sizeof(request) : sizeof(request) - sizeof(output);
    const xcb_protocol_request_t header = {1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    const xcb_void_cookie_t cookie = {
        xcb_send_request(c_, XCB_REQUEST_CHECKED, parts + 2, &header)};
    // Waits for the server's verdict, so the monitor is in place on return. Null means success,
    // and an error belongs to the caller to free.
    xcb_generic_error_t* error = xcb_request_check(c_, cookie);
    EXPECT_EQ(error, nullptr);
    std::free(error);
  }

  void delete_monitor(const char* name) {
    xcb_generic_error_t* error =
        xcb_request_check(c_, xcb_randr_delete_monitor_checked(c_, screen_->root, intern(name)));
    EXPECT_EQ(error, nullptr);
    std::free(error);
  }

  // Destroyed after TearDown has run, so c_ is closed before the server object goes away.
  std::unique_ptr<test_support::PrivateXServer> server_;
  xcb_connection_t* c_ = nullptr;
  // Points into the setup data owned by c_ and is valid only until the disconnect; it is not freed
  // separately.
  xcb_screen_t* screen_ = nullptr;
};

// The crop's bytes against the pattern window at (window_x, window_y) on the desktop.
void expect_pattern(const gm_capture::LookupCrop& crop, const gm_capture::TriggerSnapshot& trigger,
                    std::int64_t window_x, std::int64_t window_y) {
  const auto rgba = crop.rgba();
  ASSERT_NE(rgba, nullptr);
  const auto width = static_cast<std::uint32_t>(crop.width());
  const auto height = static_cast<std::uint32_t>(crop.height());
  ASSERT_EQ(rgba->size(), std::size_t{width} * height * 4);
  // Mismatches are counted so that a wrong crop gives one failure and not one for each of up to
  // 129,600 pixels in a 480 × 270 crop.
  std::size_t mismatches = 0;
  for (std::uint32_t row = 0; row < height; ++row) {
    for (std::uint32_t col = 0; col < width; ++col) {
      // Goes from crop to desktop to window coordinates. With the crop at (360, 265) and the
      // window at (200, 150), the first pixel is pattern(160, 115). The crop must lie wholly
      // inside the window, or the subtraction points outside the pattern.
      const auto desk_x = static_cast<std::int64_t>(trigger.monitor_x + crop.x()) + col;
      const auto desk_y = static_cast<std::int64_t>(trigger.monitor_y + crop.y()) + row;
      const std::uint32_t want = pattern(static_cast<std::uint32_t>(desk_x - window_x),
                                         static_cast<std::uint32_t>(desk_y - window_y));
      const std::uint8_t* got = rgba->data() + (std::size_t{row} * width + col) * 4;
      // The pattern has no alpha, but the crop must be fully opaque.
      if (got[0] != (want >> 16 & 0xff) || got[1] != (want >> 8 & 0xff) ||
          got[2] != (want & 0xff) || got[3] != 0xff) {
        ++mismatches;
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST_F(X11Capture, TheCropOfAWindowShowingKnownPixelsIsExact) {
  show_pattern_window(200, 150, 800, 500);
  warp_pointer(600, 400);
  for (const bool use_shm : {true, false}) {
    SCOPED_TRACE(use_shm ? "MIT-SHM" : "GetImage");
    auto screen = open_screen(use_shm);
    ASSERT_NE(screen, nullptr);
    // Without this check a screen that fell back to GetImage would pass, and the same path would
    // be tested twice.
    EXPECT_EQ(screen->uses_shm(), use_shm);
    const auto trigger = windows::trigger_snapshot(*screen);
    ASSERT_TRUE(trigger.has_value()) << trigger.error();
    EXPECT_EQ(trigger->monitor_name, "screen");
    EXPECT_EQ(trigger->physical_cursor, (gm_capture::Point{600, 400}));
    EXPECT_EQ(trigger->monitor_width, 1920);
    EXPECT_EQ(trigger->scale, 1.0);  // no Xft.dpi resource

    const auto capture = lookup_capture::capture_trigger_display(*screen, *trigger);
    ASSERT_TRUE(capture.has_value()) << capture.error().display();
    // 600 − 240 = 360 and, below, 400 − 135 = 265, so the crop lies within the window on all
    // sides.
    EXPECT_EQ(capture->crop->x(), 360);
    EXPECT_EQ(capture->crop->y(), 265);
    EXPECT_EQ(capture->crop->width(), 480);
    EXPECT_EQ(capture->crop->height(), 270);
    expect_pattern(*capture->crop, *trigger, 200, 150);
  }
}

TEST_F(X11Capture, ScaleComesFromXftDpi) {
  show_pattern_window(0, 0, 1920, 1080);
  warp_pointer(1000, 500);
  // The scale is the value over 96: 120 gives 1.25 and 144 gives 1.5. The entry may follow other
  // lines, use a space or a tab, and lack a final newline. Text that is no number, a zero and a
  // missing entry all give 1.0.
  const std::vector<std::pair<std::string, double>> cases = {
      {"Xft.antialias:\t1\nXft.dpi:\t120\n", 1.25},
      {"Xft.dpi: 144", 1.5},
      {"Xft.dpi:\tlots\n", 1.0},
      {"Xft.dpi:\t0\n", 1.0},
      {"Xcursor.size:\t24\n", 1.0},
  };
  // Opened once for all cases, so a changed resource has to be noticed on a connection that is
  // already open.
  auto screen = open_screen();
  ASSERT_NE(screen, nullptr);
  for (const auto& [resources, scale] : cases) {
    SCOPED_TRACE(resources);
    set_resources(resources);
    const auto trigger = windows::trigger_snapshot(*screen);
    ASSERT_TRUE(trigger.has_value()) << trigger.error();
    EXPECT_EQ(trigger->scale, scale);
    // For 1.25 the logical pointer is (800, 400), while the physical one stays at (1000, 500).
    EXPECT_EQ(trigger->logical_cursor, (gm_capture::Point{1000 / scale, 500 / scale}));
    const auto capture = lookup_capture::capture_trigger_display(*screen, *trigger);
    ASSERT_TRUE(capture.has_value()) << capture.error().display();
    EXPECT_EQ(capture->crop->width(), std::round(480 * scale));
    EXPECT_EQ(capture->crop->height(), std::round(270 * scale));
    expect_pattern(*capture->crop, *trigger, 0, 0);
  }
}

TEST_F(X11Capture, TheMonitorUnderThePointerIsCapturedAndItsRemovalNoticed) {
  // The server's only output is given to LEFT, which replaces the automatic monitor of the whole
  // screen. RIGHT needs no output of its own.
  set_monitor("LEFT", 0, 0, 1280, 1080, true);
  set_monitor("RIGHT", 1280, 0, 640, 1080, false);
  show_pattern_window(1000, 200, 900, 600);
  auto screen = open_screen();
  ASSERT_NE(screen, nullptr);

  warp_pointer(100, 100);
  const auto left = windows::trigger_snapshot(*screen);
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_EQ(left->monitor_name, "LEFT");
  EXPECT_EQ(left->monitor_width, 1280);

  warp_pointer(1500, 500);
  const auto right = windows::trigger_snapshot(*screen);
  ASSERT_TRUE(right.has_value()) << right.error();
  EXPECT_EQ(right->monitor_name, "RIGHT");
  EXPECT_EQ(right->monitor_x, 1280);
  EXPECT_EQ(right->monitor_width, 640);
  EXPECT_NE(right->monitor, left->monitor);

  const auto capture = lookup_capture::capture_trigger_display(*screen, *right);
  ASSERT_TRUE(capture.has_value()) << capture.error().display();
  EXPECT_EQ(capture->crop->image().width(), 640u);
  EXPECT_EQ(capture->crop->image().height(), 1080u);
  EXPECT_EQ(capture->crop->x(), 0);  // round(1500 − 1280 − 240) = −20, clamped
  EXPECT_EQ(capture->crop->y(), 365);
  // The scale is 1.0, so the origin is simply the monitor's corner plus the crop offset, with 500
  // − 135 = 365 for y.
  EXPECT_EQ(capture->origin, (gm_capture::Point{1280, 365}));
  expect_pattern(*capture->crop, *right, 1000, 200);

  delete_monitor("RIGHT");
  // Uses the old snapshot on purpose: it still names RIGHT, which the server no longer lists.
  const auto removed = lookup_capture::capture_trigger_display(*screen, *right);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().display(),
            "Failed to find monitor at cursor: trigger display was removed");
}

TEST_F(X11Capture, TheDefaultDisplayIsReadFromItsOwnConnection) {
  warp_pointer(10, 20);
  ASSERT_EQ(setenv("DISPLAY", server_->display().c_str(), 1), 0);
  // The overload without a screen takes its display from the DISPLAY variable set above.
  const auto trigger = windows::trigger_snapshot();
  ASSERT_TRUE(trigger.has_value()) << trigger.error();
  EXPECT_EQ(trigger->physical_cursor, (gm_capture::Point{10, 20}));
  const auto capture = lookup_capture::capture_trigger_display(*trigger);
  ASSERT_TRUE(capture.has_value()) << capture.error().display();
  EXPECT_EQ(capture->crop->x(), 0);

  // Changed after a successful call, so this also shows that the variable is read anew and no
  // earlier connection is reused.
  ASSERT_EQ(setenv("DISPLAY", ":bogus", 1), 0);
  const auto failed = windows::trigger_snapshot();
  ASSERT_FALSE(failed.has_value());
  // rfind with position 0 matches only at the start, so this compares the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(
      failed.error().rfind("Failed to get cursor position: cannot open X display \":bogus\"", 0),
      0u)
      << failed.error();
}

TEST(X11CaptureFormats, SixteenBitPixelsAreWidenedToEightBitChannels) {
  // Not a fixture test, because X11Capture insists on a 24-bit root and this server has 16 bits.
  const auto server = test_support::PrivateXServer::start(false, "1024x768x16");
  ASSERT_NE(server, nullptr);
  xcb_connection_t* c = xcb_connect(server->display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  ASSERT_EQ(root->root_depth, 16);
  // Three windows side by side in 5-6-5 colours, 100 pixels wide, under the pointer.
  const std::vector<std::uint32_t> pixels = {0xf800, 0x07e0, 0x8410};
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {pixels[i], 1};
    // The windows start at x = 362, 462 and 562, so the pointer at 512 is in the middle of the
    // second and the 480-wide crop covers all three.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root->root,
                      static_cast<std::int16_t>(362 + 100 * i), 300, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, root->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
  }
  xcb_warp_pointer(c, XCB_NONE, root->root, 0, 0, 0, 0, 512, 350);
  // The round trip makes sure that windows and pointer are in place before the other connection
  // looks.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  auto screen = X11Screen::open(server->display().c_str());
  ASSERT_TRUE(screen.has_value()) << screen.error();
  const auto trigger = windows::trigger_snapshot(**screen);
  ASSERT_TRUE(trigger.has_value()) << trigger.error();
  const auto capture = lookup_capture::capture_trigger_display(**screen, *trigger);
  ASSERT_TRUE(capture.has_value()) << capture.error().display();
  const auto& crop = *capture->crop;
  ASSERT_EQ(crop.x(), 272);  // 512 − 240
  ASSERT_EQ(crop.y(), 215);  // 350 − 135
  const auto rgba = crop.rgba();
  ASSERT_NE(rgba, nullptr);
  const auto at = [&](std::uint32_t desk_x, std::uint32_t desk_y) {
    // Turns a desktop position into a byte offset in the crop: (400, 350) is row 135, column 128,
    // so (135 × 480 + 128) × 4 = 259,712.
    const std::size_t offset = ((desk_y - 215) * 480 + (desk_x - 272)) * 4;
    // Copied into ints so that a failure prints numbers and not characters.
    return std::vector<int>(rgba->begin() + static_cast<std::ptrdiff_t>(offset),
                            rgba->begin() + static_cast<std::ptrdiff_t>(offset + 4));
  };
  EXPECT_EQ(at(400, 350), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(at(500, 350), (std::vector<int>{0, 255, 0, 255}));
  // 16/31 of 255 is 131.6 and 32/63 is 129.5. Merely shifting the bits up would give 128 in all
  // three channels, and full red would end at 248.
  EXPECT_EQ(at(600, 350), (std::vector<int>{132, 130, 132, 255}));  // 16/31, 32/63, 16/31
  xcb_disconnect(c);
}

}  // namespace
