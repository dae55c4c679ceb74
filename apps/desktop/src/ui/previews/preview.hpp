#pragma once

// The preview windows: top-level windows of their own, one per kind, that show the program's
// views in every state with fixed sample data (the UI primitives, the pages and the lookup
// overlay). Their controls never reach a store: they log that they were used and change the
// preview window's own fields. Also the small builders the three canvases share.
//
//   preview::open(PreviewKind::Lookup, debug_unlocked, main_window_slot, main_window, app);

#include "lookup/model.hpp"
#include "platform/top_level_window.hpp"
#include "ui/kit/elements.hpp"
#include "ui/shell/account_presentation.hpp"

#include <velm-qt/view.hpp>
#include <velm/app.hpp>

#include <QColor>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QWidget;

namespace glimmary::ui::preview {

inline constexpr std::string_view kTarget = "glimmary_desktop::ui::preview";

enum class PreviewKind : std::uint8_t { Ui = 0, Pages = 1, Lookup = 2 };
inline constexpr PreviewKind kPreviewKinds[] = {PreviewKind::Ui, PreviewKind::Pages,
                                                PreviewKind::Lookup};

// "UI", "Pages" or "Lookup".
std::string_view kind_name(PreviewKind kind);
// "UI Preview", …: the window's and the toolbar's title.
std::string_view kind_title(PreviewKind kind);
// "dev.corvane.glimmary.preview-ui", …: the window's class on the desktop.
std::string_view application_id(PreviewKind kind);
std::string_view kind_subtitle(PreviewKind kind);

// Logical pixels.
inline constexpr int kWindowX = 240;
inline constexpr int kWindowY = 80;
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 780;

class PreviewWindow;

// What a canvas's handlers reach: the preview window's view while it exists. An empty handle
// (canvases built in tests) makes handlers that do nothing.
struct PreviewHandle {
  velm::App* app = nullptr;
  velm::WeakEntity<PreviewWindow> view;

  // A click handler that runs `f(PreviewWindow&, Context&)` in an update of the view; dropped
  // once the view is gone.
  std::function<void()> bind(
      std::function<void(PreviewWindow&, velm::Context<PreviewWindow>&)> f) const;
};

// The view of one preview window.
class PreviewWindow {
 public:
  PreviewWindow(PreviewKind kind, QWidget& window);
  ~PreviewWindow();
  PreviewWindow(PreviewWindow&&) noexcept;
  PreviewWindow& operator=(PreviewWindow&&) noexcept;

  PreviewKind kind() const { return kind_; }
  const std::vector<std::uint8_t>& activated_items() const { return activated_items_; }
  std::uint64_t element_action_count() const { return element_action_count_; }
  bool ai_context_switch() const { return ai_context_switch_; }
  QWidget* window() const;

  // The action log: each logs and asks for a redraw.
  void record_action(std::string_view surface, std::string_view action,
                     velm::Context<PreviewWindow>& cx);
  void control_action(std::string_view action, velm::Context<PreviewWindow>& cx);
  void toggle(bool checked, velm::Context<PreviewWindow>& cx);
  // The lookup canvas's expand buttons: shows every dictionary of the state expanded.
  void expand_overlay_state(std::uint8_t index, velm::Context<PreviewWindow>& cx);

  // The element tree of the window.
  Element describe(velm::Context<PreviewWindow>& cx) const;
  // Places the view in its window and draws it; renders then follow each notification.
  void attach(velm::Context<PreviewWindow>& cx);
  // Drops the widgets' hold before the window goes.
  void detach();
  // Brings the window's widgets to the view now.
  void render(velm::Context<PreviewWindow>& cx);
  std::size_t renders() const;

