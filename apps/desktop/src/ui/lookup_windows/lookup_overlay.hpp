#pragma once

// The overlay lookup window: the host adapter that opens one frameless, top-most tool window per
// lookup session next to the source word, and the view inside it that draws the session's run
// and passes the user's keys and clicks to the lookup flow. Every session the host accepts ends in
// exactly one closed report, sent once the window is gone and its highlight destroyed.

#include "lookup/flow.hpp"
#include "lookup/model.hpp"
#include "lookup/presentation.hpp"
#include "platform/source_highlight.hpp"
#include "ui/lookup_windows/lookup_host.hpp"

#include <velm-qt/view.hpp>
#include <velm/velm.hpp>

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::ui::lookup_overlay {

using lookup::flow::LookupFlow;
using lookup::flow::LookupOverlayAction;
using lookup::flow::LookupOverlayDismissReason;
using lookup::model::LookupRun;
using lookup_host::LookupDisplay;
using lookup_host::Rect;

inline constexpr std::string_view kTarget = "glimmary_desktop::ui::lookup_overlay";
inline constexpr double kPreferredWidth = 480;
inline constexpr double kPreferredHeight = 320;
inline constexpr std::string_view kNoGeometry = "display geometry is unavailable";

// What the window reports to the lookup flow. of() sends everything to the real flow entity;
// tests wrap these to watch the reports.
struct FlowReports {
  std::function<bool(std::uint64_t, velm::App&)> opened;
  std::function<bool(std::uint64_t, std::string_view, velm::App&)> open_failed;
  std::function<bool(std::uint64_t, LookupOverlayDismissReason, velm::App&)> dismissed;
  std::function<bool(std::uint64_t, velm::App&)> closed;
  std::function<bool(std::uint64_t, const LookupOverlayAction&, velm::App&)> action;

  static FlowReports of(velm::Entity<LookupFlow> flow);
};

// The displays as the window system lists them now (logical pixels, RandR monitor ids).
std::vector<LookupDisplay> current_displays();
using DisplaySource = std::function<std::vector<LookupDisplay>()>;

// The action button of each status action: element id, label, icon and what it sends.
struct StatusButton {
  std::string_view id;
  std::string_view label;
  std::string_view icon;  // empty: none
  LookupOverlayAction action;
};
StatusButton status_button(lookup::presentation::PrimaryAction action);

// The view of one session's window.
class LookupOverlay {
 public:
  struct Init {
    velm::Entity<LookupRun> run;
    std::shared_ptr<const FlowReports> reports;
    std::uint64_t session_id = 0;
    Rect frame;
    DisplaySource displays;
    QWidget* window = nullptr;
  };
  explicit LookupOverlay(Init init);
  LookupOverlay(LookupOverlay&&) noexcept = default;
  LookupOverlay& operator=(LookupOverlay&&) noexcept = default;
  ~LookupOverlay();

  // Brings the window's content to the run's presentation in place (only when what it shows
  // changed): kept cards keep their widgets, a selection its text, the results their scroll.
  void render(velm::Context<LookupOverlay>& cx);
  // Places the view in its window; renders then go through the window's render scheduler.
  void attach(velm::Context<LookupOverlay>& cx);
  // Asks for a render at the next turn of the loop (one per turn, none while hidden).
  void request_render();
  // How often the content was rendered through the scheduler.
  std::size_t scheduled_renders() const { return scheduler_ ? scheduler_->renders() : 0; }
  // Asks the flow to dismiss the session; only when it agrees is the window removed.
  void dismiss(LookupOverlayDismissReason reason, velm::Context<LookupOverlay>& cx);
  void send_action(LookupOverlayAction action, velm::Context<LookupOverlay>& cx);
  // The run observer: follows the word with the highlight and the window, and re-renders.
  void reposition_recognized_lookup(velm::Context<LookupOverlay>& cx);
  // The window's activation changed; a window that was active and lost it dismisses the lookup.
  void on_deactivation(bool active, velm::Context<LookupOverlay>& cx);
  void on_escape(velm::Context<LookupOverlay>& cx);
  // The copy shortcut: the window's selected text, or else the whole result through the flow.
  void on_copy(velm::Context<LookupOverlay>& cx);
  void on_action_click(const LookupOverlayAction& action, velm::Context<LookupOverlay>& cx);
  void on_expand_click(const std::string& dictionary_id, velm::Context<LookupOverlay>& cx);

  // Marks the end of the window as requested (by the host or an accepted dismissal).
  void mark_closing() { closing_ = true; }
  bool closing() const { return closing_; }
  std::uint64_t session_id() const { return session_id_; }
  const Rect& frame() const { return frame_; }
  QWidget* window() const { return window_.data(); }
  platform::source_highlight::SourceHighlight& source_highlight() { return source_highlight_; }
  // How often the window was moved after it opened.
  std::uint64_t move_count() const { return move_count_; }

  void keep_subscription(velm::Subscription subscription) {
    subscriptions_.push_back(std::move(subscription));
  }

 private:
  void remove_window();

  platform::source_highlight::SourceHighlight source_highlight_;
  velm::Entity<LookupRun> run_;
  std::shared_ptr<const FlowReports> reports_;
  std::uint64_t session_id_ = 0;
  Rect frame_;
  bool closing_ = false;
  DisplaySource displays_;
  QPointer<QWidget> window_;
  std::optional<lookup::presentation::LookupPresentation> shown_;
  std::unique_ptr<velm_qt::view::ViewRoot> view_root_;
  std::unique_ptr<velm_qt::view::RenderScheduler> scheduler_;
  std::set<std::string> played_animations_;
  std::uint64_t move_count_ = 0;
  std::vector<velm::Subscription> subscriptions_;
};

struct OpenOverlay {
  QPointer<QWidget> window;
  velm::WeakEntity<LookupOverlay> overlay;
  std::uint64_t session_id = 0;
};

// The overlay adapter of the lookup host (see ui/lookup_host.hpp for the contract).
class VelmLookupHost {
 public:
  explicit VelmLookupHost(velm::Entity<LookupFlow> flow, DisplaySource displays = current_displays);
  VelmLookupHost(FlowReports reports, DisplaySource displays);
  VelmLookupHost(VelmLookupHost&& other) noexcept;
  VelmLookupHost& operator=(VelmLookupHost&&) = delete;
  // A host that goes while its window is open (the application ends) takes the window with it
  // without reporting: there is no flow left to tell.
  ~VelmLookupHost();

  bool is_idle() const { return !open_overlay_.has_value(); }
  bool owns_session(std::uint64_t session_id) const {
    return open_overlay_ && open_overlay_->session_id == session_id;
  }
  void open_session(velm::Entity<LookupRun> run, std::uint64_t session_id,
                    velm::Context<VelmLookupHost>& cx);
  bool close_matching_session(std::uint64_t session_id, velm::Context<VelmLookupHost>& cx);

  // Runs once the session's window is gone: destroys the highlight, clears the record, reports
  // a dismissal when nobody asked for the end, then the closed report.
  static void acknowledge_window_closed(LookupOverlay& released,
                                        velm::WeakEntity<VelmLookupHost> host,
                                        std::shared_ptr<const FlowReports> reports,
                                        std::uint64_t session_id, velm::App& app);

  const std::optional<OpenOverlay>& open_overlay() const { return open_overlay_; }
  // The view of the open window, while it lives.
  std::optional<velm::Entity<LookupOverlay>> overlay() const;

 private:
  void report_failure(std::uint64_t session_id, std::string_view error, velm::App& app);

  std::shared_ptr<const FlowReports> reports_;
  DisplaySource displays_;
  std::optional<OpenOverlay> open_overlay_;
};

}  // namespace glimmary::ui::lookup_overlay
