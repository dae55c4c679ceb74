/*
 * Implements the screen calls over an XCB connection: monitors through RandR, pointer and names
 * through core requests, and pictures through MIT-SHM or plain GetImage. X11Screen::open connects
 * and records the root visual's pixel layout and the usable extensions in a State that later calls
 * share. A reply is awaited right after its request, and take turns a reply, an X error or a lost
 * connection into one expected value. Monitor data is fetched anew for each query, while the
 * shared-memory segment is kept between captures.
 */
#include "gm-capture/platform/x11.hpp"

#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace gm_capture::platform::x11 {
namespace {

// XCB allocates replies with malloc, so they must be released with free and not with delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

std::string_view error_name(std::uint8_t code) {
  static constexpr std::string_view kNames[] = {
      "Success",   "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
      "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
      "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
  // The table is indexed by the core protocol's error codes 0 to 17, so its order must not change.
  // Extensions use higher codes, which are assigned by the server at run time.
  return code < std::size(kNames) ? kNames[code] : std::string_view("extension error");
}

std::string describe(const xcb_generic_error_t* error) {
  return fmt::format("X error {} (code {}, request {}.{})", error_name(error->error_code),
                     error->error_code, error->major_code, error->minor_code);
}

std::string_view connection_error(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "socket, pipe or stream error";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "insufficient memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "request length exceeded";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "invalid display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "no such screen on the display";
    default:
      return "connection failed";
  }
}

// One reply or the text of what went wrong.
template <typename T>
std::expected<Reply<T>, std::string> take(xcb_connection_t* c, T* reply, xcb_generic_error_t* error,
                                          std::string_view what) {
  // take owns both pointers from here on. free accepts null, so it does not matter that a failed
  // request normally has no reply.
  if (error != nullptr) {
    std::string text = fmt::format("{}: {}", what, describe(error));
    std::free(error);
    std::free(reply);
    return std::unexpected(std::move(text));
  }
  // Neither reply nor error means that the connection itself has failed, so the reason is taken
  // from its state.
  if (reply == nullptr) {
    return std::unexpected(
        fmt::format("{}: {}", what, connection_error(xcb_connection_has_error(c))));
  }
  return Reply<T>(reply);
}

// A copy of the fields needed from a RandR reply, so it can outlive that reply. The name is an
// atom, and its number serves as the MonitorId.
struct MonitorInfo {
  xcb_atom_t name;
  std::int16_t x, y;
  std::uint16_t width, height;
};

// The root visual's pixel layout, read once from the connection set-up.
struct PixelFormat {
  // Storage per pixel, which can exceed the colour depth: a depth of 24 is commonly stored in 32
  // bits. It stays 0 if the set-up lists no format for the root depth.
  std::uint8_t bits_per_pixel = 0;
  // Each row is padded to a multiple of this many bits.
  std::uint8_t scanline_pad = 0;
  bool msb_first = false;
  // Bit positions within the assembled pixel value, not within the bytes in memory.
  std::uint32_t masks[3] = {0, 0, 0};  // red, green, blue
};

// A shared-memory segment attached to both sides; detached when dropped.
class ShmSegment {
 public:
  // Returns null on any failure, after undoing the steps already taken. The connection is borrowed
  // and must outlive the segment.
  static std::unique_ptr<ShmSegment> attach(xcb_connection_t* c, std::size_t size) {
    // Mode 0600 limits access by permission bits to the owning user.
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void* address = shmat(id, nullptr, 0);
    // shmat reports failure with the address -1, not with null. Nothing has been attached, so
    // removing the id frees the segment at once.
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return nullptr;
    }
    const xcb_shm_seg_t seg = xcb_generate_id(c);
    // The checked request waits until the server has answered, so the removal below comes only
    // after the server has attached or refused.
    xcb_generic_error_t* error =
        xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(id), 0));
    // Marked for removal now: the segment goes away once both sides have detached.
    shmctl(id, IPC_RMID, nullptr);
    // A lost connection can leave error null, so the connection is tested as well.
    if (error != nullptr || xcb_connection_has_error(c)) {
      std::free(error);
      // Ours is the remaining attachment when the server refused, so detaching lets the kernel
      // free the memory.
      shmdt(address);
      return nullptr;
    }
    return std::unique_ptr<ShmSegment>(new ShmSegment(c, seg, address, size));
  }
  ~ShmSegment() {
    // Needs an open connection, which is why State drops the segment before disconnecting.
    xcb_shm_detach(c_, seg_);
    // Sends the detach now; otherwise it would sit in the output buffer and the server would keep
    // the memory attached.
    xcb_flush(c_);
    shmdt(address_);
  }
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  xcb_shm_seg_t seg() const { return seg_; }
  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(address_); }
  // The size asked for at attach time, which can be larger than the latest picture.
  std::size_t size() const { return size_; }

 private:
  ShmSegment(xcb_connection_t* c, xcb_shm_seg_t seg, void* address, std::size_t size)
      : c_(c), seg_(seg), address_(address), size_(size) {}
  xcb_connection_t* c_;
  xcb_shm_seg_t seg_;
  void* address_;
  std::size_t size_;
};

