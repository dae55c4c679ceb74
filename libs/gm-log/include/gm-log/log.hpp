#pragma once

// The structured logging facade of every library and of the app.
//
// An event has a level, a target (the module path of its origin), a short fixed message and
// ordered named fields. Events are emitted from any thread; the process-wide subscriber (installed
// once by the app) decides with its filter which events reach its sinks. Tests observe events with
// gm_log::Capture, which sees every event whatever the subscriber's filter.
//
//   gm_log::info("glimmary_desktop::settings::store", "Settings saved",
//                {{"operation", "settings_save"}, {"generation", generation}});

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gm_log {

// Ordered from the most to the least severe; a filter level admits itself and everything above.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

class Value {
 public:
  using Storage = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

  Value(std::string text) : v_(std::move(text)) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  Value(const char* text) : v_(std::string(text ? text : "")) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(float d) : v_(static_cast<double>(d)) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n)
      : v_(static_cast<std::int64_t>(n)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T n) : v_(static_cast<std::uint64_t>(n)) {}

  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  // Strings as they are; numbers in decimal; booleans as true or false.
  std::string text() const;
  // The form shown in log lines: strings quoted and escaped, everything else as text().
  std::string debug_text() const;
  const Storage& storage() const { return v_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage v_;
};

struct Field {
  std::string name;
  Value value;
};

struct Event {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::chrono::system_clock::time_point time;

  const Field* field(std::string_view name) const;
  // The field's text (Value::text), or nothing when the event has no such field.
  std::optional<std::string> text(std::string_view name) const;
};

// Receives the events that pass the subscriber's filter. Called on the emitting thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

using FilterFn = std::function<bool(Level, std::string_view target)>;

struct Subscriber {
  FilterFn filter;
  std::vector<std::shared_ptr<Sink>> sinks;  // written in this order
};

// Installs the process-wide subscriber once; false (and nothing changes) when one is installed.
bool install(Subscriber subscriber);
bool installed();

// True when an event of this level and target would reach a sink or a capture.
bool enabled(Level level, std::string_view target);

// Values of fields named authorization, token, session_token, cookie, password or code_verifier
// are replaced by "[redacted]" before any sink or capture sees them.
void emit(Event event);

void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields = {});
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  log(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  log(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  log(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  log(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  log(Level::Trace, target, message, fields);
}

// Collects every event emitted while it lives, from every thread, unfiltered. For tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // The first event with this message whose fields include all of `fields` (by name and text).
  std::optional<Event> find(
      std::string_view message,
      std::initializer_list<std::pair<std::string_view, std::string_view>> fields = {}) const;
  std::size_t count(std::string_view message) const;
  void clear();

  struct State;  // shared with the emitting threads

 private:
  std::shared_ptr<State> state_;
};

}  // namespace gm_log
