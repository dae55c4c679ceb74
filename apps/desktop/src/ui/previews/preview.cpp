/*
 * Opens the preview windows and runs the view inside them. The open function replaces the window
 * in the caller's slot, creates the view, hands it to the window, then attaches and draws it, in
 * that order. From then on changes travel one way: a handler bound through PreviewHandle updates
 * the view, notify wakes the view's observer of itself, the scheduler calls render, and describe
 * builds the whole tree again around the canvas for the kind. The window owns the view, while
 * handlers and the scheduler hold it weakly, so closing the window ends both. The builders at the
 * end give the canvases their common layout.
 */
#include "ui/previews/preview.hpp"

#include "platform/desktop_window.hpp"

#include <gm-log/log.hpp>
#include <velm-qt/theme.hpp>
#include <velm-qt/velm_qt.hpp>

#include <QEvent>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace glimmary::ui::preview {

namespace {

using platform::top_level_window::WindowHandle;

// The top-level window of a preview: it holds its view, so the view lives exactly as long as the
// window, and a close removes both.
class PreviewWindowWidget final : public QWidget {
 public:
  // Closing deletes the widget, so nobody else may own it, and pointers to it must be guarded. The
  // app is held by reference and has to outlive the window, because the destructor still calls it.
  explicit PreviewWindowWidget(velm::App& app) : app_(app) { setAttribute(Qt::WA_DeleteOnClose); }
  ~PreviewWindowWidget() override {
    // The view's widgets go before the window that hosts them.
    if (auto view = std::exchange(view_, std::nullopt)) {
      // The member was emptied by the exchange first, so a change event arriving during the
      // teardown finds no view to notify. The local copy keeps the view alive until detach is
      // done.
      app_.update(*view, [](PreviewWindow& v, auto&) { v.detach(); });
    }
  }
  // Until this is called, changeEvent does nothing beyond the base class. The open function
  // applies the theme before that point, so events from it are passed over and the first draw
  // picks up the colours.
  void set_view(velm::Entity<PreviewWindow> view) { view_ = std::move(view); }
  const std::optional<velm::Entity<PreviewWindow>>& view() const { return view_; }

 protected:
  // A theme or appearance change re-applies palette and style sheet to every window: the canvas
  // is drawn again in the new theme's colours.
  void changeEvent(QEvent* event) override {
    QWidget::changeEvent(event);
    if (view_ && (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)) {
      // Only notifies and does not draw here: the redraw goes through the view's observer and its
      // scheduler.
      app_.update(*view_, [](PreviewWindow&, velm::Context<PreviewWindow>& c) { c.notify(); });
    }
  }

 private:
  velm::App& app_;
  std::optional<velm::Entity<PreviewWindow>> view_;
};

// Changes only the bytes a to z and ignores the locale, so the bytes of other UTF-8 characters
// pass through whole: "Lookup overlay states" becomes "LOOKUP OVERLAY STATES".
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Scales the alpha the colour already has instead of setting it: 0.5 faded by 0.35 gives 0.175.
// The colour is taken by value, so the caller's own is unchanged.
QColor faded(QColor colour, double opacity) {
  colour.setAlphaF(static_cast<float>(colour.alphaF() * opacity));
  return colour;
}

}  // namespace

// The short name goes into the log fields, the toolbar label and the root's label, while
// kind_title gives the window title and heading. A value outside the enumerators is treated as Ui
// here, as in kind_title and application_id.
std::string_view kind_name(PreviewKind kind) {
  switch (kind) {
    case PreviewKind::Ui:
      return "UI";
    case PreviewKind::Pages:
      return "Pages";
    case PreviewKind::Lookup:
      return "Lookup";
  }
  return "UI";
}

std::string_view kind_title(PreviewKind kind) {
  switch (kind) {
    case PreviewKind::Ui:
      return "UI Preview";
    case PreviewKind::Pages:
      return "Pages Preview";
    case PreviewKind::Lookup:
      return "Lookup Preview";
  }
  return "UI Preview";
}

std::string_view application_id(PreviewKind kind) {
  switch (kind) {
    case PreviewKind::Ui:
      return "dev.corvane.glimmary.preview-ui";
    case PreviewKind::Pages:
      return "dev.corvane.glimmary.preview-pages";
    case PreviewKind::Lookup:
      return "dev.corvane.glimmary.preview-lookup";
  }
  return "dev.corvane.glimmary.preview-ui";
}

