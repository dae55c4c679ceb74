#pragma once

// A small fake of the native popup's window system for tests without a display: one source
// window, a popup that is made and destroyed, events the test injects, and failures on request.

#include "platform/windows_lookup/window_system.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace glimmary::platform::windows_lookup::fakes {

using geometry::PhysicalFrame;

// Every line is 20 high and every character 7 wide.
inline elements::TextSize fixed_text_size(const std::vector<elements::TextRun>& runs,
                                          double max_width, bool) {
  if (runs.empty()) return {};
  const std::string text = elements::plain_text(runs);
  const double lines = 1 + static_cast<double>(std::count(text.begin(), text.end(), '\n'));
  return {std::min(max_width, 7.0 * static_cast<double>(text.size())), 20 * lines};
}

// The window system of the fake: one source window, a popup that is made and destroyed, events
// the test injects, and failures on request. Shared with the test; every call is recorded.
struct FakeWorld {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  ForegroundWindow foreground{100, 42};
  // The window under the trigger point; none: the focused one is read.
  std::optional<std::uint32_t> under_pointer;
  PhysicalFrame source_rect{0, 0, 800, 600};
  std::deque<WindowSystemEvent> pending;
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  bool throw_on_connect = false;
  bool block_connect = false;
  bool fail_destroy = false;
  // Set: arming the popup's input fails with this text (another client's grab, no XInput 2).
  std::optional<std::string> refuse_input;
  bool fail_copy_grab = false;
  bool popup = false;
  // Runs when the popup window is made (the user switching away while it opens).
  std::function<void(FakeWorld&)> on_create;

  ~FakeWorld() { ::close(fd); }
  void inject(WindowSystemEvent event) {
    {
      std::lock_guard lock(mutex);
      pending.push_back(std::move(event));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
  void call(std::string what) {
    {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(what));
    }
    changed.notify_all();
  }
  // Waits until `what` was recorded `times` times.
  bool wait_for_call(const std::string& what, long times) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return std::count(calls.begin(), calls.end(), what) == times; });
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class FakeWindowSystem final : public WindowSystem {
 public:
  explicit FakeWindowSystem(std::shared_ptr<FakeWorld> world) : w_(std::move(world)) {}

  Result<> connect() override {
    if (w_->throw_on_connect) throw std::runtime_error("broken");
    std::unique_lock lock(w_->mutex);
    w_->changed.wait(lock, [&] { return !w_->block_connect; });
    return {};
  }
  int event_fd() const override { return w_->fd; }
  Result<std::vector<WindowSystemEvent>> read_events() override {
    std::uint64_t n = 0;
    [[maybe_unused]] auto r = ::read(w_->fd, &n, sizeof n);
    std::lock_guard lock(w_->mutex);
    std::vector<WindowSystemEvent> out(w_->pending.begin(), w_->pending.end());
    w_->pending.clear();
    return out;
  }
  std::optional<ForegroundWindow> foreground() override {
    std::lock_guard lock(w_->mutex);
    return w_->foreground;
  }
  std::optional<std::uint32_t> window_at(const PhysicalPoint&) override {
    std::lock_guard lock(w_->mutex);
    return w_->under_pointer;
  }
  std::optional<PhysicalFrame> window_rect(std::uint32_t) override {
    std::lock_guard lock(w_->mutex);
    return w_->source_rect;
  }
  Result<double> measure(elements::Element&, double, bool) override { return 100.0; }
  Result<> create_popup(const PhysicalFrame&) override {
    w_->call("create");
    w_->popup = true;
    if (w_->on_create) w_->on_create(*w_);
    return {};
  }
  std::uint32_t popup_window() const override { return 555; }
  Result<> arm_input() override {
    w_->call("arm input");
    std::lock_guard lock(w_->mutex);
    if (w_->refuse_input) return std::unexpected(*w_->refuse_input);
    return {};
  }
  Result<> arm_observers(std::uint32_t source) override {
    w_->call(fmt::format("arm observers {}", source));
    return {};
  }
  Result<> place(const geometry::PopupLayout& layout) override {
    w_->call(fmt::format("place {}x{}", layout.window.width, layout.window.height));
    return {};
  }
  // The action button, wherever the content has one, is drawn at (20, 300).
  // The content is laid out with fixed_text_size at the body's width, as drawn from (0, 0).
  Result<DrawnContent> draw(const geometry::PopupLayout& layout, elements::Element& content, bool,
                            double scroll, const DrawEffects& effects) override {
    w_->call("draw");
    if (effects != DrawEffects{}) {
      w_->call(fmt::format("effects {:.3f} {:.3f} {:.3f}", effects.scale, effects.opacity,
                           effects.skeleton_opacity));
    }
    elements::layout(content, layout.body.width - 2, 0, fixed_text_size);
    if (scroll != 0) w_->call(fmt::format("scroll {}", scroll));
    DrawnContent drawn{{}, scroll};
    if (const auto* action = elements::find(content, "action"); action && action->action) {
      drawn.targets.push_back({PhysicalFrame{20, 300, 80, 28}, *action->action});
    }
    return drawn;
  }
  // Text is laid out as fixed_measure does: lines 20 high, characters 7 wide; words end at
  // spaces and line feeds.
  TextHit hit_text(const elements::Element& text, double x, double y) override {
    const std::string all = elements::plain_text(text.runs);
    std::size_t line_start = 0;
    for (int line = static_cast<int>(std::max(0.0, y) / 20); line > 0; --line) {
      const auto next = all.find('\n', line_start);
      if (next == std::string::npos) break;
      line_start = next + 1;
    }
    const std::size_t line_end = std::min(all.find('\n', line_start), all.size());
    const auto column = static_cast<std::size_t>(std::max(0.0, std::round(x / 7)));
    TextHit hit;
    hit.index = std::min(line_start + column, line_end);
    const auto is_space = [](char c) { return c == ' ' || c == '\n'; };
    hit.word_start = hit.index;
    while (hit.word_start > 0 && !is_space(all[hit.word_start - 1])) --hit.word_start;
    hit.word_end = hit.index;
    while (hit.word_end < all.size() && !is_space(all[hit.word_end])) ++hit.word_end;
    return hit;
  }
  Result<> present(const DrawEffects& effects) override {
    w_->call(fmt::format("present {:.3f} {:.3f}", effects.scale, effects.opacity));
    return {};
  }
  Result<> set_copy_grab(bool on) override {
    w_->call(on ? "copy grab" : "copy ungrab");
    if (on && w_->fail_copy_grab) return std::unexpected(std::string("Grab Ctrl+C: X error 10"));
    return {};
  }
  Result<> show() override {
    w_->call("show");
    return {};
  }
  void answer_key(bool swallow) override { w_->call(swallow ? "swallow key" : "replay key"); }
  Result<> release_input() override {
    w_->call("release input");
    return {};
  }
  Result<> release_observers() override {
    w_->call("release observers");
    return {};
  }
  Result<> destroy_popup() override {
    w_->call("destroy");
    if (w_->fail_destroy) return std::unexpected(std::string("X error 3"));
    w_->popup = false;
    return {};
  }
  bool popup_exists() override { return w_->popup; }
  void disconnect() override { w_->call("disconnect"); }

 private:
  std::shared_ptr<FakeWorld> w_;
};

}  // namespace glimmary::platform::windows_lookup::fakes
