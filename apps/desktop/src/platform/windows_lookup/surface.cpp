#include "platform/windows_lookup/surface.hpp"

#include <gm-log/log.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace glimmary::platform::windows_lookup::surface {

namespace {

// One wheel notch, in logical units: three lines of body text.
constexpr double kWheelStep = 48;
// A second press within this time and distance is a double-click (the desktop's usual values).
constexpr std::uint32_t kDoubleClickMs = 400;
constexpr double kDoubleClickDistance = 5;

gm_log::Value record_list(const std::vector<std::string>& records) {
  std::vector<std::string> quoted;
  quoted.reserve(records.size());
  for (const auto& r : records) quoted.push_back(gm_log::Value(r).debug_text());
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

}  // namespace

void StepRecorder::record(std::string_view step, const Result<>& result) {
  if (!result) records_.push_back(fmt::format("{}: {}", step, result.error()));
}

std::string StepRecorder::joined() const {
  return fmt::format("{}", fmt::join(records_, "; "));
}

NativeLookupSurface::NativeLookupSurface(std::uint64_t id, PresentationBox presentation,
                                         EventSender events, ThreadState& state,
                                         WindowSystem& windows)
    : id_(id),
      presentation_(std::move(presentation)),
      events_(std::move(events)),
      state_(state),
      windows_(windows),
      animations_(presentation_->animations) {}

Result<Opening> NativeLookupSurface::open(std::uint64_t id, PresentationBox presentation,
                                          EventSender events, ThreadState& state,
                                          WindowSystem& windows) {
  auto initial = geometry::physical_frame(presentation->frame, presentation->scale);
  if (!initial) return std::unexpected(initial.error());

  // The window in front, and the window read: the one under the point the lookup was made at,
  // which the lookup names as its source; the one in front where no window lies there.
  const auto focus = windows.foreground();
  const std::uint32_t focus_window = focus ? focus->window : 0;
  const std::optional<std::uint32_t> under =
      presentation->source_point ? windows.window_at(*presentation->source_point) : std::nullopt;
  const std::uint32_t source_window = under ? *under : focus_window;
  if (source_window == 0) return Opening{};
  // The popup belongs to the application that was in front when the lookup was made.
  if (presentation->source_process_id && focus && focus->process_id &&
      *presentation->source_process_id != *focus->process_id) {
    return Opening{};
  }
  const auto source_rect = windows.window_rect(source_window);
  if (!source_rect) return Opening{};

  if (auto created = windows.create_popup(*initial); !created) {
    return std::unexpected(created.error());
  }
  state.current_popup = true;
  std::unique_ptr<NativeLookupSurface> surface(
      new NativeLookupSurface(id, std::move(presentation), std::move(events), state, windows));
  surface->window_ = true;

  // From here on a failure closes what was made.
  std::optional<std::string> refused;
  const auto built = [&]() -> Result<bool> {
    surface->content_ = std::make_unique<content::NativeLookupContent>();
    surface->content_->build_article(surface->presentation_->presentation);
    surface->content_open_ = true;
    state.target = dismissal::HookTarget{id, source_window, *source_rect,
                                         focus_window != source_window ? focus_window : 0};
    if (auto armed = windows.arm_input(); !armed) {
      // Another client's Escape grab or a server without XInput 2 refuses this popup only.
      refused = armed.error();
      return false;
    }
    surface->input_ = true;
    if (auto armed = windows.arm_observers(source_window); !armed) {
      return std::unexpected(armed.error());
    }
    surface->observers_ = true;
    // Begun before the first drawing, so the popup never shows its end state first.
    surface->begin_open_animation();
    if (auto fitted = surface->fit(); !fitted) return std::unexpected(fitted.error());
    // Nothing may have moved while the popup was being built.
    const auto now = windows.foreground();
    const auto rect = windows.window_rect(source_window);
    if ((now ? now->window : 0) != focus_window || !rect || *rect != *source_rect) return false;
    if (auto shown = windows.show(); !shown) return std::unexpected(shown.error());
    return true;
  }();
  if (!built) {
    auto closed = surface->close();
    if (!closed) {
      return std::unexpected(
          fmt::format("{}; partial-open cleanup: {}", built.error(), closed.error()));
    }
    return std::unexpected(built.error());
  }
  if (!*built) {
    auto closed = surface->close();
    if (!closed) return std::unexpected(closed.error());
    return Opening{nullptr, std::move(refused)};
  }
  const auto now = windows.foreground();
  gm_log::info(kTarget, "Native lookup opened",
               {{"operation", "winui_open"},
                {"id", id},
                {"window", windows.popup_window()},
                {"animations", surface->animations_},
                {"foreground_preserved", (now ? now->window : 0) == focus_window}});
  return Opening{std::move(surface), std::nullopt};
}

NativeLookupSurface::~NativeLookupSurface() {
  if (auto closed = close(); !closed) {
    gm_log::error(kTarget, "Native surface cleanup failed",
                  {{"operation", "winui_cleanup"}, {"error", closed.error()}});
  }
}

Result<> NativeLookupSurface::fit() {
  const NativeLookupPresentation& p = *presentation_;
  // What was held back while the reader was engaged is written once they are not.
  const bool engaged = content_->is_engaged();
  auto& skeleton = content_->skeleton();
  if (engaged) {
    skeleton.pulse_running = false;
    open_start_.reset();  // a stopped open animation shows its end state
  } else {
    if (content_->settle_pending()) dirty_ = true;
    // The pulse runs while the AI block shows bars for what has not streamed in yet.
    const bool wanted = content_->element("article-panel").visible &&
                        content_->element("ai-panel").visible &&
                        (skeleton.translation_missing || skeleton.explanation_missing);
    if (!wanted) {
      skeleton.pulse_running = false;
    } else if (!skeleton.pulse_running && animations_) {
      skeleton.pulse_running = true;
      pulse_start_ = Clock::now();
    }
  }
  const bool spinning =
      animations_ && content_->status_shown() && content_->element("spinner").visible;
  if (!spinning) {
    spinner_start_.reset();
  } else if (!spinner_start_) {
    spinner_start_ = Clock::now();
  }
  // Nothing moves while the user reads or selects; only what changed in place is drawn.
  if (engaged && p.fit_to_content && placed_ && last_layout_) return dirty_ ? draw() : Result<>{};
  double measured = 0;
  if (p.fit_to_content) {
    auto height = windows_.measure(*content_->root(), p.frame.width - 2, p.dark);
    if (!height) return std::unexpected(height.error());
    measured = *height;
  }
  auto body = geometry::fitted_frame(p.frame, p.placement, p.fit_to_content, measured);
  if (!body) return std::unexpected(body.error());
  auto layout = geometry::layout_popup(p, *body);
  if (!layout) return std::unexpected(layout.error());
  // Relayouts are frequent: nothing is redone when nothing moved or changed.
  if (last_layout_ == *layout && !dirty_) return {};
  if (!window_) return std::unexpected(std::string("The native popup window is gone"));
  if (placed_ != layout->window) {
    if (auto placed = windows_.place(*layout); !placed) return placed;
    placed_ = layout->window;
  }
  last_layout_ = *layout;
  return draw();
}

void NativeLookupSurface::begin_open_animation() {
  if (open_begun_) return;
  const NativeLookupPresentation& p = *presentation_;
  if (!p.word_frame || !p.fit_to_content) return;
  // With reduced motion there is nothing to run: the popup shows its end state at once.
  if (animations_) {
    open_start_ = Clock::now();
    open_frames_ = 0;
    dirty_ = true;
  }
  open_begun_ = true;
}

bool NativeLookupSurface::pulse_running() const {
  return content_open_ && content_->skeleton().pulse_running && pulse_start_.has_value();
}

std::optional<NativeLookupSurface::Clock::time_point> NativeLookupSurface::next_frame() const {
  if (!window_ || !content_open_ || !last_layout_) return std::nullopt;
  if (!open_start_ && !pulse_running() && !spinner_running()) return std::nullopt;
  return last_frame_ + kFrameInterval;
}

DrawEffects NativeLookupSurface::effects_at(Clock::time_point now) const {
  using Seconds = std::chrono::duration<double>;
  DrawEffects effects;
  if (open_start_) {
    const double t = std::clamp(Seconds(now - *open_start_) / Seconds(kOpenAnimation), 0.0, 1.0);
    const double eased = 1 - std::pow(1 - t, 3);  // cubic, easing out
    effects.scale = 0.98 + 0.02 * eased;
    effects.opacity = eased;
  }
  if (pulse_running()) {
    const double phase =
        std::fmod(std::max(0.0, Seconds(now - *pulse_start_) / Seconds(kPulseHalf)), 2.0);
    effects.skeleton_opacity = 0.55 + 0.45 * (phase <= 1 ? phase : 2 - phase);
  }
  if (spinner_start_) {
    const double turns = std::max(0.0, Seconds(now - *spinner_start_) / Seconds(kSpinnerTurn));
    effects.spinner_angle = 2 * M_PI * std::fmod(turns, 1.0);
  }
  return effects;
}

void NativeLookupSurface::tick(Clock::time_point now) {
  if (!window_ || !content_open_ || !last_layout_) return;
  const bool ending = open_start_ && now - *open_start_ >= kOpenAnimation;
  if (ending) open_start_.reset();
  if (open_start_) ++open_frames_;
  // The open animation alone moves the drawn bubble; the pulse and the spinner change what is
  // drawn.
  const auto drawn =
      pulse_running() || spinner_running() ? draw(now) : windows_.present(effects_at(now));
  last_frame_ = now;
  if (!drawn) {
    gm_log::warn(kTarget, "Native lookup animation frame failed",
                 {{"operation", "winui_animation"}, {"error", drawn.error()}});
  }
  if (ending) {
    gm_log::debug(
        kTarget, "Native lookup open animation ended",
        {{"operation", "winui_open_animation"}, {"id", id_}, {"frames", open_frames_ + 1}});
  }
}

Result<> NativeLookupSurface::draw() {
  return draw(Clock::now());
}

Result<> NativeLookupSurface::draw(Clock::time_point now) {
  last_frame_ = now;
  auto drawn = windows_.draw(*last_layout_, *content_->root(), presentation_->dark, scroll_,
                             effects_at(now));
  if (!drawn) return std::unexpected(drawn.error());
  targets_ = std::move(drawn->targets);
  scroll_ = drawn->scroll;
  content_->scroll_offset = scroll_;
  sync_copy_grab();
  drawn_ = *drawn;
  dirty_ = false;
  content::dump_if_requested(*content_->root());
  return {};
}

Result<> NativeLookupSurface::update_content(PresentationBox presentation) {
  presentation_ = std::move(presentation);
  if (!content_open_) return std::unexpected(std::string("The native lookup content is closed"));
  content_->build_article(presentation_->presentation);
  dirty_ = true;
  if (auto fitted = fit(); !fitted) return fitted;
  // The first update beside a word that fits its content starts the open animation.
  if (!open_begun_) {
    begin_open_animation();
    if (open_start_) return draw();
  }
  return {};
}

Result<> NativeLookupSurface::copy_selection() {
  std::optional<std::string> selected;
  if (content_open_) selected = content_->latest_selection();
  if (selected) {
    emit_event(events_, {NativeLookupEvent::CopySelection{id_, std::move(*selected)}});
  } else {
    // Nothing selected: the UI side copies the whole result.
    emit_event(events_, {NativeLookupEvent::Action{
                            id_, LookupOverlayAction{LookupOverlayAction::CopyResult{}}}});
  }
  return {};
}

std::pair<double, double> NativeLookupSurface::content_point(double x, double y) const {
  const double s = drawn_.scale > 0 ? drawn_.scale : 1;
  return {x / s - drawn_.origin_x, y / s - drawn_.origin_y + scroll_};
}

void NativeLookupSurface::selection_changed() {
  dirty_ = true;
  if (auto redrawn = fit(); !redrawn) {
    gm_log::warn(kTarget, "Native lookup selection drawing failed",
                 {{"operation", "winui_selection"}, {"error", redrawn.error()}});
  }
}

void NativeLookupSurface::sync_copy_grab() {
  // An update that rewrites the selected text drops the selection, and the grab with it.
  const bool wanted = content_open_ && content_->any_selection();
  // A refused grab is tried again for the next selection, not on every drawing of this one.
  if (!wanted) copy_grab_refused_ = false;
  if (wanted == copy_grab_ || (wanted && copy_grab_refused_)) return;
  if (auto grabbed = windows_.set_copy_grab(wanted); !grabbed) {
    if (wanted) copy_grab_refused_ = true;
    if (!copy_grab_warned_) {
      gm_log::warn(kTarget, "Native lookup copy key grab failed",
                   {{"operation", "winui_selection"}, {"error", grabbed.error()}});
      copy_grab_warned_ = true;
    }
    return;
  }
  copy_grab_ = wanted;
}

void NativeLookupSurface::drag(const PopupDrag& drag) {
  if (!content_open_ || !drag_text_) return;
  const auto [x, y] = content_point(drag.x, drag.y);
  const auto& f = drag_text_->frame;
  const TextHit hit = windows_.hit_text(*drag_text_, x - f.x, y - f.y);
  if (elements::track_selection(*drag_text_, anchor_, hit.index, content_->selection_counter())) {
    selection_changed();
  }
}

void NativeLookupSurface::press(const LookupOverlayAction& action) {
  if (!content_open_ || !state_.target) return;
  emit_event(events_, {NativeLookupEvent::Action{id_, action}});
}

void NativeLookupSurface::release() {
  drag_text_.reset();
}

void NativeLookupSurface::click(const PopupClick& click) {
  if (!content_open_ || !state_.target) return;
  if (click.button == 4 || click.button == 5) {
    scroll_ += click.button == 4 ? -kWheelStep : kWheelStep;
    scroll_ = std::max(0.0, scroll_);
    content_->scroll_offset = scroll_;
    dirty_ = true;
    if (auto redrawn = fit(); !redrawn) {
      gm_log::warn(kTarget, "Native lookup scroll failed",
                   {{"operation", "winui_scroll"}, {"error", redrawn.error()}});
    }
    return;
  }
  if (click.button != 1) return;
  for (const auto& target : targets_) {
    const auto& b = target.frame;
    if (click.x >= b.x && click.y >= b.y && click.x < b.x + b.width && click.y < b.y + b.height) {
      emit_event(events_, {NativeLookupEvent::Action{id_, target.action}});
      return;
    }
  }
  const bool double_click = last_press_ && click.time - last_press_->time <= kDoubleClickMs &&
                            std::abs(click.x - last_press_->x) <= kDoubleClickDistance &&
                            std::abs(click.y - last_press_->y) <= kDoubleClickDistance;
  last_press_ = double_click ? std::nullopt : std::optional<PopupClick>(click);
  const auto [x, y] = content_point(click.x, click.y);
  const content::Handle text = elements::text_at(content_->root(), x, y);
  // One selection at a time: a press elsewhere clears the others.
  bool changed = content_->clear_selections(text);
  content_->focused = text;
  drag_text_.reset();
  if (text) {
    const TextHit hit = windows_.hit_text(*text, x - text->frame.x, y - text->frame.y);
    auto& counter = content_->selection_counter();
    if (double_click) {
      changed |= elements::track_selection(*text, hit.word_start, hit.word_end, counter);
    } else {
      changed |= elements::track_selection(*text, hit.index, hit.index, counter);
      drag_text_ = text;
      anchor_ = hit.index;
    }
  }
  if (changed) selection_changed();
}

bool NativeLookupSurface::released() const {
  return !window_ && !input_ && !observers_ && !content_open_;
}

Result<> NativeLookupSurface::close() {
  if (!state_.cleanup_failed && released()) return {};
  // The detectors stop reporting for this popup first.
  state_.target.reset();
  StepRecorder steps;
  if (input_) {
    auto released_input = windows_.release_input();
    steps.record("remove input hook", released_input);
    if (released_input) input_ = false;
  }
  if (observers_) {
    auto released_observers = windows_.release_observers();
    steps.record("remove source observer", released_observers);
    if (released_observers) observers_ = false;
  }
  if (content_open_) {
    content_open_ = false;
    targets_.clear();
    drag_text_.reset();
    copy_grab_ = false;  // the input release let the grab go
  }
  if (window_) {
    steps.record("destroy parent", windows_.destroy_popup());
    if (!windows_.popup_exists()) {
      window_ = false;
      state_.current_popup = false;
      last_layout_.reset();
      placed_.reset();
    } else {
      steps.record("destroy popup", std::unexpected(std::string(kWindowSurvived)));
    }
  }
  if (steps.failed()) state_.cleanup_failed = true;
  const bool physically_closed = !state_.cleanup_failed && released();
  gm_log::info(kTarget, "Native window cleanup finished",
               {{"operation", "winui_close"},
                {"id", id_},
                {"physically_closed", physically_closed},
                {"cleanup_errors", record_list(steps.records())}});
  if (steps.failed()) return std::unexpected(steps.joined());
  if (state_.cleanup_failed) return std::unexpected(std::string(kEarlierCleanupFailed));
  return {};
}

}  // namespace glimmary::platform::windows_lookup::surface