// Extracts one colour channel and stretches it to 0..255. For mask 0xf800 the shift is 11 and max
// is 31, so a value of 16 gives (4080 + 15) / 31 = 132, and 31 gives 255.
std::uint8_t scale_channel(std::uint32_t pixel, std::uint32_t mask) {
  // countr_zero would return 32 for a zero mask, and shifting a 32-bit value by 32 is undefined.
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const std::uint32_t max = mask >> shift;
  const std::uint32_t value = (pixel & mask) >> shift;
  // Adding max / 2 before the division rounds to nearest. Eight-bit channels need no scaling.
  return max == 255 ? static_cast<std::uint8_t>(value)
                    : static_cast<std::uint8_t>((value * 255 + max / 2) / max);
}

// ZPixmap rows of the root visual to packed RGBA, opaque.
std::expected<std::vector<std::uint8_t>, std::string> to_rgba(const std::uint8_t* data,
                                                              std::size_t length,
                                                              const PixelFormat& format,
                                                              std::uint32_t width,
                                                              std::uint32_t height) {
  const std::uint32_t bpp = format.bits_per_pixel;
  // Also refuses 0, the value left when no pixel format matched the root depth.
  if (bpp != 16 && bpp != 24 && bpp != 32) {
    return std::unexpected(fmt::format("unsupported pixel format of {} bits per pixel", bpp));
  }
  const std::size_t pad = format.scanline_pad == 0 ? 32 : format.scanline_pad;
  // Rounds the row up to whole pad units, then converts bits to bytes. A width of 1366 at 24 bits
  // is 32784 bits, which pads to 32800 with a pad of 32, so the stride is 4100 bytes for 4098
  // bytes of pixels.
  const std::size_t stride = (std::size_t{width} * bpp + pad - 1) / pad * pad / 8;
  // Longer data is accepted, since a reused shared segment may be bigger than this picture.
  if (length < stride * height) {
    return std::unexpected(fmt::format("image data of {} bytes is shorter than {} rows of {}",
                                       length, height, stride));
  }
  std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
  const std::size_t bytes_per_pixel = bpp / 8;
  // The layout blue, green, red, unused in memory can be reordered byte by byte, without
  // assembling pixels or scaling channels.
  const bool common = bpp == 32 && !format.msb_first && format.masks[0] == 0xff0000 &&
                      format.masks[1] == 0xff00 && format.masks[2] == 0xff;
  std::uint8_t* dst = out.data();
  for (std::uint32_t row = 0; row < height; ++row) {
    // Restarting from the stride on each row skips the padding at the end of the previous one.
    const std::uint8_t* src = data + row * stride;
    if (common) {
      for (std::uint32_t col = 0; col < width; ++col, src += 4, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        // The fourth source byte is not alpha in this layout, so opacity is set explicitly.
        dst[3] = 0xff;
      }
      continue;
    }
    for (std::uint32_t col = 0; col < width; ++col, src += bytes_per_pixel, dst += 4) {
      std::uint32_t pixel = 0;
      for (std::size_t b = 0; b < bytes_per_pixel; ++b) {
        // Takes the most significant byte first in either byte order. In little-endian 16-bit data
        // the bytes 00 f8 become 0xf800, which is full red under a 565 mask.
        const std::uint32_t byte = src[format.msb_first ? b : bytes_per_pixel - 1 - b];
        pixel = (pixel << 8) | byte;
      }
      dst[0] = scale_channel(pixel, format.masks[0]);
      dst[1] = scale_channel(pixel, format.masks[1]);
      dst[2] = scale_channel(pixel, format.masks[2]);
      dst[3] = 0xff;
    }
  }
  return out;
}

}  // namespace

// Owns the connection and what was learned from it at opening. The screen pointer aims into XCB's
// set-up data and is valid only while the connection exists.
struct X11Screen::State {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  PixelFormat format;
  std::optional<std::string> randr_error;  // why monitors cannot be listed
  // Starts from the extension query in open and turns false for good once a segment cannot be
  // attached.
  bool shm_available = false;
  // Reused from one capture to the next and replaced only when a picture needs more room.
  std::unique_ptr<ShmSegment> segment;

