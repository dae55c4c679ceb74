// The popup's drawing on X11: colours, texts laid out with pango and kept between frames, the
// element tree painted with cairo, the shadow and scroll indicator, and the bubble composited
// onto the window.

#include "platform/windows_lookup/x11_window_system_internal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace glimmary::platform::windows_lookup::x11 {

// Draws the popup in two stages: paint lays out the element tree and renders the whole bubble into
// buffer_, then composite copies that buffer to the window with the animation's scale and opacity.
// draw stores the layout, content, scroll and effects that paint reads, while present replaces the
// effects and composites the kept buffer again. Measuring, painting and hit testing share the
// layouts kept in texts_, so a text measured at some width is found again when it is painted or
// hit at that width. Those layouts index text with break spaces added, so byte offsets are
// converted on the way in and out.
Rgb hex(unsigned value) {
  return {((value >> 16) & 0xff) / 255.0, ((value >> 8) & 0xff) / 255.0, (value & 0xff) / 255.0};
}

// The values are matched to the fields of Palette by position, so a reordered or added field needs
// the same change in both lists. The accent is given twice because it is also the selection's
// background.
Palette palette(bool dark) {
  if (dark) {
    return {hex(0x2b2b2b), hex(0x454545), hex(0xf2f2f2), hex(0xa8a8a8), hex(0x3c3c3c),
            hex(0x383838), hex(0x505050), hex(0x60cdff), hex(0x60cdff), hex(0x000000)};
  }
  return {hex(0xffffff), hex(0xd6d6d6), hex(0x1b1b1b), hex(0x616161), hex(0xe6e6e6),
          hex(0xf3f3f3), hex(0xcfcfcf), hex(0x005fb8), hex(0x005fb8), hex(0xffffff)};
}

// The range is in bytes of the laid-out text, inserted spaces included. The caller owns the
// returned attribute until it puts it in a list.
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

// Leaves a closed path for the caller to fill, stroke or clip. The new sub-path keeps cairo from
// joining an earlier current point to the first corner, and cairo itself draws the straight sides
// between the four arcs, which run clockwise from the top right.
void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Multiplying before each mix makes the result depend on the order of the runs, and the style goes
// in so that equal text in another style gets another key. Equal keys do not prove equal texts, so
// get still compares the fields.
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

// When pass_ becomes 7, a text last used in pass 6 stays and one last used in pass 5 goes. A
// reference returned by get can therefore dangle after this call.
void TextLayouts::begin_pass() {
  ++pass_;
  std::erase_if(kept_, [&](const auto& t) { return t->used + 1 < pass_; });
}

