#pragma once

// The parts of the popup's X11 window system that its files share: the replies, colours and
// laid-out texts of the drawing, and the window system itself, whose connection, events, popup
// window and drawing each have a file.

#include "platform/windows_lookup/accessibility.hpp"
#include "platform/windows_lookup/x11_window_system.hpp"

#include <cairo-xcb.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xinput.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace glimmary::platform::windows_lookup::x11 {

using geometry::PhysicalFrame;
using geometry::PointerSide;
using geometry::PopupLayout;

constexpr xcb_keysym_t kEscapeKeysym = 0xff1b;
constexpr xcb_keysym_t kCKeysym = 0x0063;
constexpr double kRadius = 4;
// Under a compositor the window reaches this far (logical units) round the body, for its shadow:
// a soft fall-off of kShadowBlur, kShadowDrop lower than the body.
constexpr double kShadowMargin = 16;
constexpr double kShadowBlur = 12;
constexpr double kShadowDrop = 4;
constexpr xcb_window_t kPointerRoot = 1;

template <class T>
struct Reply {
  T* value = nullptr;
  explicit Reply(T* v) : value(v) {}
  ~Reply() { std::free(value); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  T* operator->() const { return value; }
  explicit operator bool() const { return value != nullptr; }
};

struct Rgb {
  double r, g, b;
};
Rgb hex(unsigned value);

struct Palette {
  Rgb background, border, text, muted, skeleton, button, button_border, accent;
  // Selected text: the accent behind the text on it.
  Rgb selection, on_selection;
};
Palette palette(bool dark);

PangoAttribute* colour_attr(PangoAttribute* (*make)(guint16, guint16, guint16), const Rgb& c,
                            guint start, guint end);

void set_source(cairo_t* cr, const Rgb& c);

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r);

// How a text block's colours are chosen: its own, or the accent as its text (subtle buttons).
enum class Tone : std::uint8_t { Plain, Accent };

// One text laid out at one width, kept while the popup keeps drawing it: a long article is laid
// out once and each scroll or animation frame only draws the lines in view. Runs of more
// characters than a line can hold with no place to break (a long word, a URL) may break between
// any two of their characters: each such place gets a zero-width space, which pango breaks at
// in linear time (its own fallback for an overlong word is far slower), so the laid-out text
// differs from the block's own text by those insertions, mapped both ways here.
struct TextLayout {
  std::size_t key = 0;
  std::vector<elements::TextRun> runs;
  double width = 0;
  bool centred = false;
  bool dark = false;
  Tone tone = Tone::Plain;
  PangoLayout* layout = nullptr;
  // Byte offsets of the block's text before which a zero-width space was inserted, ascending.
  std::vector<std::size_t> inserted;
  struct Line {
    PangoLayoutLine* line;
    double x, top, baseline, bottom;  // logical units, relative to the layout
  };
  std::vector<Line> lines;
  elements::TextSize size;
  std::uint64_t used = 0;

  TextLayout() = default;
  TextLayout(const TextLayout&) = delete;
  TextLayout& operator=(const TextLayout&) = delete;
  ~TextLayout() {
    if (layout != nullptr) g_object_unref(layout);
  }

  static constexpr std::size_t kSpaceBytes = 3;  // U+200B in UTF-8
  // A byte offset of the block's text in the laid-out text.
  std::size_t to_layout(std::size_t index) const {
    const auto before =
        std::upper_bound(inserted.begin(), inserted.end(), index) - inserted.begin();
    return index + kSpaceBytes * static_cast<std::size_t>(before);
  }
  // A byte offset of the laid-out text in the block's text (an inserted space maps to the
  // character after it).
  std::size_t to_text(std::size_t index) const {
    std::size_t lo = 0, hi = inserted.size();
    // The number of inserted spaces that start before `index` in the laid-out text.
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (inserted[mid] + kSpaceBytes * mid < index) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return index - kSpaceBytes * lo;
  }
};

