#pragma once

// The server client: its runtime, the one shared gRPC channel per client, and the streamed AI
// lookup call. A ServerClient is a cheap handle: copies share the runtime and the channel cell.

#include "server/config.hpp"
#include "server/error.hpp"
#include "server/feedback.hpp"

#include <gm-source-context/source_context.hpp>
#include <velm/dispatcher.hpp>
#include <velm/sync.hpp>

#include <glimmary/v1/glimmary.pb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace grpc {
class Channel;
}

namespace glimmary::server::client {

inline constexpr std::string_view kTarget = "glimmary_desktop::server::client";
using error::ServerClientError;
using Channel = std::shared_ptr<grpc::Channel>;

// The endpoint without its leading "https://" and "http://" (each as often as it repeats) and
// without trailing slashes: host, port and any path.
std::string endpoint_host(std::string_view endpoint);

// Whether a metadata value can be sent: no control byte other than the tab, and no DEL.
bool is_sendable_metadata(std::string_view value);

// The worker threads that run the channel warm-up and the client's other background calls.
class ServerRuntime {
 public:
  static constexpr int kWorkerThreads = 2;
  // The thread name, cut to the 15 bytes a Linux thread name can hold.
  static constexpr std::string_view kWorkerName = "glimmary-velm-s";

  // Starts the workers; a Runtime error with the system's text when a thread cannot be made.
  static std::expected<std::shared_ptr<ServerRuntime>, ServerClientError> build();
  ServerRuntime(const ServerRuntime&) = delete;
  ServerRuntime& operator=(const ServerRuntime&) = delete;
  // Cancels `stopping()`, lets the jobs in hand return and joins the workers.
  ~ServerRuntime();

  // Runs `job` on a worker; the future is ready when it has returned.
  std::future<void> spawn(std::move_only_function<void()> job);
  // Cancelled when the runtime shuts down: long jobs stop at their next check.
  const velm::CancellationToken& stopping() const { return stopping_; }

 private:
  // What the workers share; each holds it, so a worker left running past the runtime (the runtime
  // dropped inside one of its own jobs) still finds it.
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::packaged_task<void()>> jobs;
    bool stop = false;
  };
  ServerRuntime() = default;
  static void run(const std::shared_ptr<Queue>& queue);

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  velm::CancellationToken stopping_;
  std::vector<std::thread> workers_;
};

// Waits `delay` unless `cancel` fires first; true when the whole delay passed.
using Sleep = std::function<bool(velm::Duration delay, const velm::CancellationToken& cancel)>;

// Timing of the calls. Defaults are the product's; tests shorten the real-time limits and put
// the back-off on a clock of their own.
struct ClientOptions {
  velm::Duration attempt_timeout = std::chrono::seconds(30);
  velm::Duration connect_timeout = std::chrono::seconds(30);
  // From sending a unary request until its response; past it the call ends as Cancelled.
  velm::Duration request_timeout = std::chrono::seconds(30);
  velm::Duration first_retry_delay = std::chrono::milliseconds(100);
  Sleep sleep;  // unset: real time
};

// The once-filled cell of a client's channel; shared by every copy of the client.
class ChannelCell {
 public:
  // The open channel, or null while the cell is empty.
  Channel get() const;
  // Fills the cell; a filled cell keeps its channel.
  void fill(Channel channel);
  // The initialisation right: one opener at a time.
  std::timed_mutex& opening() { return opening_; }

 private:
  mutable std::mutex value_mutex_;
  Channel channel_;
  std::timed_mutex opening_;
};

// Hands out the client's channel, opening it the first time: the endpoint parsed, TLS for
// "https://" endpoints, connected now. Endpoint errors are not retryable, Transport errors are;
// a failure leaves the cell empty. `cancel` (optional) stops a wait for the connection.
std::expected<Channel, ServerClientError> open_channel(const config::ServerConfig& config,
                                                       ChannelCell& cell,
                                                       const ClientOptions& options,
                                                       const velm::CancellationToken* cancel);

// The readiness of an opened channel before a call: a channel that can no longer take requests
// (shut down) fails with code Unknown and "Service was not ready: {channel error}", not retried.
std::expected<void, ServerClientError> check_ready(const Channel& channel, std::string operation);
ServerClientError not_ready_error(std::string_view channel_error, std::string operation);