// Searches the kept layouts and builds one on a miss. The list holds pointers, so a returned
// reference survives later additions and ends when begin_pass or clear drops its entry. The width
// is raised to 1 before the key is made, so widths 0 and 1 find the same entry.
const TextLayout& TextLayouts::get(const std::vector<elements::TextRun>& runs, double width,
                                   bool centred, bool dark, Tone tone) {
  width = std::max(1.0, width);
  const std::size_t key = text_key(runs, width, centred, dark, tone);
  for (const auto& t : kept_) {
    // The key rejects nearly every other entry cheaply; the remaining comparisons keep a hash
    // collision from returning the wrong text.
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

// The returned function holds this object's address, so it must not outlive it. It measures in the
// plain tone, which lets paint_tree reuse the same layouts for text blocks.
elements::Measure TextLayouts::measure(bool dark) {
  return [this, dark](const std::vector<elements::TextRun>& runs, double width, bool centred) {
    if (runs.empty()) return elements::TextSize{};
    return get(runs, width, centred, dark, Tone::Plain).size;
  };
}

// Copies the runs while adding the break spaces, gives each run its font and colour by byte range,
// and records where pango put each line. The key and the pass of last use are left for get to fill
// in.
std::unique_ptr<TextLayout> TextLayouts::build(const std::vector<elements::TextRun>& runs,
                                               double width, bool centred, bool dark, Tone tone) {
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
    // An offset equal to run_end waits for the next run. With runs "ab" and "cd" and offsets 1, 2
    // and 3, the first run takes the space before b, and the second takes those before c and d, so
    // every added byte falls inside some run's attribute range.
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
    // An absolute size is not converted through the font map's dots per inch, so text grows only
    // with the cairo scale set in paint.
    pango_font_description_set_absolute_size(desc, font.size * PANGO_SCALE);
    pango_font_description_set_weight(desc, static_cast<PangoWeight>(font.weight));
    pango_font_description_set_style(desc, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    // The attribute takes its own copy of the description, so the description is freed at once.
    // The list then owns the attribute, and the layout keeps its own reference to the list.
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
  // Even an empty layout has one line, so the body may run before the first test. The stored line
  // pointers belong to the layout: they last as long as it does, and it must not be changed after
  // this. Lines come from top to bottom, an order show_lines relies on.
  do {
    PangoRectangle line;
    pango_layout_iter_get_line_extents(it, nullptr, &line);
    const double unit = PANGO_SCALE;
    t->lines.push_back({pango_layout_iter_get_line_readonly(it), line.x / unit, line.y / unit,
                        pango_layout_iter_get_baseline(it) / unit, (line.y + line.height) / unit});
  } while (pango_layout_iter_next_line(it));
  pango_layout_iter_free(it);
  return t;
}

// A line is taken to hold a third of its width in characters, but at least 16. At width 300 the
// limit is 100, so an unbroken run of 120 characters gets 119 offsets and one of 100 gets none.
void TextLayouts::mark_long_runs(const std::string& text, double width,
                                 std::vector<std::size_t>& inserted) {
  const long chars = g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size()));
  if (chars < 2) return;
  const long longest = std::max(16L, static_cast<long>(width / 3));
  if (chars <= longest) return;
  // Pango describes the positions between characters, the end included, hence one entry more than
  // there are characters.
  std::vector<PangoLogAttr> attrs(static_cast<std::size_t>(chars) + 1);
  pango_get_log_attrs(text.c_str(), static_cast<int>(text.size()), -1,
                      pango_language_from_string("en"), attrs.data(),
                      static_cast<int>(attrs.size()));
  // Pango's attributes count characters while the insertions are byte offsets, so this table turns
  // one into the other.
  std::vector<std::size_t> offsets;
  offsets.reserve(static_cast<std::size_t>(chars));
  for (const char* p = text.c_str(); p < text.c_str() + text.size(); p = g_utf8_next_char(p)) {
    offsets.push_back(static_cast<std::size_t>(p - text.c_str()));
  }
  long run_start = 0;
  // Handles the run from run_start up to but not including end. Runs are closed from left to
  // right, which keeps the offsets ascending for the searches in TextLayout.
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
  // The loop closes a run when it meets the next break, so the last run is still open here.
  close_run(chars);
}

void show_lines(cairo_t* cr, const TextLayout& t, double x, double y, double top, double bottom,
                std::pair<std::size_t, std::size_t> selection, const Palette& colours) {
  // A binary search skips the lines above the view, which works because line bottoms ascend. The
  // loop then stops at the first line below it, so a long text costs little more than its visible
  // lines.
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
    // Cuts the selection to this line, in bytes of the laid-out text; an empty result means the
    // line holds none of it.
    const int from = std::max(sel_start, line->line->start_index);
    const int to = std::min(sel_end, line->line->start_index + line->line->length);
    if (from >= to) continue;
    int* ranges = nullptr;
    int count = 0;
    // One byte range can cover several separate stretches when left-to-right and right-to-left
    // text mix. The stretches are measured from the layout's left edge, not the line's, so line->x
    // is not added to them below. The array is ours to free.
    pango_layout_line_get_x_ranges(line->line, from, to, &ranges, &count);
    cairo_save(cr);
    for (int i = 0; i < count; ++i) {
      const double left = ranges[2 * i] / static_cast<double>(PANGO_SCALE);
      const double right = ranges[2 * i + 1] / static_cast<double>(PANGO_SCALE);
      cairo_rectangle(cr, x + left, y + line->top, right - left, line->bottom - line->top);
    }
    g_free(ranges);
    // The rectangles are needed twice: as the clip and, still being the path, as the background to
    // fill. The clip then confines the second drawing of the line to the selected part, over the
    // plain text already there.
    cairo_clip_preserve(cr);
    set_source(cr, colours.selection);
    cairo_fill(cr);
    cairo_move_to(cr, x + line->x, baseline);
    // A glyph path carries no colour attributes, so the selection's text colour applies whatever
    // the run's own colour is.
    pango_cairo_layout_line_path(cr, line->line);
    set_source(cr, colours.on_selection);
    cairo_fill(cr);
    cairo_restore(cr);
  }
}

// Strokes twelve rings, each one unit wide, from the outside in, then fills the middle at full
// strength. The square makes the edge soft: at distance 6 the fall is 0.5 and the opacity a
// quarter of the peak. The lowest ring ends 12 + 4 = 16 units below the body, exactly
// kShadowMargin.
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