std::size_t text_key(const std::vector<elements::TextRun>& runs, double width, bool centred,
                     bool dark, Tone tone);

// The laid-out texts of the popup, found again by their runs, width and colours.
class TextLayouts {
 public:
  TextLayouts() : context_(pango_font_map_create_context(pango_cairo_font_map_get_default())) {}
  ~TextLayouts() { g_object_unref(context_); }
  TextLayouts(const TextLayouts&) = delete;
  TextLayouts& operator=(const TextLayouts&) = delete;

  // A new pass over the content: texts not used in this pass or the last one are let go.
  void begin_pass();
  void clear() { kept_.clear(); }

  const TextLayout& get(const std::vector<elements::TextRun>& runs, double width, bool centred,
                        bool dark, Tone tone);

  elements::Measure measure(bool dark);

 private:
  std::unique_ptr<TextLayout> build(const std::vector<elements::TextRun>& runs, double width,
                                    bool centred, bool dark, Tone tone);

  // Where long unbreakable runs of `text` may break: before each of their characters but the
  // first. A run counts as long when a line cannot hold it even in narrow glyphs.
  static void mark_long_runs(const std::string& text, double width,
                             std::vector<std::size_t>& inserted);

  PangoContext* context_;
  std::vector<std::unique_ptr<TextLayout>> kept_;
  std::uint64_t pass_ = 1;
};

// Draws the lines of a laid-out text that fall between `top` and `bottom` (content
// coordinates) with its top-left at (x, y); `selection` (a byte range of the block's text) on the
// selection's colours.
void show_lines(cairo_t* cr, const TextLayout& t, double x, double y, double top, double bottom,
                std::pair<std::size_t, std::size_t> selection, const Palette& colours);

// The body's shadow under a compositor: a soft dark fall-off round the body, a little lower than
// it, drawn in the window's margin (logical units, the body's top-left at (0, top)).
void paint_shadow(cairo_t* cr, double width, double height, double top, bool dark);

// A thin bar over the right edge of content taller than its viewport, showing where the reader
// is; it takes no input and needs no focus.
void paint_scroll_indicator(cairo_t* cr, double width, double viewport, double desired,
                            const Palette& colours, double scroll);

// Draws the laid-out tree; `y` of every element is in content coordinates, and only what lies
// between `top` and `bottom` is drawn.
void paint_tree(cairo_t* cr, TextLayouts& texts, const elements::Element& root, bool dark,
                const DrawEffects& effects, double top, double bottom);

class X11WindowSystem final : public WindowSystem {
 public:
  ~X11WindowSystem() override { disconnect(); }
  Result<> connect() override;
  int event_fd() const override { return c_ ? xcb_get_file_descriptor(c_) : -1; }
  Result<std::vector<WindowSystemEvent>> read_events() override;
  std::optional<ForegroundWindow> foreground() override;
  std::optional<std::uint32_t> window_at(const PhysicalPoint& point) override;
  std::optional<PhysicalFrame> window_rect(std::uint32_t window) override;
  Result<double> measure(elements::Element& content, double width, bool dark) override;
  Result<> create_popup(const PhysicalFrame& frame) override;
  std::uint32_t popup_window() const override { return popup_; }
  Result<> arm_input() override;
  Result<> arm_observers(std::uint32_t source) override;
  Result<> place(const PopupLayout& layout) override;
  Result<DrawnContent> draw(const PopupLayout& layout, elements::Element& content, bool dark,
                            double scroll, const DrawEffects& effects) override;
  TextHit hit_text(const elements::Element& text, double x, double y) override;
  Result<> set_copy_grab(bool on) override;
  Result<> present(const DrawEffects& effects) override;
  Result<> show() override;
  void answer_key(bool swallow) override;
  Result<> release_input() override;
  Result<> release_observers() override;
  Result<> destroy_popup() override;
  bool popup_exists() override;
  void disconnect() override;