std::string_view kind_subtitle(PreviewKind kind) {
  switch (kind) {
    case PreviewKind::Ui:
      return "Every owned control and primitive, across themes and states.";
    case PreviewKind::Pages:
      return "Product surfaces and account cards in every state.";
    case PreviewKind::Lookup:
      return "Every lookup overlay state at real overlay size.";
  }
  // Unlike the other lookups by kind, this one has no Ui fallback: an unknown kind gets an empty
  // subtitle.
  return {};
}

std::function<void()> PreviewHandle::bind(
    std::function<void(PreviewWindow&, velm::Context<PreviewWindow>&)> f) const {
  // A handle without an app gives a handler that does nothing, so a canvas can be described with
  // no running app behind it.
  if (app == nullptr) return [] {};
  // Holds the view weakly, so a click that arrives after the window is gone has no effect. The app
  // is a plain pointer and must outlive the handler. The function is passed on without being moved
  // from, because a button can be pressed more than once.
  return [app = app, view = view, f = std::move(f)] {
    if (auto strong = view.upgrade()) app->update(*strong, f);
  };
}

// ---- The view ----

struct PreviewWindow::Live {
  // Becomes null by itself when the widget is destroyed, which is why window() may return null.
  // The order of these members matters too: they are destroyed from the last to the first, so the
  // subscription goes before the scheduler and the scheduler before the root, as in detach.
  QPointer<QWidget> window;
  std::unique_ptr<view::ViewRoot> root;
  std::unique_ptr<view::RenderScheduler> scheduler;
  velm::Subscription redraw;
  bool focused = false;
};

// Only remembers the window. The root, scheduler and subscription need the view's entity, which
// does not exist yet here, so attach makes them.
PreviewWindow::PreviewWindow(PreviewKind kind, QWidget& window)
    : kind_(kind), live_(std::make_unique<Live>()) {
  live_->window = &window;
}
// Defaulted here and not in the class, because Live is defined only in this file and unique_ptr
// needs the full type to delete it.
PreviewWindow::~PreviewWindow() = default;
PreviewWindow::PreviewWindow(PreviewWindow&&) noexcept = default;
PreviewWindow& PreviewWindow::operator=(PreviewWindow&&) noexcept = default;

QWidget* PreviewWindow::window() const {
  // A view that has been moved from has no Live, hence the check.
  return live_ ? live_->window.data() : nullptr;
}

// Changes no field of the view; the effect is the log entry and the redraw that notify asks for.
void PreviewWindow::record_action(std::string_view surface, std::string_view action,
                                  velm::Context<PreviewWindow>& cx) {
  gm_log::info(kTarget, "Preview surface action recorded",
               {{"operation", "preview_action"},
                {"kind", kind_name(kind_)},
                {"surface", surface},
                {"action", action}});
  cx.notify();
}

void PreviewWindow::control_action(std::string_view action, velm::Context<PreviewWindow>& cx) {
  // Raised before logging, so the first press is logged as 1, the same number the redrawn canvas
  // is given.
  ++element_action_count_;
  gm_log::info(kTarget, "Preview control action recorded",
               {{"operation", "preview_action"},
                {"kind", kind_name(kind_)},
                {"surface", "shared_controls"},
                {"action", action},
                {"count", element_action_count_}});
  cx.notify();
}

void PreviewWindow::toggle(bool checked, velm::Context<PreviewWindow>& cx) {
  // Stores the value the control reports instead of flipping its own, so the two cannot drift
  // apart.
  ai_context_switch_ = checked;
  gm_log::info(kTarget, "Preview toggle changed",
               {{"operation", "preview_action"},
                {"kind", "UI Preview"},
                {"surface", "toggle_controls"},
                {"action", "ai_context_toggle"},
                {"checked", checked}});
  cx.notify();
}

void PreviewWindow::expand_overlay_state(std::uint8_t index, velm::Context<PreviewWindow>& cx) {
  // Moves the focus to the root before the redraw, since the pressed button may not be there
  // afterwards. This also happens when the state is already expanded.
  if (QWidget* root = live_ && live_->root ? live_->root->root_widget() : nullptr) {
    root->setFocus(Qt::OtherFocusReason);
  }
  // Keeps each index in the list once. A repeated press returns without a notify, so nothing is
  // drawn again.
  if (std::find(activated_items_.begin(), activated_items_.end(), index) !=
      activated_items_.end()) {
    return;
  }
  activated_items_.push_back(index);
  cx.notify();
}