  ~State() {
    // Must come before the disconnect, because the segment's destructor sends a request. Left to
    // normal member destruction, it would run after this body and use a closed connection.
    segment.reset();
    if (c != nullptr) xcb_disconnect(c);
  }

  std::expected<std::vector<MonitorInfo>, std::string> fetch_monitors() {
    // A missing or too old RandR is reported here on each monitor query instead of making open
    // fail.
    if (randr_error) return std::unexpected(*randr_error);
    xcb_generic_error_t* error = nullptr;
    // The last argument, 1, asks for active monitors only.
    auto* raw = xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), &error);
    auto reply = take(c, raw, error, "RandR GetMonitors failed");
    if (!reply) return std::unexpected(reply.error());
    std::vector<MonitorInfo> list;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply->get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
      list.push_back({it.data->name, it.data->x, it.data->y, it.data->width, it.data->height});
    }
    return list;
  }

  // Each call makes a full round trip to the server. Reading x and then width this way can
  // therefore see two different layouts if the monitors change in between.
  std::expected<MonitorInfo, std::string> fetch_monitor(screen::MonitorId id) {
    auto list = fetch_monitors();
    if (!list) return std::unexpected(list.error());
    for (const auto& m : *list) {
      if (m.name == id) return m;
    }
    return std::unexpected(fmt::format("monitor {} is no longer listed", id));
  }

  std::expected<std::vector<std::uint8_t>, std::string> grab(const MonitorInfo& m) {
    const std::uint32_t width = m.width;
    const std::uint32_t height = m.height;
    if (shm_available) {
      // Must be the same calculation as in to_rgba, which otherwise finds the segment shorter than
      // it expects.
      const std::size_t pad = format.scanline_pad == 0 ? 32 : format.scanline_pad;
      const std::size_t stride =
          (std::size_t{width} * format.bits_per_pixel + pad - 1) / pad * pad / 8;
      const std::size_t needed = stride * height;
      if (!segment || segment->size() < needed) {
        // Releases the old segment first, so the old and the larger new one do not exist side by
        // side.
        segment.reset();
        segment = ShmSegment::attach(c, needed);
        // A server that cannot reach our memory (another host, another IPC namespace) is
        // served by plain GetImage from then on.
        if (!segment) shm_available = false;
      }
      if (segment) {
        xcb_generic_error_t* error = nullptr;
        auto* raw = xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, screen->root, m.x, m.y, m.width, m.height, ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, segment->seg(), 0),
            &error);
        auto reply = take(c, raw, error, "MIT-SHM GetImage failed");
        // A failed request ends this capture with an error; only a failed attach falls through to
        // the plain path below.
        if (!reply) return std::unexpected(reply.error());
        // Converts into a new vector, so the next capture may overwrite the segment without
        // changing this result.
        return to_rgba(segment->data(), segment->size(), format, width, height);
      }
    }
    xcb_generic_error_t* error = nullptr;
    // Here the pixels travel inside the reply itself, so it must stay alive until to_rgba has
    // copied them.
    auto* raw = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, m.x, m.y, m.width, m.height, ~0u),
        &error);
    auto reply = take(c, raw, error, "GetImage failed");
    if (!reply) return std::unexpected(reply.error());
    return to_rgba(xcb_get_image_data(reply->get()),
                   static_cast<std::size_t>(xcb_get_image_data_length(reply->get())), format, width,
                   height);
  }
};

