/*
 * Runs the process from its arguments to its exit. An update helper call branches off before
 * anything else is set up; otherwise logging, the crypto provider, the options, the activation
 * channel and the data folder are prepared before single-instance ownership is sought. A second
 * launch ends there with success, while the owner runs until a quit signal. Other launches reach
 * the owner through an eventfd-backed sender, and signals through a pipe, so one poll loop serves
 * both.
 */
#include "lib.hpp"

#include "debug/diagnostics.hpp"
#include "debug/log_dir.hpp"
#include "files.hpp"
#include "launch_options.hpp"
#include "platform/single_instance.hpp"

#include <gm-log/log.hpp>
#include <gm-log/writer.hpp>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>

namespace glimmary::lib {

namespace single_instance = platform::single_instance;

namespace {

std::string errno_text(int error) {
  return std::system_category().message(error);
}

// --- Update helper mode ---------------------------------------------------------------------

std::expected<void, std::string> run_update_helper(std::span<const std::string> args) {
  gm_log::Subscriber console;
  console.filter = [](gm_log::Level level, std::string_view) {
    return level <= gm_log::Level::Info;
  };
  console.sinks.push_back(std::make_shared<gm_log::ConsoleSink>(stdout, ::isatty(1) == 1));
  // Installation fails when the process already has a logger, so this mode must run before the
  // normal logging set-up.
  if (!gm_log::install(std::move(console))) {
    return std::unexpected(std::string(
        "Cannot initialize updater diagnostics: a process-wide logger is already installed"));
  }
  auto staging = update_helper_staging_path(args);
  if (!staging) return std::unexpected(staging.error());
  // The helper sequence arrives with the updater; until then a valid call is refused.
  return std::unexpected(
      fmt::format("The update helper is not available in this build: {}", staging->string()));
}

// --- Start-up steps -------------------------------------------------------------------------

void install_crypto_provider() {
  static std::atomic<bool> installed{false};
  // The exchange tests and sets in one step, so only one caller goes on to initialize. The flag
  // stays set even if that fails, so there is one attempt per process.
  if (installed.exchange(true)) {
    gm_log::debug(kTarget, "A process-wide crypto provider was already installed",
                  {{"operation", "tls_provider_install"}, {"outcome", "already_installed"}});
    return;
  }
  // OpenSSL returns 1 for success. A failure is logged and start-up continues.
  if (OPENSSL_init_crypto(
          OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
          nullptr) != 1) {
    gm_log::warn(kTarget, "Crypto provider initialization failed",
                 {{"operation", "tls_provider_install"}, {"outcome", "failed"}});
  }
}

std::expected<void, std::string> create_data_dir(const std::filesystem::path& dir) {
  if (auto error = files::create_private_dirs(dir)) {
    return std::unexpected(
        fmt::format("Cannot open application data directory: {}", error.message()));
  }
  return {};
}

// --- Activation channel and application stand-in ---------------------------------------------

// Unbounded, many senders, one receiver; an item carries no data. The count lives in an
// eventfd, so a sender never blocks and the receiver can wait on it beside other descriptors.
struct ActivationState {
  // Closed when the last holder of the state goes, so a sender that outlives the receiver never
  // writes to a descriptor number that has been reused.
  int event = -1;
  std::atomic<bool> receiver_alive{true};
  ~ActivationState() {
    if (event >= 0) ::close(event);
  }
};

class ActivationReceiver {
 public:
  explicit ActivationReceiver(std::shared_ptr<ActivationState> state) : state_(std::move(state)) {}
  // Moving leaves the source with a null state, and declaring the move rules out copies, so just
  // one receiver can mark the channel as closed.
  ActivationReceiver(ActivationReceiver&&) = default;
  ~ActivationReceiver() {
    // The null check matters for moved-from receivers: without it, handing the receiver to the
    // application would dereference null here.
    if (state_) state_->receiver_alive = false;
  }
  int fd() const { return state_->event; }
  // Items waiting now (0 when none).
  std::uint64_t take() {
    // Reading an eventfd returns its whole count and resets it to zero. Three sends before a
    // wake-up give 3 here, and the next call gives 0 because the non-blocking read fails.
    std::uint64_t count = 0;
    if (::read(state_->event, &count, sizeof(count)) != sizeof(count)) return 0;
    return count;
  }