// Describes the complete window from the view's present fields and changes none of them. The
// handlers get a weak handle, so the tree they sit in does not keep the view alive.
Element PreviewWindow::describe(velm::Context<PreviewWindow>& cx) const {
  const PreviewHandle handle{&cx.app(), cx.weak_entity()};
  const std::string name(kind_name(kind_));

  auto toolbar = row("preview-toolbar", fmt::format("Preview toolbar: {}", name));
  toolbar->gap(rem(1));
  auto titles = column();
  titles->gap(rem(0.25));
  titles->add(text(kind_title(kind_), {.size_px = 20, .weight = 600, .line_height = 1.2}));
  titles->add(text(kind_subtitle(kind_), muted({.line_height = 1.35})));
  toolbar->add(std::move(titles), 1, Qt::AlignTop);
  auto close = button("close-preview-window", "Close", {}, {}, "outline");
  close->setToolTip(QStringLiteral("Close Preview window"));
  // The window deletes itself later, so the button that asked may finish its click.
  close->on_click([window = live_ ? live_->window : QPointer<QWidget>()] {
    // Bypasses the handle and works on the window itself; the guarded pointer is null once the
    // window is gone. Closing deletes the widget, whose destructor detaches the view.
    if (window) window->close();
  });
  toolbar->add(std::move(close), 0, Qt::AlignTop);

  auto content = column("preview-canvas", "Preview canvas");
  content->gap(rem(1.25)).padding(rem(1.25));
  content->add(std::move(toolbar));
  content->add(canvas(*this, cx.app().clock(), handle));
  // Takes the spare height, so a short canvas stays at the top.
  content->add_stretch();

  // The toolbar is part of the scrolled content, so it moves away with the canvas on a long page.
  auto frame = view::scroll_area("preview-canvas-frame");
  frame->name = "Preview canvas";
  frame->add(std::move(content));

  auto root = column("preview-window", fmt::format("{} preview window", name));
  root->background(theme_color("background"));
  // Lets the root accept the focus that render and expand_overlay_state give it.
  root->setFocusPolicy(Qt::StrongFocus);
  root->add(std::move(frame), 1);
  return root;
}

// Must run once the entity exists and before the first render. If the window is already gone it
// makes nothing, and render then returns at once for want of a root.
void PreviewWindow::attach(velm::Context<PreviewWindow>& cx) {
  QWidget* window = this->window();
  if (window == nullptr) return;
  live_->root = std::make_unique<view::ViewRoot>(*window);
  // The callback holds the view weakly: the view owns the scheduler, so a strong handle here would
  // be a cycle that keeps both alive.
  live_->scheduler = std::make_unique<view::RenderScheduler>(
      cx.app().dispatcher(), *window, [&app = cx.app(), weak = cx.weak_entity()] {
        if (auto strong = weak.upgrade()) {
          app.update(*strong, [](PreviewWindow& v, auto& c) { v.render(c); });
        }
      });
  // The view observes itself, which makes notify the one way to ask for a redraw. The checks cover
  // a notification that comes after detach.
  live_->redraw = cx.observe(cx.entity(), [](PreviewWindow& v, velm::Context<PreviewWindow>&) {
    if (v.live_ && v.live_->scheduler) v.live_->scheduler->request();
  });
}

// Works backwards along the redraw path: first no new requests, then no scheduled draw, and last
// the root they draw into. A second call does no harm, as the members are then already empty.
void PreviewWindow::detach() {
  if (!live_) return;
  live_->redraw = {};
  live_->scheduler.reset();
  live_->root.reset();
}

void PreviewWindow::render(velm::Context<PreviewWindow>& cx) {
  if (!live_ || !live_->root) return;
  live_->root->render(describe(cx));
  // The flag stays set, so later redraws leave the focus where the user has put it.
  if (QWidget* root = live_->root->root_widget(); root != nullptr && !live_->focused) {
    // The window's root takes the keyboard focus once, when the view first appears.
    root->setFocus(Qt::OtherFocusReason);
    live_->focused = true;
  }
}

// Reads the scheduler's own count and gives 0 before attach and after detach. The first draw in
// open calls render directly, not through the scheduler.
std::size_t PreviewWindow::renders() const {
  return live_ && live_->scheduler ? live_->scheduler->renders() : 0;
}

// ---- Opening ----

std::optional<velm::Entity<PreviewWindow>> view_of(const WindowHandle& window) {
  // The cast gives null both for a null widget and for a window of another type, so either case
  // yields no view.
  auto* widget = dynamic_cast<PreviewWindowWidget*>(window.get());
  if (widget == nullptr) return std::nullopt;
  return widget->view();
}

void activate_window(const WindowHandle& window) {
  (void)window.update([](QWidget& w) {
    w.show();
    w.raise();
    w.activateWindow();
  });
}