// The content must be taller than the viewport, or the division by travel fails; paint checks this
// first. With viewport 200, content 800 and scroll 300, the track is 196, the thumb 49 and its top
// 2 + 147 * 0.5 = 75.5.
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

void paint_tree(cairo_t* cr, TextLayouts& texts, const elements::Element& root, bool dark,
                const DrawEffects& effects, double top, double bottom) {
  using elements::Kind;
  const Palette colours = palette(dark);
  elements::visit(root, [&](const elements::Element& e) {
    const auto& r = e.frame;
    // Elements wholly outside the view are skipped; one that is partly inside is drawn and cut by
    // the clip set in paint.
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
          // cairo keeps an unused path, so without this the outline would be filled together with
          // the next shape.
          cairo_new_path(cr);
        }
        // The tone is part of the lookup, so an accent label has its own layout beside the plain
        // one made for measuring.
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
        // The stroke is 2 units thick, so its outer edge stays half a unit inside the frame: a
        // frame 16 wide gives radius 6.5 and an edge at 7.5.
        const double radius = r.width / 2 - 1.5;
        cairo_set_line_width(cr, 2);
        set_source(cr, colours.skeleton);
        cairo_arc(cr, cx, cy, radius, 0, 2 * M_PI);
        cairo_stroke(cr);
        // A quarter-and-a-bit arc that turns with the spinner's angle.
        set_source(cr, colours.accent);
        // cairo counts angles clockwise from the right, so angle 0 of the spinner starts at the
        // top; the arc spans 150 degrees.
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

// Starts a pass of its own. The layouts it makes survive into the next pass, so a paint that
// follows at the same width need not build them again.
Result<double> X11WindowSystem::measure(elements::Element& content, double width, bool dark) {
  texts_.begin_pass();
  return elements::layout(content, width, 0, texts_.measure(dark));
}

// Keeps a pointer to the content, not a copy, so the content must stay alive while paint may run.
// Before the popup window exists the result is empty. The scroll that comes back may be smaller
// than the one passed in, since paint limits it.
Result<DrawnContent> X11WindowSystem::draw(const PopupLayout& layout, elements::Element& content,
                                           bool dark, double scroll, const DrawEffects& effects) {
  layout_ = layout;
  effects_ = effects;
  content_ = &content;
  scroll_ = scroll;
  dark_ = dark;
  drawn_ = true;
  return paint();
}

// Takes a point relative to the text's top-left corner. The lookup uses the dark_ of the last draw
// so that it finds the layout on screen. All positions are worked out in the laid-out text and
// converted to the block's own text at the end.
TextHit X11WindowSystem::hit_text(const elements::Element& text, double x, double y) {
  const TextLayout& t =
      texts_.get(text.runs, text.frame.width, text.centred_text, dark_, Tone::Plain);
  PangoLayout* layout = t.layout;
  const char* chars = pango_layout_get_text(layout);
  int index = 0, trailing = 0;
  // Outside the text pango answers the nearest place, which is what a drag wants.
  (void)pango_layout_xy_to_index(layout, static_cast<int>(x * PANGO_SCALE),
                                 static_cast<int>(y * PANGO_SCALE), &index, &trailing);
  // trailing is 0 on the leading half of a character and otherwise counts the characters to step
  // over, so the index lands on the boundary nearest the point.
  const char* at = g_utf8_offset_to_pointer(chars + index, trailing);
  TextHit hit;
  hit.index = static_cast<std::size_t>(at - chars);
  int count = 0;
  const PangoLogAttr* attrs = pango_layout_get_log_attrs_readonly(layout, &count);
  // The word round the character under the point (the one before it at the text's end).
  const long total = g_utf8_strlen(chars, -1);
  // The word is sought from the character itself, without the trailing step, so pointing at the
  // right half of a word's last letter still finds that word.
  long offset = g_utf8_pointer_to_offset(chars, chars + index);
  if (offset >= total && total > 0) offset = total - 1;
  // Inside a word when the nearest boundary at or before it opens one; else the one character.
  long start = offset, end = offset + 1;
  while (start > 0 && !attrs[start].is_word_start && !attrs[start].is_word_end) --start;
  // In "foo bar", offset 5 walks back to the word start at 4 and on to the end, giving 4 to 7.
  // Offset 3, the space, stops at once on the end of "foo", which opens no word, so the range is
  // the space alone, 3 to 4.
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

// Only the scale and opacity show here, as the spinner's angle and the skeleton's opacity are
// already painted into the buffer.
Result<> X11WindowSystem::present(const DrawEffects& effects) {
  effects_ = effects;
  composite();
  return {};
}

// Clearing the pointer makes composite do nothing until the next paint has created a new buffer.
void X11WindowSystem::release_buffer() {
  if (buffer_ != nullptr) cairo_surface_destroy(buffer_);
  buffer_ = nullptr;
}

void X11WindowSystem::composite() {
  if (surface_ == nullptr || buffer_ == nullptr) return;
  const PopupLayout& l = layout_;
  cairo_t* window_cr = cairo_create(surface_);
  // With this operator a plain paint replaces the window's pixels, alpha included, instead of
  // blending with the previous frame.
  cairo_set_operator(window_cr, CAIRO_OPERATOR_SOURCE);
  // A full-size bubble covers the whole window, so clearing first is needed only when it is
  // scaled.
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
      // The body and window sizes are physical pixels but the pointer is in logical units, so only
      // its values are multiplied by the scale.
      cx = l.pointer.tip_x * l.scale;
      cy = l.pointer.side == PointerSide::Top ? 0.5 * l.scale : l.window.height - 0.5 * l.scale;
    }
    // cairo applies the last transform first: the fixed point moves to the origin, the bubble is
    // scaled, and the point moves back. With the fixed point at 116 and scale 0.9, x = 116 stays
    // put and x = 16 lands on 26.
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
  // cairo's pending drawing must reach the connection before the connection itself is flushed to
  // the server.
  cairo_surface_flush(surface_);
  xcb_flush(c_);
}

// Lays out the content before limiting the scroll, because the limit needs the content's height,
// and limits it before painting, because the visible range depends on it. Without a popup, or
// before the first draw, it returns an empty result.
Result<DrawnContent> X11WindowSystem::paint() {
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
  // The buffer still holds the previous drawing. Painting transparent pixels over it in the normal
  // way would change nothing, so they have to replace it.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (argb_) {
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
  } else {
    set_source(cr, colours.background);
  }
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  const double s = l.scale;
  // The margin is in physical pixels, so it is applied before the scale; after this, coordinates
  // are logical units from the bubble's window frame.
  cairo_translate(cr, margin_, margin_);
  cairo_scale(cr, s, s);
  // The window is taller than the body by the pointer's strip. With heights 308 and 300 at scale 2
  // the strip is 4, and the body starts at 4 when the pointer is on top, otherwise at 0.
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
    // The base lies one unit inside the body, so the fill wipes out the border between the two
    // base corners.
    const double base_y = p.side == PointerSide::Top ? top + 1 : bh - 1;
    const double tip_y = p.side == PointerSide::Top ? top - p.height + 0.5 : bh + p.height - 0.5;
    cairo_move_to(cr, p.base_left, base_y);
    cairo_line_to(cr, p.tip_x, tip_y);
    cairo_line_to(cr, p.base_right, base_y);
    cairo_close_path(cr);
    set_source(cr, colours.background);
    cairo_fill(cr);
    // The path is drawn again without being closed, so only the two slanted sides get a border and
    // the pointer stays open to the body.
    cairo_move_to(cr, p.base_left, base_y);
    cairo_line_to(cr, p.tip_x, tip_y);
    cairo_line_to(cr, p.base_right, base_y);
    set_source(cr, colours.border);
    cairo_stroke(cr);
  }
  // Content is kept inside the one-unit border and its origin moves to (1, top + 1); the button
  // rectangles below add the same offset.
  cairo_rectangle(cr, 1, top + 1, bw - 2, bh - 2);
  cairo_clip(cr);
  cairo_translate(cr, 1, top + 1);
  const double viewport = bh - 2;
  // The pass starts before measuring, so the layouts made there are still kept when paint_tree
  // asks for them.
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
  // Undoes the scroll, so the indicator stays fixed to the viewport instead of moving with the
  // content.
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
    // Turns content units into physical pixels from the bubble's window frame, without the shadow
    // margin. With x 11, y 50, scroll 20, top 4 and scale 1.5, the corner is (11 + 1) * 1.5 = 18
    // and (30 + 4 + 1) * 1.5 = 52.5, cut to 52.
    drawn.targets.push_back({PhysicalFrame{static_cast<std::int32_t>((e.frame.x + 1) * s),
                                           static_cast<std::int32_t>((y + top + 1) * s),
                                           static_cast<std::int32_t>(e.frame.width * s),
                                           static_cast<std::int32_t>(e.frame.height * s)},
                             *e.action});
  });
  return drawn;
}

}  // namespace glimmary::platform::windows_lookup::x11