X11Screen::X11Screen(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11Screen::~X11Screen() = default;

std::expected<std::unique_ptr<X11Screen>, std::string> X11Screen::open(const char* display,
                                                                       Options options) {
  auto state = std::make_unique<State>();
  int screen_number = 0;
  // xcb_connect returns an object even on failure, and it must still be disconnected. As state
  // already owns it, the early returns below take care of that.
  state->c = xcb_connect(display, &screen_number);
  if (const int code = xcb_connection_has_error(state->c); code != 0) {
    const char* name = display != nullptr ? display : std::getenv("DISPLAY");
    return std::unexpected(fmt::format("cannot open X display \"{}\": {}",
                                       name != nullptr ? name : "", connection_error(code)));
  }
  const xcb_setup_t* setup = xcb_get_setup(state->c);
  auto it = xcb_setup_roots_iterator(setup);
  // screen_number comes from the display name, so ":0.1" moves one step along the list of screens.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return std::unexpected(std::string("X display has no such screen"));
  state->screen = it.data;

  PixelFormat& format = state->format;
  format.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
    // Formats are listed by depth, so the root window's depth picks the one in which its images
    // are delivered.
    if (f.data->depth == state->screen->root_depth) {
      format.bits_per_pixel = f.data->bits_per_pixel;
      format.scanline_pad = f.data->scanline_pad;
    }
  }
  for (auto d = xcb_screen_allowed_depths_iterator(state->screen); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      // The masks belong to a visual, not to a depth, hence the search through the visuals for the
      // root's id.
      if (v.data->visual_id == state->screen->root_visual) {
        format.masks[0] = v.data->red_mask;
        format.masks[1] = v.data->green_mask;
        format.masks[2] = v.data->blue_mask;
      }
    }
  }

  const auto* randr = xcb_get_extension_data(state->c, &xcb_randr_id);
  // The extension record belongs to XCB's cache and must not be freed.
  if (randr == nullptr || !randr->present) {
    state->randr_error = "the X server has no RandR extension";
  } else {
    xcb_generic_error_t* error = nullptr;
    auto* raw =
        xcb_randr_query_version_reply(state->c, xcb_randr_query_version(state->c, 1, 5), &error);
    auto version = take(state->c, raw, error, "RandR QueryVersion failed");
    if (!version) {
      // Only recorded, so the connection can still be used for the pointer position.
      state->randr_error = version.error();
    } else if ((*version)->major_version < 1 ||
               ((*version)->major_version == 1 && (*version)->minor_version < 5)) {
      state->randr_error = fmt::format("the X server's RandR {}.{} lists no monitors",
                                       (*version)->major_version, (*version)->minor_version);
    }
  }

  if (options.use_shm) {
    const auto* shm = xcb_get_extension_data(state->c, &xcb_shm_id);
    if (shm != nullptr && shm->present) {
      xcb_generic_error_t* error = nullptr;
      auto* raw = xcb_shm_query_version_reply(state->c, xcb_shm_query_version(state->c), &error);
      // An answer shows that the extension exists, not that the server can reach our memory; that
      // is found out at the first attach.
      state->shm_available = take(state->c, raw, error, "MIT-SHM QueryVersion failed").has_value();
    }
  }
  return std::unique_ptr<X11Screen>(new X11Screen(std::move(state)));
}

bool X11Screen::uses_shm() const {
  // Can change from true to false after a capture, when attaching a segment has failed.
  return state_->shm_available;
}
bool X11Screen::connected() const {
  // XCB never clears a connection error, so a false result is final for this object.
  return xcb_connection_has_error(state_->c) == 0;
}

std::expected<Point, std::string> X11Screen::cursor_position() {
  xcb_generic_error_t* error = nullptr;
  auto* raw = xcb_query_pointer_reply(state_->c, xcb_query_pointer(state_->c, state_->screen->root),
                                      &error);
  auto reply = take(state_->c, raw, error, "QueryPointer");
  if (!reply) return std::unexpected(reply.error());
  // Without this test the coordinates would refer to the root window of a different X screen.
  if (!(*reply)->same_screen)
    return std::unexpected(std::string("the pointer is on another X screen"));
  return Point{static_cast<double>((*reply)->root_x), static_cast<double>((*reply)->root_y)};
}

std::expected<std::vector<screen::MonitorId>, std::string> X11Screen::monitors() {
  auto list = state_->fetch_monitors();
  if (!list) return std::unexpected(list.error());
  std::vector<screen::MonitorId> ids;
  for (const auto& m : *list) ids.push_back(m.name);
  return ids;
}

std::expected<std::string, std::string> X11Screen::monitor_name(screen::MonitorId monitor) {
  xcb_generic_error_t* error = nullptr;
  auto* raw = xcb_get_atom_name_reply(
      state_->c, xcb_get_atom_name(state_->c, static_cast<xcb_atom_t>(monitor)), &error);
  auto reply = take(state_->c, raw, error, "GetAtomName failed");
  if (!reply) return std::unexpected(reply.error());
  // The name in the reply is not null-terminated, so its length has to be passed along.
  return std::string(xcb_get_atom_name_name(reply->get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(reply->get())));
}

namespace {

template <typename T, typename F>
std::expected<T, std::string> field(std::expected<MonitorInfo, std::string> info, F read) {
  if (!info) return std::unexpected(std::move(info.error()));
  // The 16-bit values of the protocol widen to 32 bits without loss; a failed fetch is passed on
  // before read is called.
  return static_cast<T>(read(*info));
}

}  // namespace