void open(PreviewKind kind, bool debug_tools_unlocked, std::optional<WindowHandle>& slot,
          QWidget* main_window, velm::App& app) {
  // Checked before the slot is touched, so a blocked request leaves a preview that is already open
  // as it is.
  if (!debug_tools_unlocked) {
    gm_log::info(kTarget, "Preview open blocked",
                 {{"operation", "preview_open"},
                  {"reason", "debug_locked"},
                  {"kind", kind_name(kind)},
                  {"user_event", "Open Debug before opening a preview window."}});
    return;
  }
  // The slot is emptied before the old window is deleted, so it never refers to a window being
  // torn down. The delete is immediate, and its destructor detaches the old view before the new
  // window is made.
  if (auto previous = std::exchange(slot, std::nullopt)) {
    // A window closed since is simply gone ("window not found").
    (void)previous->update([](QWidget& w) { delete &w; });
  }

  auto* window = new PreviewWindowWidget(app);
  window->setWindowTitle(qstr(kind_title(kind)));
  window->setGeometry(kWindowX, kWindowY, kWindowWidth, kWindowHeight);
  velm_qt::theme::GlobalTheme::global().apply_to(*window);
  // The desktop groups each kind apart from the main window and from the other kinds.
  platform::desktop_window::set_window_class(*window, application_id(kind));
  // A preview lives no longer than the program's main window.
  if (main_window != nullptr) {
    // The preview is also the context object of the connection. If it closes first, Qt drops the
    // connection, so the window is not deleted a second time.
    QObject::connect(main_window, &QObject::destroyed, window, [window] { delete window; });
  }

  auto view = app.create<PreviewWindow>([&](velm::Context<PreviewWindow>&) {
    gm_log::info(kTarget, "Preview window opened",
                 {{"operation", "preview_window"}, {"event", "opened"}, {"kind", kind_name(kind)}});
    return PreviewWindow(kind, *window);
  });
  // The order from here is fixed: the window takes the view, attach builds the root, and only then
  // can render draw. The direct render fills the window now instead of waiting for a notify.
  window->set_view(view);
  app.update(view, [](PreviewWindow& v, velm::Context<PreviewWindow>& c) { v.attach(c); });
  window->show();
  app.update(view, [](PreviewWindow& v, velm::Context<PreviewWindow>& c) { v.render(c); });

  const WindowHandle handle(window);
  // Activated once the update that opened it has finished.
  app.dispatcher().post([handle] { activate_window(handle); });
  // The slot gets the handle, not ownership: the window still deletes itself when closed.
  slot = handle;
  gm_log::info(kTarget, "Preview window opened",
               {{"operation", "preview_open"},
                {"kind", kind_name(kind)},
                {"user_event", "Opened preview window."}});
}

// Picks the canvas by kind and passes on only the state that canvas uses: the press count and
// switch for Ui, the expanded indices and clock for Lookup. An unknown kind gives an empty column.
Element canvas(const PreviewWindow& view, velm::Clock clock, const PreviewHandle& handle) {
  switch (view.kind()) {
    case PreviewKind::Ui:
      return ui_primitives_canvas(view.element_action_count(), view.ai_context_switch(), handle);
    case PreviewKind::Pages:
      return app_surfaces_canvas(handle);
    case PreviewKind::Lookup:
      return lookup::lookup_overlay_canvas(view.activated_items(), std::move(clock), handle);
  }
  return column();
}

// ---- Shared builders ----

std::unique_ptr<BoxNode> wrapping(std::string_view id, std::string_view label,
                                  std::vector<Element> items, std::size_t per_line, int gap,
                                  Qt::Alignment alignment) {
  // Cuts the items into lines of per_line: five items at two per line give lines of 2, 2 and 1,
  // and an empty list gives no lines. The same gap separates items and lines. per_line must be at
  // least 1, since the loop steps by it.
  auto lines = column(id, label);
  lines->gap(gap);
  for (std::size_t first = 0; first < items.size(); first += per_line) {
    auto line = row();
    line->gap(gap);
    for (std::size_t i = first; i < std::min(items.size(), first + per_line); ++i) {
      line->add(std::move(items[i]), 0, alignment);
    }
    // Fills the rest of the line, so a short last line stays at the left instead of spreading out.
    line->add_stretch();
    lines->add(std::move(line));
  }
  return lines;
}