// Opens the channel ahead of the first call; a failure is only logged (INFO).
void warm_up_channel(config::ServerConfig config, std::shared_ptr<ChannelCell> cell,
                     ClientOptions options, velm::CancellationToken stop);

// What an AI lookup asks the server.
struct DefineWordInput {
  std::string trace_id;
  std::string source_language;
  std::string target_language;
  std::optional<std::string> selected_text;  // absent: the screen context is the subject
  std::optional<std::string> ocr_context;
  std::optional<std::string> image_crop;  // PNG bytes
  std::optional<gm_source_context::SourceContext> source_context;
};

struct DefineResult {
  std::string entry;
  std::string translation;
  std::vector<std::string> alternatives;
  std::string explanation;
  friend bool operator==(const DefineResult&, const DefineResult&) = default;
};

struct DefineWordAnswer {
  DefineResult result;
  std::uint32_t attempt_count = 0;
  std::uint32_t retry_count = 0;
  friend bool operator==(const DefineWordAnswer&, const DefineWordAnswer&) = default;
};

// Where the AI lookup's progress goes: `send` answers false once the receiving side has gone;
// the call then cancels `cancellation`.
struct AiProgressSink {
  std::function<bool(const glimmary::v1::DefineProgressUpdate&)> send;
  velm::CancellationToken cancellation;
};

// Checks and normalises the input into the request sent on every attempt; a Contract error
// (counts absent) otherwise.
std::expected<glimmary::v1::DefineWordRequest, ServerClientError> build_define_word_request(
    DefineWordInput input);

class ServerClient;

// The GetFeedbackAvailability call with its retries (no logs but the retry event).
std::expected<feedback::FeedbackAvailability, ServerClientError> get_feedback_availability_call(
    const ServerClient& client, const std::string& session_token);
// The SubmitFeedback call, one attempt: the identifier and the allowance after it.
std::expected<std::pair<std::string, feedback::FeedbackAvailability>, ServerClientError>
submit_feedback_call(const ServerClient& client, const std::string& session_token,
                     const glimmary::v1::SubmitFeedbackRequest& request);

class ServerClient {
 public:
  // Builds the runtime; no connection is made here.
  static std::expected<ServerClient, ServerClientError> make(config::ServerConfig config,
                                                             ClientOptions options = {});

  const config::ServerConfig& config() const { return config_; }
  const std::shared_ptr<ServerRuntime>& runtime() const { return runtime_; }
  const std::shared_ptr<ChannelCell>& channel_cell() const { return channel_; }
  const ClientOptions& options() const { return options_; }

  // Spawns warm_up_channel on the client's runtime and does not wait for it.
  std::future<void> spawn_warm_up() const;

  // The DefineWord call of one AI lookup: blocks the calling thread (never a runtime worker) until
  // the final answer or an error. Each progress update with a changed field goes to `sink` as it
  // arrives; a retryable failure is tried again after 100 ms and 200 ms, at most three attempts,
  // each cut off after 30 s; `cancel` stops the call at any point.
  std::expected<DefineWordAnswer, ServerClientError> define_word_stream(
      const std::string& session_token, DefineWordInput input,
      const velm::CancellationToken& cancel, const AiProgressSink& sink) const;

  // Whether this user may send feedback now; retried like the AI lookup, blocking the calling
  // thread (a background job) until done. Logs its request and outcome.
  std::expected<feedback::FeedbackAvailability, ServerClientError> get_feedback_availability(
      std::string session_token) const;
  // Reads the attached screenshot, then sends the feedback once (no retry).
  feedback::FeedbackSubmitOutcome submit_feedback(std::string session_token,
                                                  feedback::FeedbackSubmission submission) const;

 private:
  ServerClient(config::ServerConfig config, std::shared_ptr<ServerRuntime> runtime,
               ClientOptions options)
      : config_(std::move(config)),
        runtime_(std::move(runtime)),
        channel_(std::make_shared<ChannelCell>()),
        options_(std::move(options)) {}

  config::ServerConfig config_;
  std::shared_ptr<ServerRuntime> runtime_;
  std::shared_ptr<ChannelCell> channel_;
  ClientOptions options_;
};

}  // namespace glimmary::server::client