std::expected<std::int32_t, std::string> X11Screen::monitor_x(screen::MonitorId monitor) {
  return field<std::int32_t>(state_->fetch_monitor(monitor),
                             [](const MonitorInfo& m) { return m.x; });
}
std::expected<std::int32_t, std::string> X11Screen::monitor_y(screen::MonitorId monitor) {
  return field<std::int32_t>(state_->fetch_monitor(monitor),
                             [](const MonitorInfo& m) { return m.y; });
}
std::expected<std::uint32_t, std::string> X11Screen::monitor_width(screen::MonitorId monitor) {
  return field<std::uint32_t>(state_->fetch_monitor(monitor),
                              [](const MonitorInfo& m) { return m.width; });
}
std::expected<std::uint32_t, std::string> X11Screen::monitor_height(screen::MonitorId monitor) {
  return field<std::uint32_t>(state_->fetch_monitor(monitor),
                              [](const MonitorInfo& m) { return m.height; });
}

std::optional<screen::MonitorId> X11Screen::monitor_at(std::int32_t x, std::int32_t y) {
  auto list = state_->fetch_monitors();
  // A failed query looks the same to the caller as a point outside all monitors.
  if (!list) return std::nullopt;
  for (const auto& m : *list) {
    // Right and bottom edges are exclusive, matching the test used when the snapshot is built. The
    // 16-bit origin and size cannot overflow a 32-bit sum.
    if (x >= m.x && x < m.x + std::int32_t{m.width} && y >= m.y &&
        y < m.y + std::int32_t{m.height}) {
      return m.name;
    }
  }
  return std::nullopt;
}

std::optional<double> X11Screen::monitor_dpi(screen::MonitorId) {
  // Xft.dpi is one value for the whole X screen.
  xcb_generic_error_t* error = nullptr;
  auto* raw = xcb_get_property_reply(
      state_->c,
      xcb_get_property(state_->c, 0, state_->screen->root, XCB_ATOM_RESOURCE_MANAGER,
                       XCB_ATOM_STRING, 0, 1u << 20),
      &error);
  auto reply = take(state_->c, raw, error, "GetProperty");
  // A missing property comes back as a valid reply with format 0, so this also covers a display
  // without resources.
  if (!reply || (*reply)->format != 8) return std::nullopt;
  const auto* text = static_cast<const char*>(xcb_get_property_value(reply->get()));
  return xft_dpi(std::string_view(
      text, static_cast<std::size_t>(xcb_get_property_value_length(reply->get()))));
}

std::expected<screen::ScreenImage, std::string> X11Screen::capture_monitor(
    screen::MonitorId monitor) {
  auto info = state_->fetch_monitor(monitor);
  if (!info) return std::unexpected(info.error());
  auto rgba = state_->grab(*info);
  if (!rgba) return std::unexpected(rgba.error());
  // The size comes from the same MonitorInfo that was used for the grab, so it matches the pixel
  // buffer.
  return screen::ScreenImage{info->width, info->height, std::move(*rgba)};
}

// Searches resource text line by line for the key Xft.dpi and parses its value. "Xft.dpi:\t144"
// yields 144. Wildcard entries such as "*dpi" do not match, and the first matching line decides
// the result.
std::optional<double> xft_dpi(std::string_view resources) {
  constexpr std::string_view kSpace = " \t";
  while (!resources.empty()) {
    const auto end = resources.find('\n');
    std::string_view line = resources.substr(0, end);
    // The rest is cut off before any continue, so the loop always moves on. A last line without a
    // newline leaves an empty rest and ends it.
    resources = end == std::string_view::npos ? std::string_view() : resources.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    // For a key of blanks only, find_first_not_of returns npos, and min reduces that to the full
    // length. The next line then adds 1 to npos, which wraps to 0 and keeps the key empty.
    key.remove_prefix(std::min(key.find_first_not_of(kSpace), key.size()));
    key = key.substr(0, key.find_last_not_of(kSpace) + 1);
    if (key != "Xft.dpi") continue;
    value.remove_prefix(std::min(value.find_first_not_of(kSpace), value.size()));
    value = value.substr(0, value.find_last_not_of(kSpace) + 1);
    double dpi = 0.0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), dpi);
    // The whole value must be a number: "96 dpi" and an empty value give no result, and later
    // lines are not tried.
    if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
    // from_chars also accepts negative numbers and "inf"; monitor_scale_at filters those out.
    return dpi;
  }
  return std::nullopt;
}

}  // namespace gm_capture::platform::x11
