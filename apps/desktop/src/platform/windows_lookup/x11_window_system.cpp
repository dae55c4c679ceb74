#include "platform/windows_lookup/x11_window_system.hpp"

#include "platform/windows_lookup/accessibility.hpp"

#include <cairo-xcb.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xinput.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace glimmary::platform::windows_lookup {

namespace {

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
Rgb hex(unsigned value) {
  return {((value >> 16) & 0xff) / 255.0, ((value >> 8) & 0xff) / 255.0, (value & 0xff) / 255.0};
}

struct Palette {
  Rgb background, border, text, muted, skeleton, button, button_border, accent;
  // Selected text: the accent behind the text on it.
  Rgb selection, on_selection;
};
Palette palette(bool dark) {
  if (dark) {
    return {hex(0x2b2b2b), hex(0x454545), hex(0xf2f2f2), hex(0xa8a8a8), hex(0x3c3c3c),
            hex(0x383838), hex(0x505050), hex(0x60cdff), hex(0x60cdff), hex(0x000000)};
  }
  return {hex(0xffffff), hex(0xd6d6d6), hex(0x1b1b1b), hex(0x616161), hex(0xe6e6e6),
          hex(0xf3f3f3), hex(0xcfcfcf), hex(0x005fb8), hex(0x005fb8), hex(0xffffff)};
}

PangoAttribute* colour_attr(PangoAttribute* (*make)(guint16, guint16, guint16), const Rgb& c,
                            guint start, guint end) {
  PangoAttribute* a = make(static_cast<guint16>(c.r * 65535), static_cast<guint16>(c.g * 65535),
                           static_cast<guint16>(c.b * 65535));
  a->start_index = start;
  a->end_index = end;
  return a;
}

void set_source(cairo_t* cr, const Rgb& c) {
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
}

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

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
                     bool dark, Tone tone) {
  std::size_t h = std::hash<double>{}(width) ^ (centred ? 0x9e3779b9U : 0U) ^
                  (dark ? 0x85ebca6bU : 0U) ^ (static_cast<std::size_t>(tone) << 7);
  for (const auto& run : runs) {
    h = h * 1099511628211ULL ^ std::hash<std::string_view>{}(run.text);
    h = h * 1099511628211ULL ^ static_cast<std::size_t>(run.style);
  }
  return h;
}

// The laid-out texts of the popup, found again by their runs, width and colours.
class TextLayouts {
 public:
  TextLayouts() : context_(pango_font_map_create_context(pango_cairo_font_map_get_default())) {}
  ~TextLayouts() { g_object_unref(context_); }
  TextLayouts(const TextLayouts&) = delete;
  TextLayouts& operator=(const TextLayouts&) = delete;

  // A new pass over the content: texts not used in this pass or the last one are let go.
  void begin_pass() {
    ++pass_;
    std::erase_if(kept_, [&](const auto& t) { return t->used + 1 < pass_; });
  }
  void clear() { kept_.clear(); }

  const TextLayout& get(const std::vector<elements::TextRun>& runs, double width, bool centred,
                        bool dark, Tone tone) {
    width = std::max(1.0, width);
    const std::size_t key = text_key(runs, width, centred, dark, tone);
    for (const auto& t : kept_) {
      if (t->key == key && t->width == width && t->centred == centred && t->dark == dark &&
          t->tone == tone && t->runs == runs) {
        t->used = pass_;
        return *t;
      }
    }
    kept_.push_back(build(runs, width, centred, dark, tone));
    kept_.back()->key = key;
    kept_.back()->used = pass_;
    return *kept_.back();
  }

  elements::Measure measure(bool dark) {
    return [this, dark](const std::vector<elements::TextRun>& runs, double width, bool centred) {
      if (runs.empty()) return elements::TextSize{};
      return get(runs, width, centred, dark, Tone::Plain).size;
    };
  }