 private:
  struct Live;
  std::vector<std::uint8_t> activated_items_;
  std::uint64_t element_action_count_ = 0;
  bool ai_context_switch_ = true;
  PreviewKind kind_;
  std::unique_ptr<Live> live_;
};

// Opens the preview window of `kind`, or, while the debug tools are locked, logs the refusal.
// `slot` is the main window's handle of the last window opened for the kind: a window still open
// there is removed first, so at most one window per kind exists and reopening starts afresh.
// The window goes with `main_window` at the latest.
void open(PreviewKind kind, bool debug_tools_unlocked,
          std::optional<platform::top_level_window::WindowHandle>& slot, QWidget* main_window,
          velm::App& app);
// The view shown in a preview window (none once it is gone).
std::optional<velm::Entity<PreviewWindow>> view_of(
    const platform::top_level_window::WindowHandle& w);
// Raises and activates the window behind the handle; a window that is gone is ignored.
void activate_window(const platform::top_level_window::WindowHandle& window);

// The canvas of the view's kind; the lookup states' runs are timed on `clock`.
Element canvas(const PreviewWindow& view, velm::Clock clock, const PreviewHandle& handle);

// ---- Shared builders ----

// Items laid out across, wrapping onto a new line after every `per_line` of them (the kit's
// boxes do not wrap by themselves); each item keeps `alignment` on its line.
std::unique_ptr<BoxNode> wrapping(std::string_view id, std::string_view label,
                                  std::vector<Element> items, std::size_t per_line, int gap,
                                  Qt::Alignment alignment = Qt::AlignVCenter);
// A column "{title} preview section" headed by the title in capitals and a rule.
std::unique_ptr<BoxNode> section(std::string_view id, std::string_view title);
// A titled, framed specimen around `content`.
std::unique_ptr<BoxNode> specimen(std::string_view id, std::string_view title, Element content);
// A titled card with a description; the caller appends the content.
std::unique_ptr<BoxNode> card(std::string_view id, std::string_view title,
                              std::string_view description);
// One row of the mocked Debug surface: "ui-surface-debug-{slug of label}".
std::unique_ptr<BoxNode> debug_row(std::string_view label, std::string value);
// A label and a pill with the count, "{cap}+" beyond the cap.
std::unique_ptr<BoxNode> status_count_row(std::string_view id, std::string_view label,
                                          std::uint64_t count, std::uint64_t cap,
                                          const QColor& colour);
// The badge text of a count row.
std::string count_badge(std::uint64_t count, std::uint64_t cap);
// A warning notice with an icon beside its wrapping text.
std::unique_ptr<BoxNode> notice_card(std::string_view id, Element icon, std::string text);

// ---- The canvases ----

Element ui_primitives_canvas(std::uint64_t element_action_count, bool ai_context_switch,
                             const PreviewHandle& handle);
// A swatch above its label, "token-{slug}".
std::unique_ptr<BoxNode> token_tile(std::string_view label, Element swatch);
// Card 0 to 4: action buttons, toggles, status counts, notices, multilingual text.
Element component_card(std::uint64_t element_action_count, bool ai_context_switch, int index,
                       const PreviewHandle& handle);

Element app_surfaces_canvas(const PreviewHandle& handle);
// Surface 0 to 5: start-up progress, Home, History, Dictionary, Settings, Debug.
Element app_surface(std::size_t index, const PreviewHandle& handle);
// The outline button of a Home account action, "ui-surface-account-{action}".
Element account_action_button(main_window::AccountPresentation::Action action,
                              const PreviewHandle& handle);
namespace lookup {
struct OverlayState {
  std::string_view title;
  std::string_view review_id;
  std::string_view word;  // empty: no word
  std::uint64_t snapshot_id;
};
// The twelve overlay states, in display order.
extern const OverlayState kOverlayStates[12];
// The run shown for state `index` (0 to 11).
glimmary::lookup::model::LookupRun overlay_state_run(std::size_t index, velm::Clock clock);
Element lookup_overlay_canvas(const std::vector<std::uint8_t>& activated_items, velm::Clock clock,
                              const PreviewHandle& handle);
}  // namespace lookup

}  // namespace glimmary::ui::preview