 private:
  xcb_atom_t intern(std::string_view name);
  xcb_atom_t atom(std::string_view name) const;
  Result<> check(xcb_void_cookie_t cookie, std::string_view what);
  void set_text(xcb_atom_t property, xcb_atom_t type, std::string_view text);
  void release_buffer();
  void ungrab_copy();
  static std::array<std::uint16_t, 4> lock_variants();
  bool has_active_window_property();

  // The value of "Xft.dpi" in the root window's resources, as written there ("" without one).
  std::string resource_dpi();

  // The integer "Xft/DPI" of the XSETTINGS manager (1024ths of a dot per inch), or none.
  std::optional<std::int32_t> settings_dpi();
  xcb_window_t active_window();

  // The window's ancestor just below the root: the frame a window manager moves.
  xcb_window_t top_level(xcb_window_t window);
  void choose_visual();

  // The window's shape of `kind` becomes the body and the pointer.
  void shape_window(const PopupLayout& layout, xcb_shape_kind_t kind);

  // Puts the kept bubble on the window with the open animation's scale (about the body's centre)
  // and, where a compositor blends, its opacity.
  void composite();
  Result<DrawnContent> paint();
  bool over_popup();
  void translate(xcb_generic_event_t* raw, std::vector<WindowSystemEvent>& out);
  // Reads the keyboard mapping again, before the keys it names are grabbed.
  void refresh_keysyms();
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  int screen_number_ = 0;
  std::array<std::pair<std::string_view, xcb_atom_t>, 9> atoms_ = {{
      {"_XSETTINGS_SETTINGS", 0},
      {"_NET_ACTIVE_WINDOW", 0},
      {"_NET_WM_PID", 0},
      {"WM_PROTOCOLS", 0},
      {"WM_DELETE_WINDOW", 0},
      {"_NET_WM_WINDOW_TYPE", 0},
      {"_NET_WM_WINDOW_TYPE_POPUP_MENU", 0},
      {"_NET_WM_NAME", 0},
      {"UTF8_STRING", 0},
  }};
  std::uint8_t xi_opcode_ = 0;
  bool randr_ = false;
  std::uint8_t randr_base_ = 0;
  bool shape_ = false;
  xcb_key_symbols_t* keysyms_ = nullptr;
  std::vector<xcb_keycode_t> escape_codes_;
  bool grabbed_ = false;
  // A swallowed Escape's grab is still active (the key is down).
  bool escape_held_ = false;
  std::string input_missing_;
  std::vector<xcb_keycode_t> copy_codes_;
  bool copy_grabbed_ = false;
  xcb_timestamp_t key_time_ = XCB_CURRENT_TIME;
  xcb_window_t popup_ = 0;
  bool argb_ = false;
  std::uint8_t depth_ = 0;
  xcb_visualid_t visual_id_ = 0;
  xcb_visualtype_t visual_{};
  xcb_colormap_t colormap_ = 0;
  cairo_surface_t* surface_ = nullptr;
  cairo_device_t* device_ = nullptr;
  xcb_window_t source_ = 0;
  xcb_window_t source_frame_ = 0;
  bool focus_watched_ = false;
  std::string resource_dpi_;
  xcb_window_t settings_owner_ = 0;
  std::optional<std::int32_t> settings_dpi_;
  bool drawn_ = false;
  PopupLayout layout_;
  elements::Element* content_ = nullptr;  // owned by the open surface
  double scroll_ = 0;
  bool dark_ = false;
  DrawEffects effects_;
  cairo_surface_t* buffer_ = nullptr;  // the bubble as last drawn
  TextLayouts texts_;
  std::unique_ptr<accessibility::Bridge> accessible_;
  accessibility::Node accessible_tree_;
  std::vector<LookupOverlayAction> accessible_actions_;
  xcb_atom_t accessible_press_ = XCB_ATOM_NONE;
  int margin_ = 0;  // physical pixels round the bubble's window frame, for the shadow
  int buffer_width_ = 0;
  int buffer_height_ = 0;
};

}  // namespace glimmary::platform::windows_lookup::x11