 private:
  std::unique_ptr<TextLayout> build(const std::vector<elements::TextRun>& runs, double width,
                                    bool centred, bool dark, Tone tone) {
    auto t = std::make_unique<TextLayout>();
    t->runs = runs;
    t->width = width;
    t->centred = centred;
    t->dark = dark;
    t->tone = tone;
    const std::string plain = elements::plain_text(runs);
    mark_long_runs(plain, width, t->inserted);

    const Palette colours = palette(dark);
    std::string text;
    text.reserve(plain.size() + TextLayout::kSpaceBytes * t->inserted.size());
    PangoAttrList* attrs = pango_attr_list_new();
    std::size_t source = 0;
    auto next = t->inserted.begin();
    for (const auto& run : runs) {
      const auto start = static_cast<guint>(text.size());
      const std::size_t run_end = source + run.text.size();
      for (; next != t->inserted.end() && *next < run_end; ++next) {
        text.append(plain, source, *next - source);
        text += "\u200b";
        source = *next;
      }
      text.append(plain, source, run_end - source);
      source = run_end;
      const auto end = static_cast<guint>(text.size());
      const elements::RunFont font = elements::run_font(run.style);
      PangoFontDescription* desc = pango_font_description_new();
      // Fontconfig falls back from here to the CJK and Hangul faces for those scripts.
      pango_font_description_set_family(desc, "Noto Sans");
      pango_font_description_set_absolute_size(desc, font.size * PANGO_SCALE);
      pango_font_description_set_weight(desc, static_cast<PangoWeight>(font.weight));
      pango_font_description_set_style(desc, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
      PangoAttribute* f = pango_attr_font_desc_new(desc);
      pango_font_description_free(desc);
      f->start_index = start;
      f->end_index = end;
      pango_attr_list_insert(attrs, f);
      const Rgb& ink = tone == Tone::Accent ? colours.accent
                       : font.secondary     ? colours.muted
                                            : colours.text;
      pango_attr_list_insert(attrs, colour_attr(pango_attr_foreground_new, ink, start, end));
    }
    t->layout = pango_layout_new(context_);
    pango_layout_set_text(t->layout, text.c_str(), static_cast<int>(text.size()));
    pango_layout_set_attributes(t->layout, attrs);
    pango_attr_list_unref(attrs);
    pango_layout_set_width(t->layout, static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_wrap(t->layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(t->layout, centred ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
    PangoRectangle logical;
    pango_layout_get_pixel_extents(t->layout, nullptr, &logical);
    t->size = {static_cast<double>(logical.width), static_cast<double>(logical.height)};
    PangoLayoutIter* it = pango_layout_get_iter(t->layout);
    do {
      PangoRectangle line;
      pango_layout_iter_get_line_extents(it, nullptr, &line);
      const double unit = PANGO_SCALE;
      t->lines.push_back({pango_layout_iter_get_line_readonly(it), line.x / unit, line.y / unit,
                          pango_layout_iter_get_baseline(it) / unit,
                          (line.y + line.height) / unit});
    } while (pango_layout_iter_next_line(it));
    pango_layout_iter_free(it);
    return t;
  }

  // Where long unbreakable runs of `text` may break: before each of their characters but the
  // first. A run counts as long when a line cannot hold it even in narrow glyphs.
  static void mark_long_runs(const std::string& text, double width,
                             std::vector<std::size_t>& inserted) {
    const long chars = g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size()));
    if (chars < 2) return;
    const long longest = std::max(16L, static_cast<long>(width / 3));
    if (chars <= longest) return;
    std::vector<PangoLogAttr> attrs(static_cast<std::size_t>(chars) + 1);
    pango_get_log_attrs(text.c_str(), static_cast<int>(text.size()), -1,
                        pango_language_from_string("en"), attrs.data(),
                        static_cast<int>(attrs.size()));
    std::vector<std::size_t> offsets;
    offsets.reserve(static_cast<std::size_t>(chars));
    for (const char* p = text.c_str(); p < text.c_str() + text.size(); p = g_utf8_next_char(p)) {
      offsets.push_back(static_cast<std::size_t>(p - text.c_str()));
    }
    long run_start = 0;
    const auto close_run = [&](long end) {
      if (end - run_start <= longest) return;
      for (long i = run_start + 1; i < end; ++i) {
        inserted.push_back(offsets[static_cast<std::size_t>(i)]);
      }
    };
    for (long i = 1; i < chars; ++i) {
      const PangoLogAttr& a = attrs[static_cast<std::size_t>(i)];
      if (a.is_line_break || a.is_mandatory_break || a.is_white) {
        close_run(i);
        run_start = i;
      }
    }
    close_run(chars);
  }

  PangoContext* context_;
  std::vector<std::unique_ptr<TextLayout>> kept_;
  std::uint64_t pass_ = 1;
};

// Draws the lines of a laid-out text that fall between `top` and `bottom` (content
// coordinates) with its top-left at (x, y); `selection` (a byte range of the block's text) on the
// selection's colours.
void show_lines(cairo_t* cr, const TextLayout& t, double x, double y, double top, double bottom,
                std::pair<std::size_t, std::size_t> selection, const Palette& colours) {
  const auto first = std::partition_point(t.lines.begin(), t.lines.end(),
                                          [&](const auto& line) { return y + line.bottom <= top; });
  const bool selected = selection.second > selection.first;
  const auto sel_start = static_cast<int>(t.to_layout(selection.first));
  const auto sel_end = static_cast<int>(t.to_layout(selection.second));
  for (auto line = first; line != t.lines.end() && y + line->top < bottom; ++line) {
    const double baseline = y + line->baseline;
    cairo_move_to(cr, x + line->x, baseline);
    pango_cairo_show_layout_line(cr, line->line);
    if (!selected) continue;
    const int from = std::max(sel_start, line->line->start_index);
    const int to = std::min(sel_end, line->line->start_index + line->line->length);
    if (from >= to) continue;
    int* ranges = nullptr;
    int count = 0;
    pango_layout_line_get_x_ranges(line->line, from, to, &ranges, &count);
    cairo_save(cr);
    for (int i = 0; i < count; ++i) {
      const double left = ranges[2 * i] / static_cast<double>(PANGO_SCALE);
      const double right = ranges[2 * i + 1] / static_cast<double>(PANGO_SCALE);
      cairo_rectangle(cr, x + left, y + line->top, right - left, line->bottom - line->top);
    }
    g_free(ranges);
    cairo_clip_preserve(cr);
    set_source(cr, colours.selection);
    cairo_fill(cr);
    cairo_move_to(cr, x + line->x, baseline);
    pango_cairo_layout_line_path(cr, line->line);
    set_source(cr, colours.on_selection);
    cairo_fill(cr);
    cairo_restore(cr);
  }
}

// The body's shadow under a compositor: a soft dark fall-off round the body, a little lower than
// it, drawn in the window's margin (logical units, the body's top-left at (0, top)).
void paint_shadow(cairo_t* cr, double width, double height, double top, bool dark) {
  const double peak = dark ? 0.45 : 0.22;
  cairo_set_line_width(cr, 1);
  for (double d = kShadowBlur; d >= 0.5; d -= 1) {
    const double fall = 1 - d / kShadowBlur;
    cairo_set_source_rgba(cr, 0, 0, 0, peak * fall * fall);
    rounded_rect(cr, -d + 0.5, top + kShadowDrop - d + 0.5, width + 2 * d - 1, height + 2 * d - 1,
                 kRadius + d);
    cairo_stroke(cr);
  }
  cairo_set_source_rgba(cr, 0, 0, 0, peak);
  rounded_rect(cr, 0, top + kShadowDrop, width, height, kRadius);
  cairo_fill(cr);
}

// A thin bar over the right edge of content taller than its viewport, showing where the reader
// is; it takes no input and needs no focus.
void paint_scroll_indicator(cairo_t* cr, double width, double viewport, double desired,
                            const Palette& colours, double scroll) {
  constexpr double kInset = 2, kThickness = 3, kShortest = 16;
  const double track = viewport - 2 * kInset;
  if (track <= 0) return;
  const double thumb = std::min(track, std::max(kShortest, track * viewport / desired));
  const double travel = desired - viewport;
  const double at = kInset + (track - thumb) * std::clamp(scroll / travel, 0.0, 1.0);
  cairo_set_source_rgba(cr, colours.muted.r, colours.muted.g, colours.muted.b, 0.6);
  rounded_rect(cr, width - kInset - kThickness, at, kThickness, thumb, kThickness / 2);
  cairo_fill(cr);
}

// Draws the laid-out tree; `y` of every element is in content coordinates, and only what lies
// between `top` and `bottom` is drawn.
void paint_tree(cairo_t* cr, TextLayouts& texts, const elements::Element& root, bool dark,
                const DrawEffects& effects, double top, double bottom) {
  using elements::Kind;
  const Palette colours = palette(dark);
  elements::visit(root, [&](const elements::Element& e) {
    const auto& r = e.frame;
    if (r.y + r.height < top || r.y > bottom) return;
    switch (e.kind) {
      case Kind::Text: {
        if (e.runs.empty()) break;
        const TextLayout& t = texts.get(e.runs, r.width, e.centred_text, dark, Tone::Plain);
        show_lines(cr, t, r.x, r.y, top, bottom, {e.selection_start, e.selection_end}, colours);
        break;
      }
      case Kind::Button: {
        const bool subtle = e.name != "action";
        rounded_rect(cr, r.x + 0.5, r.y + 0.5, r.width - 1, r.height - 1, e.corner_radius);
        if (!subtle) {
          set_source(cr, colours.button);
          cairo_fill_preserve(cr);
          set_source(cr, colours.button_border);
          cairo_set_line_width(cr, 1);
          cairo_stroke(cr);
        } else {
          cairo_new_path(cr);
        }
        const TextLayout& label = texts.get(e.runs, r.width - e.padding.left - e.padding.right,
                                            false, dark, subtle ? Tone::Accent : Tone::Plain);
        cairo_move_to(cr, r.x + e.padding.left, r.y + (r.height - label.size.height) / 2);
        pango_cairo_show_layout(cr, label.layout);
        break;
      }
      case Kind::Divider:
        set_source(cr, colours.border);
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        cairo_fill(cr);
        break;
      case Kind::Bar:
        // The skeleton's bars carry its pulse.
        cairo_set_source_rgba(cr, colours.skeleton.r, colours.skeleton.g, colours.skeleton.b,
                              effects.skeleton_opacity);
        rounded_rect(cr, r.x, r.y, r.width, r.height, e.corner_radius);
        cairo_fill(cr);
        break;
      case Kind::Spinner: {
        const double cx = r.x + r.width / 2, cy = r.y + r.height / 2;
        const double radius = r.width / 2 - 1.5;
        cairo_set_line_width(cr, 2);
        set_source(cr, colours.skeleton);
        cairo_arc(cr, cx, cy, radius, 0, 2 * M_PI);
        cairo_stroke(cr);
        // A quarter-and-a-bit arc that turns with the spinner's angle.
        set_source(cr, colours.accent);
        const double start = -M_PI / 2 + effects.spinner_angle;
        cairo_arc(cr, cx, cy, radius, start, start + 5 * M_PI / 6);
        cairo_stroke(cr);
        break;
      }
      case Kind::Stack:
      case Kind::Grid:
        break;
    }
  });
}

class X11WindowSystem final : public WindowSystem {
 public:
  ~X11WindowSystem() override { disconnect(); }

  Result<> connect() override {
    int screen_number = 0;
    c_ = xcb_connect(nullptr, &screen_number);
    if (const int error = xcb_connection_has_error(c_); error != 0) {
      return std::unexpected(fmt::format("Open the X display: connection error {}", error));
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    screen_ = it.data;
    screen_number_ = screen_number;
    for (auto& [name, atom] : atoms_) atom = intern(name);
    // Without XInput 2 no popup can watch the pointer: each open fails and the lookup is shown
    // elsewhere, but the connection itself is sound.
    const auto* xi = xcb_get_extension_data(c_, &xcb_input_id);
    if (xi == nullptr || !xi->present) {
      input_missing_ = "The X server lacks the XInput extension";
    } else {
      xi_opcode_ = xi->major_opcode;
      Reply<xcb_input_xi_query_version_reply_t> version(
          xcb_input_xi_query_version_reply(c_, xcb_input_xi_query_version(c_, 2, 0), nullptr));
      if (!version || version->major_version < 2) input_missing_ = "The X server lacks XInput 2";
    }
    if (const auto* randr = xcb_get_extension_data(c_, &xcb_randr_id); randr && randr->present) {
      randr_base_ = randr->first_event;
      randr_ = true;
    }
    if (const auto* shape = xcb_get_extension_data(c_, &xcb_shape_id); shape && shape->present) {
      shape_ = true;
    }
    keysyms_ = xcb_key_symbols_alloc(c_);
    accessible_press_ = intern(accessibility::kPressMessage);
    accessible_ = accessibility::Bridge::start();
    return {};
  }

  int event_fd() const override { return c_ ? xcb_get_file_descriptor(c_) : -1; }

  Result<std::vector<WindowSystemEvent>> read_events() override {
    std::vector<WindowSystemEvent> out;
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c_)) {
      translate(raw, out);
      std::free(raw);
    }
    if (const int error = xcb_connection_has_error(c_); error != 0) {
      return std::unexpected(fmt::format("The X connection broke: error {}", error));
    }
    return out;
  }

  std::optional<ForegroundWindow> foreground() override {
    xcb_window_t window = active_window();
    if (window == 0) {
      Reply<xcb_get_input_focus_reply_t> focus(
          xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
      if (focus && focus->focus > kPointerRoot && focus->focus != screen_->root) {
        window = focus->focus;
      } else if (focus && focus->focus != XCB_NONE) {
        // PointerRoot (no window manager has set a focus): the keys go to the window under the
        // pointer, so that window is the one in front.
        Reply<xcb_query_pointer_reply_t> pointer(
            xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr));
        if (pointer) window = pointer->child;
      }
    }
    if (window == 0) return std::nullopt;
    ForegroundWindow out{window, std::nullopt};
    Reply<xcb_get_property_reply_t> pid(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1),
        nullptr));
    if (pid && xcb_get_property_value_length(pid.value) == 4) {
      out.process_id = *static_cast<const std::uint32_t*>(xcb_get_property_value(pid.value));
    }
    return out;
  }

  std::optional<PhysicalFrame> window_rect(std::uint32_t window) override {
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr));
    if (!geometry) return std::nullopt;
    Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        c_, xcb_translate_coordinates(c_, window, screen_->root, 0, 0), nullptr));
    if (!origin) return std::nullopt;
    return PhysicalFrame{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
  }

  Result<double> measure(elements::Element& content, double width, bool dark) override {
    texts_.begin_pass();
    return elements::layout(content, width, 0, texts_.measure(dark));
  }

  Result<> create_popup(const PhysicalFrame& frame) override {
    choose_visual();
    popup_ = xcb_generate_id(c_);
    std::uint32_t mask =
        XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
    std::vector<std::uint32_t> values = {0, 0, 1,
                                         XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS |
                                             XCB_EVENT_MASK_BUTTON_RELEASE |
                                             XCB_EVENT_MASK_BUTTON_1_MOTION};
    if (colormap_ != 0) {
      mask |= XCB_CW_COLORMAP;
      values.push_back(colormap_);
    }
    auto cookie = xcb_create_window_checked(
        c_, depth_, popup_, screen_->root, static_cast<std::int16_t>(frame.x),
        static_cast<std::int16_t>(frame.y), static_cast<std::uint16_t>(frame.width),
        static_cast<std::uint16_t>(frame.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual_id_,
        mask, values.data());
    if (auto error = check(cookie, "Create the popup window"); !error) {
      popup_ = 0;
      return error;
    }
    set_text(XCB_ATOM_WM_NAME, XCB_ATOM_STRING, kPopupTitle);
    set_text(atom("_NET_WM_NAME"), atom("UTF8_STRING"), kPopupTitle);
    const std::string wm_class = fmt::format("glimmary{}{}{}", '\0', kPopupClass, '\0');
    set_text(XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wm_class);
    const xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE_POPUP_MENU");
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, popup_, atom("_NET_WM_WINDOW_TYPE"),
                        XCB_ATOM_ATOM, 32, 1, &type);
    const xcb_atom_t protocols = atom("WM_DELETE_WINDOW");
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, popup_, atom("WM_PROTOCOLS"), XCB_ATOM_ATOM, 32,
                        1, &protocols);
    // WM_HINTS: input false, so the popup is never given the focus.
    const std::array<std::uint32_t, 9> hints = {1U, 0U, 0U, 0U, 0U, 0U, 0U, 0U, 0U};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, popup_, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32,
                        static_cast<std::uint32_t>(hints.size()), hints.data());
    xcb_flush(c_);
    return {};
  }

  std::uint32_t popup_window() const override { return popup_; }

  Result<> arm_input() override {
    if (!input_missing_.empty()) return std::unexpected(input_missing_);
    escape_codes_.clear();
    if (xcb_keycode_t* codes = xcb_key_symbols_get_keycode(keysyms_, kEscapeKeysym)) {
      for (xcb_keycode_t* k = codes; *k != XCB_NO_SYMBOL; ++k) escape_codes_.push_back(*k);
      std::free(codes);
    }
    if (escape_codes_.empty()) return std::unexpected(std::string("No key produces Escape"));
    for (const xcb_keycode_t code : escape_codes_) {
      for (const std::uint16_t modifiers : lock_variants()) {
        auto cookie = xcb_grab_key_checked(c_, 1, screen_->root, modifiers, code,
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC);
        auto grabbed = check(cookie, "Grab the Escape key");
        // Another client holding a lock-key variant is no reason to give up the popup.
        if (!grabbed && modifiers == 0) return grabbed;
      }
    }
    grabbed_ = true;
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t mask;
    } raw{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS};
    auto cookie = xcb_input_xi_select_events_checked(c_, screen_->root, 1, &raw.head);
    return check(cookie, "Select raw pointer events");
  }

  Result<> arm_observers(std::uint32_t source) override {
    source_ = source;
    source_frame_ = top_level(source);
    // Without a window manager nothing announces another window in front: the source window's
    // own focus changes do.
    focus_watched_ = !has_active_window_property();
    const std::uint32_t structure =
        focus_watched_
            ? std::uint32_t{XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_FOCUS_CHANGE}
            : std::uint32_t{XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_change_window_attributes(c_, source_, XCB_CW_EVENT_MASK, &structure);
    if (source_frame_ != source_) {
      xcb_change_window_attributes(c_, source_frame_, XCB_CW_EVENT_MASK, &structure);
    }
    const std::uint32_t property = XCB_EVENT_MASK_PROPERTY_CHANGE;
    auto cookie =
        xcb_change_window_attributes_checked(c_, screen_->root, XCB_CW_EVENT_MASK, &property);
    if (auto watched = check(cookie, "Watch the active window"); !watched) return watched;
    if (randr_) {
      xcb_randr_select_input(c_, screen_->root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
    }
    // The display's scale: Xft.dpi in the root's resources and in the XSETTINGS manager's.
    resource_dpi_ = resource_dpi();
    settings_owner_ = 0;
    Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        c_, xcb_get_selection_owner(c_, intern(fmt::format("_XSETTINGS_S{}", screen_number_))),
        nullptr));
    if (owner && owner->owner != XCB_NONE) {
      settings_owner_ = owner->owner;
      xcb_change_window_attributes(c_, settings_owner_, XCB_CW_EVENT_MASK, &property);
      settings_dpi_ = settings_dpi();
    }
    xcb_flush(c_);
    return {};
  }

  Result<> place(const PopupLayout& layout) override {
    margin_ = argb_ ? static_cast<int>(std::lround(kShadowMargin * layout.scale)) : 0;
    const std::array<std::uint32_t, 5> values = {
        static_cast<std::uint32_t>(layout.window.x - margin_),
        static_cast<std::uint32_t>(layout.window.y - margin_),
        static_cast<std::uint32_t>(layout.window.width + 2 * margin_),
        static_cast<std::uint32_t>(layout.window.height + 2 * margin_), XCB_STACK_MODE_ABOVE};
    auto cookie = xcb_configure_window_checked(
        c_, popup_,
        XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
            XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
        values.data());
    if (auto placed = check(cookie, "Place the popup window"); !placed) return placed;
    if (surface_ != nullptr) {
      cairo_xcb_surface_set_size(surface_, layout.window.width + 2 * margin_,
                                 layout.window.height + 2 * margin_);
    }
    // Without a compositor the window is cut to the body and the pointer; with one only its input
    // is, so the shadow takes no clicks.
    if (shape_) shape_window(layout, argb_ ? XCB_SHAPE_SK_INPUT : XCB_SHAPE_SK_BOUNDING);
    return {};
  }

  Result<DrawnContent> draw(const PopupLayout& layout, elements::Element& content, bool dark,
                            double scroll, const DrawEffects& effects) override {
    layout_ = layout;
    effects_ = effects;
    content_ = &content;
    scroll_ = scroll;
    dark_ = dark;
    drawn_ = true;
    return paint();
  }

  TextHit hit_text(const elements::Element& text, double x, double y) override {
    const TextLayout& t =
        texts_.get(text.runs, text.frame.width, text.centred_text, dark_, Tone::Plain);
    PangoLayout* layout = t.layout;
    const char* chars = pango_layout_get_text(layout);
    int index = 0, trailing = 0;
    // Outside the text pango answers the nearest place, which is what a drag wants.
    (void)pango_layout_xy_to_index(layout, static_cast<int>(x * PANGO_SCALE),
                                   static_cast<int>(y * PANGO_SCALE), &index, &trailing);
    const char* at = g_utf8_offset_to_pointer(chars + index, trailing);
    TextHit hit;
    hit.index = static_cast<std::size_t>(at - chars);
    int count = 0;
    const PangoLogAttr* attrs = pango_layout_get_log_attrs_readonly(layout, &count);
    // The word round the character under the point (the one before it at the text's end).
    const long total = g_utf8_strlen(chars, -1);
    long offset = g_utf8_pointer_to_offset(chars, chars + index);
    if (offset >= total && total > 0) offset = total - 1;
    // Inside a word when the nearest boundary at or before it opens one; else the one character.
    long start = offset, end = offset + 1;
    while (start > 0 && !attrs[start].is_word_start && !attrs[start].is_word_end) --start;
    if (count > offset && attrs[start].is_word_start) {
      while (end < total && !attrs[end].is_word_end) ++end;
    } else {
      start = offset;
    }
    if (total == 0) start = end = 0;
    hit.word_start = static_cast<std::size_t>(g_utf8_offset_to_pointer(chars, start) - chars);
    hit.word_end = static_cast<std::size_t>(g_utf8_offset_to_pointer(chars, end) - chars);
    hit.index = t.to_text(hit.index);
    hit.word_start = t.to_text(hit.word_start);
    hit.word_end = t.to_text(hit.word_end);
    return hit;
  }

  Result<> set_copy_grab(bool on) override {
    if (!on) {
      ungrab_copy();
      return {};
    }
    if (copy_grabbed_) return {};
    copy_codes_.clear();
    if (xcb_keycode_t* codes = xcb_key_symbols_get_keycode(keysyms_, kCKeysym)) {
      for (xcb_keycode_t* k = codes; *k != XCB_NO_SYMBOL; ++k) copy_codes_.push_back(*k);
      std::free(codes);
    }
    if (copy_codes_.empty()) return std::unexpected(std::string("No key produces C"));
    for (const xcb_keycode_t code : copy_codes_) {
      for (const std::uint16_t modifiers : lock_variants()) {
        // Asynchronous: every grabbed press is the popup's copy, nothing is handed on.
        auto cookie = xcb_grab_key_checked(c_, 1, screen_->root, modifiers | XCB_MOD_MASK_CONTROL,
                                           code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        auto grabbed = check(cookie, "Grab Ctrl+C");
        if (!grabbed && modifiers == 0) {
          copy_grabbed_ = true;
          ungrab_copy();
          return grabbed;
        }
      }
    }
    copy_grabbed_ = true;
    return {};
  }

  Result<> present(const DrawEffects& effects) override {
    effects_ = effects;
    composite();
    return {};
  }

  Result<> show() override {
    auto cookie = xcb_map_window_checked(c_, popup_);
    auto shown = check(cookie, "Show the popup window");
    if (shown) (void)paint();
    return shown;
  }

  void answer_key(bool swallow) override {
    // A swallowed Escape keeps the keyboard synchronous: the next key pressed while Escape is
    // held is stopped for us and replayed to the application.
    xcb_allow_events(c_, swallow ? XCB_ALLOW_SYNC_KEYBOARD : XCB_ALLOW_REPLAY_KEYBOARD, key_time_);
    escape_held_ = swallow;
    xcb_flush(c_);
  }

  Result<> release_input() override {
    ungrab_copy();
    if (escape_held_) {
      // The grab of a held Escape ends with the popup, not at the key's release.
      xcb_allow_events(c_, XCB_ALLOW_ASYNC_KEYBOARD, XCB_CURRENT_TIME);
      xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
      escape_held_ = false;
    }
    if (grabbed_) {
      for (const xcb_keycode_t code : escape_codes_) {
        for (const std::uint16_t modifiers : lock_variants()) {
          xcb_ungrab_key(c_, code, screen_->root, modifiers);
        }
      }
      grabbed_ = false;
    }
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t mask;
    } none{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, 0};
    auto cookie = xcb_input_xi_select_events_checked(c_, screen_->root, 1, &none.head);
    return check(cookie, "Release raw pointer events");
  }

  Result<> release_observers() override {
    // A source window that is gone has nothing left to release: those requests are unchecked.
    const std::uint32_t none = 0;
    if (source_ != 0) xcb_change_window_attributes(c_, source_, XCB_CW_EVENT_MASK, &none);
    if (source_frame_ != 0 && source_frame_ != source_) {
      xcb_change_window_attributes(c_, source_frame_, XCB_CW_EVENT_MASK, &none);
    }
    source_ = source_frame_ = 0;
    if (settings_owner_ != 0) {
      xcb_change_window_attributes(c_, settings_owner_, XCB_CW_EVENT_MASK, &none);
      settings_owner_ = 0;
    }
    if (randr_) xcb_randr_select_input(c_, screen_->root, 0);
    auto cookie = xcb_change_window_attributes_checked(c_, screen_->root, XCB_CW_EVENT_MASK, &none);
    return check(cookie, "Stop watching the active window");
  }

  Result<> destroy_popup() override {
    if (accessible_) accessible_->hide();
    accessible_tree_ = {};
    accessible_actions_.clear();
    release_buffer();
    if (surface_ != nullptr) {
      cairo_surface_destroy(surface_);
      surface_ = nullptr;
    }
    drawn_ = false;
    content_ = nullptr;
    auto cookie = xcb_destroy_window_checked(c_, popup_);
    auto destroyed = check(cookie, "Destroy the popup window");
    if (colormap_ != 0) {
      xcb_free_colormap(c_, colormap_);
      colormap_ = 0;
    }
    return destroyed;
  }

  bool popup_exists() override {
    if (popup_ == 0) return false;
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, popup_), nullptr));
    if (!attributes) popup_ = 0;
    return static_cast<bool>(attributes);
  }

  void disconnect() override {
    accessible_.reset();
    if (c_ == nullptr) return;
    release_buffer();
    if (surface_ != nullptr) cairo_surface_destroy(surface_);
    surface_ = nullptr;
    if (device_ != nullptr) {
      cairo_device_finish(device_);
      cairo_device_destroy(device_);
      device_ = nullptr;
    }
    if (keysyms_ != nullptr) xcb_key_symbols_free(keysyms_);
    keysyms_ = nullptr;
    xcb_disconnect(c_);
    c_ = nullptr;
  }

 private:
  xcb_atom_t intern(std::string_view name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }
  xcb_atom_t atom(std::string_view name) const {
    for (const auto& [n, a] : atoms_) {
      if (n == name) return a;
    }
    return XCB_ATOM_NONE;
  }

  Result<> check(xcb_void_cookie_t cookie, std::string_view what) {
    if (xcb_generic_error_t* error = xcb_request_check(c_, cookie)) {
      const int code = error->error_code;
      std::free(error);
      return std::unexpected(fmt::format("{}: X error {}", what, code));
    }
    return {};
  }

  void set_text(xcb_atom_t property, xcb_atom_t type, std::string_view text) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, popup_, property, type, 8,
                        static_cast<std::uint32_t>(text.size()), text.data());
  }

  void release_buffer() {
    if (buffer_ != nullptr) cairo_surface_destroy(buffer_);
    buffer_ = nullptr;
  }

  void ungrab_copy() {
    if (!copy_grabbed_) return;
    for (const xcb_keycode_t code : copy_codes_) {
      for (const std::uint16_t modifiers : lock_variants()) {
        xcb_ungrab_key(c_, code, screen_->root, modifiers | XCB_MOD_MASK_CONTROL);
      }
    }
    copy_grabbed_ = false;
    xcb_flush(c_);
  }

  static std::array<std::uint16_t, 4> lock_variants() {
    return {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
  }

  bool has_active_window_property() {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c_,
        xcb_get_property(c_, 0, screen_->root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1),
        nullptr));
    return reply && reply->type != XCB_NONE;
  }

  // The value of "Xft.dpi" in the root window's resources, as written there ("" without one).
  std::string resource_dpi() {
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c_,
                               xcb_get_property(c_, 0, screen_->root, XCB_ATOM_RESOURCE_MANAGER,
                                                XCB_ATOM_STRING, 0, 1 << 20),
                               nullptr));
    if (!reply) return {};
    const std::string_view text(
        static_cast<const char*>(xcb_get_property_value(reply.value)),
        static_cast<std::size_t>(xcb_get_property_value_length(reply.value)));
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      const std::string_view line = text.substr(at, end - at);
      at = end + 1;
      constexpr std::string_view kKey = "Xft.dpi:";
      if (!line.starts_with(kKey)) continue;
      std::string_view value = line.substr(kKey.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      return std::string(value);
    }
    return {};
  }

  // The integer "Xft/DPI" of the XSETTINGS manager (1024ths of a dot per inch), or none.
  std::optional<std::int32_t> settings_dpi() {
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c_,
                               xcb_get_property(c_, 0, settings_owner_, atom("_XSETTINGS_SETTINGS"),
                                                atom("_XSETTINGS_SETTINGS"), 0, 1 << 16),
                               nullptr));
    if (!reply || reply->format != 8) return std::nullopt;
    const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.value));
    const auto size = static_cast<std::size_t>(xcb_get_property_value_length(reply.value));
    if (size < 12) return std::nullopt;
    const bool big = data[0] != 0;  // MSBFirst
    const auto card16 = [&](std::size_t at) -> std::uint32_t {
      return big ? (data[at] << 8) | data[at + 1] : data[at] | (data[at + 1] << 8);
    };
    const auto card32 = [&](std::size_t at) -> std::uint32_t {
      return big ? (std::uint32_t{data[at]} << 24) | (data[at + 1] << 16) | (data[at + 2] << 8) |
                       data[at + 3]
                 : data[at] | (data[at + 1] << 8) | (data[at + 2] << 16) |
                       (std::uint32_t{data[at + 3]} << 24);
    };
    const auto pad = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
    const std::uint32_t count = card32(8);
    std::size_t at = 12;
    for (std::uint32_t i = 0; i < count && at + 4 <= size; ++i) {
      const std::uint8_t kind = data[at];
      const std::size_t name_length = card16(at + 2);
      if (at + 4 + pad(name_length) + 4 > size) return std::nullopt;
      const std::string_view name(reinterpret_cast<const char*>(data + at + 4), name_length);
      at += 4 + pad(name_length) + 4;  // the name, then the last-change serial
      if (kind == 0) {                 // integer
        if (at + 4 > size) return std::nullopt;
        if (name == "Xft/DPI") return static_cast<std::int32_t>(card32(at));
        at += 4;
      } else if (kind == 1) {  // string
        if (at + 4 > size) return std::nullopt;
        at += 4 + pad(card32(at));
      } else if (kind == 2) {  // colour
        at += 8;
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  xcb_window_t active_window() {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c_,
        xcb_get_property(c_, 0, screen_->root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1),
        nullptr));
    if (!reply || xcb_get_property_value_length(reply.value) != 4) return 0;
    return *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.value));
  }

  // The window's ancestor just below the root: the frame a window manager moves.
  xcb_window_t top_level(xcb_window_t window) {
    for (int depth = 0; depth < 16; ++depth) {
      Reply<xcb_query_tree_reply_t> tree(
          xcb_query_tree_reply(c_, xcb_query_tree(c_, window), nullptr));
      if (!tree || tree->parent == screen_->root || tree->parent == 0) return window;
      window = tree->parent;
    }
    return window;
  }

  void choose_visual() {
    argb_ = false;
    depth_ = screen_->root_depth;
    visual_id_ = screen_->root_visual;
    const std::string selection = fmt::format("_NET_WM_CM_S{}", screen_number_);
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, intern(selection)), nullptr));
    const bool compositor = owner && owner->owner != XCB_NONE;
    for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem > 0; xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
        if (compositor && d.data->depth == 32 && v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
          argb_ = true;
          depth_ = 32;
          visual_id_ = v.data->visual_id;
          visual_ = *v.data;
        } else if (!argb_ && v.data->visual_id == screen_->root_visual) {
          visual_ = *v.data;
        }
        if (argb_) break;
      }
      if (argb_) break;
    }
    colormap_ = xcb_generate_id(c_);
    xcb_create_colormap(c_, XCB_COLORMAP_ALLOC_NONE, colormap_, screen_->root, visual_id_);
  }

  // The window's shape of `kind` becomes the body and the pointer.
  void shape_window(const PopupLayout& layout, xcb_shape_kind_t kind) {
    std::vector<xcb_rectangle_t> rects;
    const double s = layout.scale;
    const int strip = layout.window.height - layout.body.height;
    const int body_top = layout.pointer.side == PointerSide::Top ? strip : 0;
    rects.push_back({0, static_cast<std::int16_t>(body_top),
                     static_cast<std::uint16_t>(layout.body.width),
                     static_cast<std::uint16_t>(layout.body.height)});
    for (int row = 0; row < strip; ++row) {
      // Row 0 is the tip on top, the base at the bottom.
      const double from_tip =
          layout.pointer.side == PointerSide::Top ? row + 0.5 : (strip - row - 0.5);
      const double t = strip > 0 ? from_tip / strip : 1;
      const double left =
          (layout.pointer.tip_x + (layout.pointer.base_left - layout.pointer.tip_x) * t) * s;
      const double right =
          (layout.pointer.tip_x + (layout.pointer.base_right - layout.pointer.tip_x) * t) * s;
      const int y = layout.pointer.side == PointerSide::Top ? row : layout.body.height + row;
      const int x0 = static_cast<int>(std::floor(left));
      const int x1 = static_cast<int>(std::ceil(right));
      rects.push_back({static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y),
                       static_cast<std::uint16_t>(std::max(1, x1 - x0)), 1});
    }
    xcb_shape_rectangles(c_, XCB_SHAPE_SO_SET, kind, XCB_CLIP_ORDERING_UNSORTED, popup_,
                         static_cast<std::int16_t>(margin_), static_cast<std::int16_t>(margin_),
                         static_cast<std::uint32_t>(rects.size()), rects.data());
  }

  // Puts the kept bubble on the window with the open animation's scale (about the body's centre)
  // and, where a compositor blends, its opacity.
  void composite() {
    if (surface_ == nullptr || buffer_ == nullptr) return;
    const PopupLayout& l = layout_;
    cairo_t* window_cr = cairo_create(surface_);
    cairo_set_operator(window_cr, CAIRO_OPERATOR_SOURCE);
    if (effects_.scale != 1) {
      // Round the shrunken bubble: nothing, or the body's colour inside the window's shape.
      if (argb_) {
        cairo_set_source_rgba(window_cr, 0, 0, 0, 0);
      } else {
        set_source(window_cr, palette(dark_).background);
      }
      cairo_paint(window_cr);
      cairo_set_operator(window_cr, CAIRO_OPERATOR_OVER);
      // The bubble grows out of its pointer's tip, or from the body's centre without one.
      const double strip = l.window.height - l.body.height;
      double cx = l.body.width / 2.0;
      double cy = (l.pointer.side == PointerSide::Top ? strip : 0) + l.body.height / 2.0;
      if (l.pointer.side != PointerSide::None) {
        cx = l.pointer.tip_x * l.scale;
        cy = l.pointer.side == PointerSide::Top ? 0.5 * l.scale : l.window.height - 0.5 * l.scale;
      }
      cairo_translate(window_cr, cx + margin_, cy + margin_);
      cairo_scale(window_cr, effects_.scale, effects_.scale);
      cairo_translate(window_cr, -margin_, -margin_);
      cairo_translate(window_cr, -cx, -cy);
    }
    cairo_set_source_surface(window_cr, buffer_, 0, 0);
    // Only a compositor blends the window with what is under it; without one the fade is left
    // out and the scale alone runs.
    if (argb_ && effects_.opacity < 1) {
      cairo_paint_with_alpha(window_cr, effects_.opacity);
    } else {
      cairo_paint(window_cr);
    }
    cairo_destroy(window_cr);
    cairo_surface_flush(surface_);
    xcb_flush(c_);
  }

  Result<DrawnContent> paint() {
    if (!drawn_ || popup_ == 0 || content_ == nullptr) return DrawnContent{};
    const PopupLayout& l = layout_;
    if (surface_ == nullptr) {
      surface_ = cairo_xcb_surface_create(c_, popup_, &visual_, l.window.width + 2 * margin_,
                                          l.window.height + 2 * margin_);
      // cairo keeps a device per connection; it is finished before the connection goes, or a
      // later connection at the same address would meet the stale one.
      if (device_ == nullptr) device_ = cairo_device_reference(cairo_surface_get_device(surface_));
    }
    // The drawn bubble is kept, so an open-animation frame only composites it anew.
    if (buffer_ != nullptr && (buffer_width_ != l.window.width + 2 * margin_ ||
                               buffer_height_ != l.window.height + 2 * margin_)) {
      cairo_surface_destroy(buffer_);
      buffer_ = nullptr;
    }
    if (buffer_ == nullptr) {
      buffer_ = cairo_surface_create_similar(
          surface_, argb_ ? CAIRO_CONTENT_COLOR_ALPHA : CAIRO_CONTENT_COLOR,
          l.window.width + 2 * margin_, l.window.height + 2 * margin_);
      buffer_width_ = l.window.width + 2 * margin_;
      buffer_height_ = l.window.height + 2 * margin_;
    }
    cairo_t* cr = cairo_create(buffer_);
    const Palette colours = palette(dark_);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (argb_) {
      cairo_set_source_rgba(cr, 0, 0, 0, 0);
    } else {
      set_source(cr, colours.background);
    }
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    const double s = l.scale;
    cairo_translate(cr, margin_, margin_);
    cairo_scale(cr, s, s);
    const double strip = (l.window.height - l.body.height) / s;
    const double top = l.pointer.side == PointerSide::Top ? strip : 0;
    const double bw = l.body.width / s, bh = l.body.height / s;
    if (argb_) paint_shadow(cr, bw, bh, top, dark_);
    // The body with its one-unit border, then the pointer over the border line.
    rounded_rect(cr, 0.5, top + 0.5, bw - 1, bh - 1, kRadius);
    set_source(cr, colours.background);
    cairo_fill_preserve(cr);
    set_source(cr, colours.border);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    const auto& p = l.pointer;
    if (p.side != PointerSide::None) {
      const double base_y = p.side == PointerSide::Top ? top + 1 : bh - 1;
      const double tip_y = p.side == PointerSide::Top ? top - p.height + 0.5 : bh + p.height - 0.5;
      cairo_move_to(cr, p.base_left, base_y);
      cairo_line_to(cr, p.tip_x, tip_y);
      cairo_line_to(cr, p.base_right, base_y);
      cairo_close_path(cr);
      set_source(cr, colours.background);
      cairo_fill(cr);
      cairo_move_to(cr, p.base_left, base_y);
      cairo_line_to(cr, p.tip_x, tip_y);
      cairo_line_to(cr, p.base_right, base_y);
      set_source(cr, colours.border);
      cairo_stroke(cr);
    }
    cairo_rectangle(cr, 1, top + 1, bw - 2, bh - 2);
    cairo_clip(cr);
    cairo_translate(cr, 1, top + 1);
    const double viewport = bh - 2;
    texts_.begin_pass();
    const double desired = elements::layout(*content_, bw - 2, viewport, texts_.measure(dark_));
    // Content taller than the body scrolls; the offset never passes the overflow.
    scroll_ = std::clamp(scroll_, 0.0, std::max(0.0, desired - viewport));
    cairo_translate(cr, 0, -scroll_);
    paint_tree(cr, texts_, *content_, dark_, effects_, scroll_, scroll_ + viewport);
    if (accessible_) {
      // Assistive technologies read what is drawn, rebuilt only when it changed.
      auto tree = accessibility::describe(*content_, accessible_actions_);
      if (tree != accessible_tree_) {
        accessible_tree_ = tree;
        accessible_->show(popup_, std::move(tree));
      }
    }
    cairo_translate(cr, 0, scroll_);
    if (desired > viewport) paint_scroll_indicator(cr, bw - 2, viewport, desired, colours, scroll_);
    cairo_destroy(cr);
    composite();

    DrawnContent drawn{{}, scroll_, 1, top + 1, s};
    elements::visit(*content_, [&](const elements::Element& e) {
      if (e.kind != elements::Kind::Button || !e.action) return;
      const double y = e.frame.y - scroll_;
      // A button scrolled out of the body cannot be pressed.
      if (y + e.frame.height <= 0 || y >= viewport) return;
      drawn.targets.push_back({PhysicalFrame{static_cast<std::int32_t>((e.frame.x + 1) * s),
                                             static_cast<std::int32_t>((y + top + 1) * s),
                                             static_cast<std::int32_t>(e.frame.width * s),
                                             static_cast<std::int32_t>(e.frame.height * s)},
                               *e.action});
    });
    return drawn;
  }

  bool over_popup() {
    Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr));
    return pointer && popup_ != 0 && pointer->child == popup_;
  }

  void translate(xcb_generic_event_t* raw, std::vector<WindowSystemEvent>& out) {
    const std::uint8_t type = raw->response_type & 0x7f;
    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
      auto* key = reinterpret_cast<xcb_key_press_event_t*>(raw);
      const bool press = type == XCB_KEY_PRESS;
      const bool escape =
          std::find(escape_codes_.begin(), escape_codes_.end(), key->detail) != escape_codes_.end();
      if (press && escape) {
        key_time_ = key->time;
        const auto fg = foreground();
        const std::uint32_t window = fg ? fg->window : 0;
        out.emplace_back(dismissal::DetectorInput{
            dismissal::EscapePressed{window, window != 0 && window == popup_}});
        return;
      }
      if (escape_held_) {
        // Held by the Escape grab, any other key is the application's: handed back as if it had
        // never been grabbed, which ends the grab.
        escape_held_ = false;
        xcb_allow_events(c_, escape ? XCB_ALLOW_ASYNC_KEYBOARD : XCB_ALLOW_REPLAY_KEYBOARD,
                         key->time);
        xcb_flush(c_);
        return;
      }
      if (press && copy_grabbed_ && (key->state & XCB_MOD_MASK_CONTROL) != 0 &&
          std::find(copy_codes_.begin(), copy_codes_.end(), key->detail) != copy_codes_.end()) {
        out.emplace_back(CopyKeyPressed{});
      }
      return;
    }
    if (type == XCB_GE_GENERIC) {
      auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(raw);
      if (ge->extension != xi_opcode_ || ge->event_type != XCB_INPUT_RAW_BUTTON_PRESS) return;
      auto* press = reinterpret_cast<xcb_input_raw_button_press_event_t*>(raw);
      const bool wheel = press->detail >= 4 && press->detail <= 7;
      out.emplace_back(dismissal::DetectorInput{dismissal::PointerPressed{wheel, over_popup()}});
      return;
    }
    if (type == XCB_BUTTON_PRESS) {
      auto* press = reinterpret_cast<xcb_button_press_event_t*>(raw);
      if (press->event == popup_ &&
          (press->detail == 1 || press->detail == 4 || press->detail == 5)) {
        out.emplace_back(PopupClick{static_cast<double>(press->event_x - margin_),
                                    static_cast<double>(press->event_y - margin_), press->detail,
                                    press->time});
      }
      return;
    }
    if (type == XCB_MOTION_NOTIFY) {
      auto* motion = reinterpret_cast<xcb_motion_notify_event_t*>(raw);
      if (motion->event != popup_) return;
      const PopupDrag drag{static_cast<double>(motion->event_x - margin_),
                           static_cast<double>(motion->event_y - margin_)};
      // Only the newest place of a run of motions matters.
      if (!out.empty() && std::holds_alternative<PopupDrag>(out.back())) {
        out.back() = drag;
      } else {
        out.emplace_back(drag);
      }
      return;
    }
    if (type == XCB_BUTTON_RELEASE) {
      auto* release = reinterpret_cast<xcb_button_release_event_t*>(raw);
      if (release->event == popup_ && release->detail == 1) out.emplace_back(PopupRelease{});
      return;
    }
    if (type == XCB_PROPERTY_NOTIFY) {
      auto* property = reinterpret_cast<xcb_property_notify_event_t*>(raw);
      if (property->window == screen_->root && property->atom == XCB_ATOM_RESOURCE_MANAGER) {
        const auto dpi = resource_dpi();
        if (dpi != resource_dpi_) {
          resource_dpi_ = dpi;
          out.emplace_back(dismissal::DetectorInput{dismissal::DisplayChanged{}});
        }
        return;
      }
      if (settings_owner_ != 0 && property->window == settings_owner_ &&
          property->atom == atom("_XSETTINGS_SETTINGS")) {
        const auto dpi = settings_dpi();
        if (dpi != settings_dpi_) {
          settings_dpi_ = dpi;
          out.emplace_back(dismissal::DetectorInput{dismissal::DisplayChanged{}});
        }
        return;
      }
      if (property->window != screen_->root || property->atom != atom("_NET_ACTIVE_WINDOW")) return;
      const xcb_window_t active = active_window();
      out.emplace_back(dismissal::DetectorInput{
          dismissal::ActiveWindowChanged{active, active != 0 && active == popup_}});
      return;
    }
    if (type == XCB_FOCUS_IN || type == XCB_FOCUS_OUT) {
      auto* focus = reinterpret_cast<xcb_focus_in_event_t*>(raw);
      // The grabs' own focus events (the Escape grab among them) are no change of window.
      if (!focus_watched_ || focus->event != source_ || focus->mode != XCB_NOTIFY_MODE_NORMAL) {
        return;
      }
      const auto fg = foreground();
      const std::uint32_t window = fg ? fg->window : 0;
      out.emplace_back(dismissal::DetectorInput{
          dismissal::ActiveWindowChanged{window, window != 0 && window == popup_}});
      return;
    }
    if (type == XCB_CONFIGURE_NOTIFY || type == XCB_DESTROY_NOTIFY) {
      // Both events carry the window the notification is about at the same offset.
      auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(raw);
      if (source_ == 0 || (configure->window != source_ && configure->window != source_frame_)) {
        return;
      }
      out.emplace_back(dismissal::DetectorInput{dismissal::SourceConfigured{window_rect(source_)}});
      return;
    }
    if (randr_ && type == randr_base_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
      out.emplace_back(dismissal::DetectorInput{dismissal::DisplayChanged{}});
      return;
    }
    if (type == XCB_CLIENT_MESSAGE) {
      auto* message = reinterpret_cast<xcb_client_message_event_t*>(raw);
      if (message->window == popup_ && message->type == accessible_press_ &&
          accessible_press_ != XCB_ATOM_NONE && message->format == 32) {
        const std::uint32_t index = message->data.data32[0];
        if (index < accessible_actions_.size()) {
          out.emplace_back(AccessiblePress{accessible_actions_[index]});
        }
        return;
      }
      if (message->window == popup_ && message->type == atom("WM_PROTOCOLS") &&
          message->data.data32[0] == atom("WM_DELETE_WINDOW")) {
        out.emplace_back(dismissal::DetectorInput{dismissal::DeleteRequested{}});
      }
      return;
    }
    if (type == XCB_EXPOSE) {
      auto* expose = reinterpret_cast<xcb_expose_event_t*>(raw);
      if (expose->window == popup_ && expose->count == 0) (void)paint();
    }
  }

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

}  // namespace

std::unique_ptr<WindowSystem> x11_window_system() {
  return std::make_unique<X11WindowSystem>();
}

}  // namespace glimmary::platform::windows_lookup
