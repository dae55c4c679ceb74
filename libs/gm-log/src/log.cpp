#include "gm-log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace gm_log {
namespace {

constexpr std::array<std::string_view, 6> kRedactedFields = {
    "authorization", "token", "session_token", "cookie", "password", "code_verifier"};

struct Registry {
  std::shared_mutex mutex;
  std::optional<Subscriber> subscriber;
  std::vector<std::weak_ptr<void>> captures;  // Capture::State, type-erased below
  std::atomic<bool> any_capture{false};
  std::atomic<bool> has_subscriber{false};
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: events may come during exit
  return *r;
}

}  // namespace

struct Capture::State {
  mutable std::mutex mutex;
  std::vector<Event> events;
};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

std::string Value::text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      v_);
}

std::string Value::debug_text() const {
  if (!is_string()) return text();
  const auto& s = std::get<std::string>(v_);
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

const Field* Event::field(std::string_view name) const {
  auto it =
      std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == name; });
  return it == fields.end() ? nullptr : &*it;
}

std::optional<std::string> Event::text(std::string_view name) const {
  if (const Field* f = field(name)) return f->value.text();
  return std::nullopt;
}

bool install(Subscriber subscriber) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  if (r.subscriber) return false;
  r.subscriber = std::move(subscriber);
  r.has_subscriber.store(true, std::memory_order_release);
  return true;
}

bool installed() {
  return registry().has_subscriber.load(std::memory_order_acquire);
}

bool enabled(Level level, std::string_view target) {
  auto& r = registry();
  if (r.any_capture.load(std::memory_order_acquire)) return true;
  if (!r.has_subscriber.load(std::memory_order_acquire)) return false;
  std::shared_lock lock(r.mutex);
  return r.subscriber && r.subscriber->filter && r.subscriber->filter(level, target);
}

void emit(Event event) {
  auto& r = registry();
  const bool capturing = r.any_capture.load(std::memory_order_acquire);
  if (!capturing && !r.has_subscriber.load(std::memory_order_acquire)) return;
  for (auto& f : event.fields) {
    if (std::find(kRedactedFields.begin(), kRedactedFields.end(), f.name) !=
        kRedactedFields.end()) {
      f.value = Value("[redacted]");
    }
  }
  if (event.time == std::chrono::system_clock::time_point{}) {
    event.time = std::chrono::system_clock::now();
  }
  std::shared_lock lock(r.mutex);
  if (r.subscriber && r.subscriber->filter && r.subscriber->filter(event.level, event.target)) {
    for (const auto& sink : r.subscriber->sinks) sink->write(event);
  }
  if (capturing) {
    for (const auto& weak : r.captures) {
      if (auto locked = weak.lock()) {
        auto* state = static_cast<Capture::State*>(locked.get());
        std::lock_guard guard(state->mutex);
        state->events.push_back(event);
      }
    }
  }
}

void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  Event event;
  event.level = level;
  event.target = std::string(target);
  event.message = std::string(message);
  event.fields.assign(fields.begin(), fields.end());
  event.time = std::chrono::system_clock::now();
  emit(std::move(event));
}

Capture::Capture() : state_(std::make_shared<State>()) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.captures.push_back(std::static_pointer_cast<void>(state_));
  r.any_capture.store(true, std::memory_order_release);
}

Capture::~Capture() {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  void* self = state_.get();
  std::erase_if(r.captures, [&](const std::weak_ptr<void>& w) {
    auto p = w.lock();
    return !p || p.get() == self;
  });
  r.any_capture.store(!r.captures.empty(), std::memory_order_release);
}

std::vector<Event> Capture::events() const {
  std::lock_guard guard(state_->mutex);
  return state_->events;
}

std::optional<Event> Capture::find(
    std::string_view message,
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) const {
  std::lock_guard guard(state_->mutex);
  for (const auto& e : state_->events) {
    if (e.message != message) continue;
    bool all = std::all_of(fields.begin(), fields.end(), [&](const auto& want) {
      auto got = e.text(want.first);
      return got && *got == want.second;
    });
    if (all) return e;
  }
  return std::nullopt;
}

std::size_t Capture::count(std::string_view message) const {
  std::lock_guard guard(state_->mutex);
  return static_cast<std::size_t>(
      std::count_if(state_->events.begin(), state_->events.end(),
                    [&](const Event& e) { return e.message == message; }));
}

void Capture::clear() {
  std::lock_guard guard(state_->mutex);
  state_->events.clear();
}

}  // namespace gm_log
