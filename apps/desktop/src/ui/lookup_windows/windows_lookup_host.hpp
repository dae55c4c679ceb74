#pragma once

// The native adapter of the lookup host: it shows a lookup session in the native popup that runs
// on the native lookup thread, started on the first native lookup and kept for the process. It
// turns the session's run into presentations posted through the inbox, applies the thread's
// events, reports to the lookup flow, and at quit has the thread shut down and joined off the
// main thread. A popup the display refuses (a grab another client holds, no XInput 2) hands its
// session to the fallback, and the next session tries the popup again. Once the thread cannot
// start or has stopped, native lookup stays unavailable and every further session fails at once.

#include "lookup/flow.hpp"
#include "lookup/model.hpp"
#include "platform/source_highlight.hpp"
#include "platform/windows_lookup/inbox.hpp"
#include "platform/windows_lookup/runtime.hpp"
#include "ui/lookup_windows/lookup_host.hpp"
#include "ui/lookup_windows/lookup_overlay.hpp"

#include <velm/velm.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace glimmary::ui::windows_lookup_host {

using lookup::flow::LookupFlow;
using lookup::model::LookupRun;
using lookup_host::LookupDisplay;
using lookup_host::NativeShutdownWaiter;
using platform::windows_lookup::NativeLookupEvent;
using platform::windows_lookup::NativeLookupPresentation;

inline constexpr std::string_view kTarget = "glimmary_desktop::ui::windows_lookup_host";
inline constexpr double kPreferredWidth = 460;
inline constexpr double kPreferredHeight = 520;
inline constexpr std::string_view kStoppedText =
    "Native lookup stopped. Restart Glimmary or disable Native lookup.";
inline constexpr std::string_view kChannelEnded =
    "Native lookup stopped without a physical teardown acknowledgement";

// What the host needs of the rest of the program; of() gives the real ones.
struct HostServices {
  lookup_overlay::FlowReports reports;
  // The flow is not quitting and shows this session: only then do the popup's actions count.
  std::function<bool(std::uint64_t, velm::App&)> shows_session;
  lookup_overlay::DisplaySource displays;
  std::function<bool()> dark;
  // The desktop's animation preference, read anew for each popup.
  std::function<bool()> animations;
  platform::windows_lookup::runtime::WindowSystemFactory window_system;
  std::function<std::unique_ptr<platform::source_highlight::HighlightBackend>()> highlight;
  std::chrono::milliseconds join_bound = platform::windows_lookup::runtime::kJoinBound;
  // Shows a session whose popup this display refused (the overlay adapter's open); unset, such a
  // session fails.
  std::function<void(velm::Entity<LookupRun>, std::uint64_t, velm::App&)> fallback;

  static HostServices of(velm::Entity<LookupFlow> flow);
};

// The presentation of a run for the popup: "Lookup display geometry is unavailable", "Native
// lookup has no capture-time display mapping" or "Invalid native lookup display scale".
std::expected<NativeLookupPresentation, std::string> native_surface_content(
    const LookupRun& run, bool dark, std::span<const LookupDisplay> displays);

enum class NativeSessionPhase : std::uint8_t { OpenSent = 0, Opened = 1, CloseRequested = 2 };

struct NativeSession {
  platform::source_highlight::SourceHighlight highlight;
  velm::Subscription run_observation;
  velm::Entity<LookupRun> run;
  std::uint64_t session_id = 0;
  bool dark = false;
  NativeSessionPhase phase = NativeSessionPhase::OpenSent;
};

class WindowsLookupHost {
 public:
  explicit WindowsLookupHost(HostServices services);
  WindowsLookupHost(WindowsLookupHost&&) noexcept = default;
  WindowsLookupHost& operator=(WindowsLookupHost&&) = delete;
  // The thread is never left without a shutdown.
  ~WindowsLookupHost();

  bool is_idle() const { return !session_.has_value(); }
  bool owns_session(std::uint64_t session_id) const {
    return session_ && session_->session_id == session_id;
  }
  void open_session(velm::Entity<LookupRun> run, std::uint64_t session_id,
                    velm::Context<WindowsLookupHost>& cx);
  void update_session(std::uint64_t session_id, const velm::Entity<LookupRun>& run,
                      velm::Context<WindowsLookupHost>& cx);
  void fail_session(std::uint64_t session_id, std::string_view error,
                    velm::Context<WindowsLookupHost>& cx);
  bool close_matching_session(std::uint64_t session_id, velm::Context<WindowsLookupHost>& cx);
  void handle_native_event(NativeLookupEvent event, velm::Context<WindowsLookupHost>& cx);
  void acknowledge_closed(std::uint64_t session_id, velm::Context<WindowsLookupHost>& cx);
  // Quitting: events are dropped, the session and its highlight go, and the thread is shut down
  // and joined on a dedicated thread; the waiter of that one shutdown, or nothing without thread.
  std::optional<NativeShutdownWaiter> begin_native_shutdown(velm::Context<WindowsLookupHost>& cx);

  // The application-quit hook: starts the same shutdown and waits for it.
  static velm::Future<void> release(velm::WeakEntity<WindowsLookupHost> host, velm::App& app);

  const std::optional<NativeSession>& session() const { return session_; }
  const std::optional<std::string>& unavailable() const { return unavailable_reason_; }
  bool started() const { return runtime_.has_value() || waiter_.has_value(); }

 private:
  void report_open_failure(std::uint64_t session_id, std::string_view error, velm::App& app);
  std::expected<void, std::string> start_native_thread(velm::Context<WindowsLookupHost>& cx);
  std::expected<void, std::string> post(platform::windows_lookup::NativeLookupCommand command);
  void take_session();

  HostServices services_;
  std::optional<NativeSession> session_;
  std::optional<std::string> unavailable_reason_;
  std::optional<velm::Task<void>> pump_;
  std::optional<platform::windows_lookup::runtime::NativeLookupRuntime> runtime_;
  std::optional<NativeShutdownWaiter> waiter_;
  bool quitting_ = false;
};

// Reads the thread's events on the main thread until Stopped or the channel's end.
velm::Future<void> pump_native_events(platform::windows_lookup::EventReceiver events,
                                      velm::WeakEntity<WindowsLookupHost> host, velm::App& app);

}  // namespace glimmary::ui::windows_lookup_host