 private:
  std::shared_ptr<ActivationState> state_;
};

std::expected<std::pair<single_instance::ActivationSender, ActivationReceiver>, std::string>
activation_channel() {
  auto state = std::make_shared<ActivationState>();
  state->event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->event < 0) {
    return std::unexpected(fmt::format("Cannot create activation channel: {}", errno_text(errno)));
  }
  single_instance::ActivationSender sender = [state]() {
    // Once the receiver is gone the sender reports false, so its caller can tell that nobody will
    // handle the request.
    if (!state->receiver_alive) return false;
    std::uint64_t one = 1;
    return ::write(state->event, &one, sizeof(one)) == sizeof(one);
  };
  return std::pair{std::move(sender), ActivationReceiver(state)};
}

// What the run sequence hands to the application.
struct RunContext {
  LaunchOptions options;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<debug::diagnostics::DebugEventFeed> feed;
  ActivationReceiver activations;
};

// The write end of the quit pipe, global because a signal handler receives no context; -1 makes
// the handler do nothing.
std::atomic<int> g_quit_pipe{-1};

// Does nothing but load the descriptor and write one byte, as few functions may be called from a
// signal handler; logging is left to the poll loop.
extern "C" void on_quit_signal(int) {
  int fd = g_quit_pipe.load();
  char byte = 'q';
  if (fd >= 0) [[maybe_unused]]
    auto n = ::write(fd, &byte, 1);
}

// STAND-IN for the UI application: until the UI runtime's application exists, the owner logs
// each activation request and runs until SIGINT or SIGTERM.
void run_application(RunContext context) {
  std::array<int, 2> quit{-1, -1};
  if (::pipe2(quit.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    gm_log::error(kTarget, "Cannot wait for a quit signal",
                  {{"operation", "app_run"}, {"error", errno_text(errno)}});
    return;
  }
  // Published before the handlers are installed, so the first signal already finds the pipe.
  g_quit_pipe = quit[1];
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  struct sigaction old_int {
  }, old_term{};
  ::sigaction(SIGINT, &action, &old_int);
  ::sigaction(SIGTERM, &action, &old_term);

  gm_log::info(kTarget, "Application stand-in running until SIGINT or SIGTERM",
               {{"operation", "app_run"},
                {"data_dir", context.options.data_dir.string()},
                {"startup_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - context.started)
                                   .count()}});
  for (bool running = true; running;) {
    std::array<pollfd, 2> fds{{{quit[0], POLLIN, 0}, {context.activations.fd(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      // SA_RESTART does not cover poll, so a signal interrupts it with EINTR. The handler's byte
      // is then in the pipe and the next poll returns at once.
      if (errno == EINTR) continue;
      break;
    }
    // Activations are drained before the quit check, so requests that arrive in the same wake-up
    // as a quit are still logged.
    if (fds[1].revents & POLLIN) {
      for (auto n = context.activations.take(); n > 0; --n) {
        gm_log::info(kTarget, "Activation request received",
                     {{"operation", "single_instance_activate"}});
      }
    }
    if (fds[0].revents & POLLIN) running = false;
  }
  gm_log::info(kTarget, "Quit requested", {{"operation", "app_quit"}});

  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  // Withdrawn after the old handlers are back and before the pipe closes, so a later signal cannot
  // write to a closed descriptor.
  g_quit_pipe = -1;
  ::close(quit[0]);
  ::close(quit[1]);
}

}  // namespace

bool is_update_helper(std::span<const std::string> args) {
  return args.size() >= 2 && args[1] == kUpdateHelperSwitch;
}

std::expected<std::filesystem::path, std::string> update_helper_staging_path(
    std::span<const std::string> args) {
  // The count includes the program name and the switch, so a valid call has exactly three
  // arguments. The switch itself is not checked here; `run` has done that.
  if (args.size() < 3) return std::unexpected(std::string("Missing updater staging path."));
  if (args.size() > 3) return std::unexpected(std::string("Unexpected updater arguments."));
  return std::filesystem::path(args[2]);
}

std::expected<void, std::string> run(std::vector<std::string> args) {
  if (is_update_helper(args)) return run_update_helper(args);

  const auto started = std::chrono::steady_clock::now();
  // One snapshot serves the log folder, the options and the ownership folder, so they cannot
  // disagree.
  const Environment env = process_environment();
  auto feed = debug::diagnostics::init_tracing(debug::diagnostics::log_dir(env));
  install_crypto_provider();
  auto options = LaunchOptions::from_environment(env);

  // Created before ownership is sought because the sender is handed over in that step.
  auto channel = activation_channel();
  if (!channel) return std::unexpected(channel.error());
  auto [sender, receiver] = std::move(*channel);

  if (auto created = create_data_dir(options.data_dir); !created) {
    return std::unexpected(created.error());
  }
  auto identity = single_instance::instance_identity(options.data_dir);
  if (!identity) return std::unexpected(identity.error());
  auto acquisition = single_instance::acquire(single_instance::ownership_dir(env, options.data_dir),
                                              *identity, std::move(sender));
  if (!acquisition) return std::unexpected(acquisition.error());

  // Activating the running instance counts as success, so the caller sees no error.
  if (std::holds_alternative<single_instance::ActivatedExisting>(*acquisition)) {
    gm_log::info(single_instance::kTarget,
                 "Another Glimmary instance is running; activating it and exiting",
                 {{"operation", "single_instance"}, {"outcome", "already_running"}});
    return {};
  }
  auto ownership = std::move(std::get<single_instance::Owned>(*acquisition).ownership);
  run_application(RunContext{std::move(options), started, std::move(feed), std::move(receiver)});
  // Ownership is held for the whole run. By now the receiver has been destroyed with the context,
  // so a late activation gets false from the sender.
  ownership.release();
  return {};
}

}  // namespace glimmary::lib