// Returns the column with only its header; the caller adds the content below. The label keeps the
// title as written, while the caption shows it in capitals.
std::unique_ptr<BoxNode> section(std::string_view id, std::string_view title) {
  auto part = column(id, fmt::format("{} preview section", title));
  part->gap(len(16));
  auto header = row();
  header->gap(len(12));
  auto caption = text(ascii_upper(title), muted({.size_px = 12, .weight = 600, .max_lines = 1}));
  // Fixed to its own width, so the rule beside it gets the remaining space.
  caption->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  header->add(std::move(caption), 0, Qt::AlignVCenter);
  auto rule = row();
  rule->setFixedHeight(1);
  rule->background(theme_color("border"));
  header->add(std::move(rule), 1, Qt::AlignVCenter);
  part->add(std::move(header));
  return part;
}

// The title stands outside the bordered frame, whose padding of 16 adds 32 to the content's width.
// A caller that fixes the width has to allow for that.
std::unique_ptr<BoxNode> specimen(std::string_view id, std::string_view title, Element content) {
  auto block = column(id, fmt::format("{} specimen", title));
  block->gap(len(8));
  block->add(text(title, {.weight = 500}));
  auto frame = bordered_box();
  frame->padding(len(16));
  frame->add(std::move(content));
  block->add(std::move(frame));
  return block;
}

// Returns the block with title and description in place; what the caller adds follows below them.
std::unique_ptr<BoxNode> card(std::string_view id, std::string_view title,
                              std::string_view description) {
  auto block = column(id, title);
  block->gap(len(12)).padding(len(16));
  block->radius(theme_radius_lg()).border(theme_color("border"));
  block->add(text(title, {.weight = 600}));
  block->add(text(description, muted()));
  return block;
}

std::unique_ptr<BoxNode> debug_row(std::string_view label, std::string value) {
  auto line =
      row(fmt::format("ui-surface-debug-{}", row_slug(label)), fmt::format("{}: {}", label, value));
  line->gap(rem(0.75)).padding(rem(0.75), rem(0.5), rem(0.75), rem(0.5));
  line->radius(rem(0.375)).background(faded(theme_color("muted.background"), 0.35));
  line->setMinimumHeight(len(34));
  auto name = text(label, muted());
  // One fixed width for the names makes the values of stacked rows start at the same place.
  name->setFixedWidth(len(124));
  line->add(std::move(name), 0, Qt::AlignTop);
  line->add(text(value, {.line_height = 1.35}), 1, Qt::AlignTop);
  return line;
}

// The cap itself is still shown in full: with a cap of 99, 99 gives "99" and 100 gives "99+".
std::string count_badge(std::uint64_t count, std::uint64_t cap) {
  return count > cap ? fmt::format("{}+", cap) : fmt::format("{}", count);
}

std::unique_ptr<BoxNode> status_count_row(std::string_view id, std::string_view label,
                                          std::uint64_t count, std::uint64_t cap,
                                          const QColor& colour) {
  // The row's label carries the true count even when the badge is capped: 150 with a cap of 99
  // reads 150 here and "99+" in the badge.
  auto line = row(id, fmt::format("{}: {}", label, count));
  line->gap(rem(0.5)).padding(rem(0.5), rem(0.25), rem(0.5), rem(0.25));
  line->border(theme_color("border")).radius(rem(0.375));
  line->add(text(label), 1, Qt::AlignVCenter);
  auto badge = row();
  // A minimum, not a fixed width: one-digit and two-digit badges can line up, and longer text can
  // still widen the badge.
  badge->setMinimumWidth(len(34));
  badge->setFixedHeight(len(20));
  badge->padding(rem(0.5), 0, rem(0.5), 0).radius(9999).background(faded(colour, 0.12));
  badge->align(Qt::AlignCenter);
  badge->add(text(count_badge(count, cap),
                  {.size_px = 12, .weight = 600, .color = colour, .alignment = Qt::AlignCenter}),
             1);
  line->add(std::move(badge), 0, Qt::AlignVCenter);
  return line;
}

std::unique_ptr<BoxNode> notice_card(std::string_view id, Element icon, std::string text_shown) {
  auto line = row(id, text_shown);
  const QColor warning = theme_color("warning.background");
  line->gap(rem(0.5)).padding(len(16));
  // Border and fill come from one warning colour at different strengths, so both follow the theme
  // together.
  line->border(faded(warning, 0.35)).background(faded(warning, 0.08)).radius(theme_radius());
  line->add(std::move(icon), 0, Qt::AlignVCenter);
  line->add(text(text_shown, muted({.size_px = 14, .line_height = 1.35})), 1, Qt::AlignVCenter);
  return line;
}

}  // namespace glimmary::ui::preview
