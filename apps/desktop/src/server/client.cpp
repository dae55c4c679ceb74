#include "server/client.hpp"

#include <gm-log/log.hpp>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <system_error>

namespace glimmary::server::client {

namespace {

using error::ServerClientError;
using Variant = error::ServerClientErrorKind::Variant;

// The parts of an endpoint URI the channel needs.
struct Target {
  std::string grpc_target;  // "ipv4:…", "ipv6:…" or "dns:///…"
  std::string authority;    // host and port, as the connection errors name it
  bool tls = false;
  bool loopback = false;
};

bool is_unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}
bool is_sub_delim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string::npos;
}
// Characters allowed in a path, query or fragment (percent escapes included).
bool is_uri_char(char c) {
  return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/' || c == '?' ||
         c == '%' || c == '#';
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::expected<Target, std::string> parse_endpoint(std::string_view endpoint) {
  const auto colon = endpoint.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return std::unexpected("invalid URI: no scheme");
  const std::string_view scheme_text = endpoint.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme_text[0])) ||
      !std::ranges::all_of(scheme_text, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    return std::unexpected("invalid URI: invalid scheme");
  }
  std::string_view rest = endpoint.substr(colon + 1);
  if (!rest.starts_with("//")) return std::unexpected("invalid URI: no authority");
  rest.remove_prefix(2);
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (!std::ranges::all_of(tail, is_uri_char)) {
    return std::unexpected("invalid URI: invalid character");
  }
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected("invalid URI: user information is not accepted");
  }

  const std::string scheme = lower(scheme_text);
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(fmt::format("invalid URI: unsupported scheme {}", scheme_text));
  }

  std::string_view host;
  std::string_view port_text;
  bool ipv6 = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid URI: unclosed [");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      return std::unexpected("invalid URI: invalid authority");
    }
    if (!after.empty()) port_text = after.substr(1);
    in6_addr address{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1) {
      return std::unexpected("invalid URI: invalid IPv6 address");
    }
    ipv6 = true;
  } else {
    const auto port_colon = authority.rfind(':');
    host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) port_text = authority.substr(port_colon + 1);
    if (host.empty()) return std::unexpected("invalid URI: empty host");
    if (!std::ranges::all_of(host, [](char c) { return is_unreserved(c) || is_sub_delim(c); })) {
      return std::unexpected("invalid URI: invalid host");
    }
  }
  unsigned port = scheme == "https" ? 443 : 80;
  if (!port_text.empty()) {
    if (port_text.size() > 5 || !std::ranges::all_of(port_text, [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        })) {
      return std::unexpected("invalid URI: invalid port");
    }
    port = static_cast<unsigned>(std::stoul(std::string(port_text)));
    if (port == 0 || port > 65535) return std::unexpected("invalid URI: invalid port");
  }

  Target target;
  // Exactly "https://": an endpoint written "HTTPS://" gets no TLS.
  target.tls = endpoint.starts_with("https://");
  in_addr v4{};
  const bool ipv4 = !ipv6 && inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1;
  if (ipv6) {
    target.authority = fmt::format("[{}]:{}", host, port);
    target.grpc_target = "ipv6:" + target.authority;
    in6_addr address{};
    inet_pton(AF_INET6, std::string(host).c_str(), &address);
    target.loopback = IN6_IS_ADDR_LOOPBACK(&address);
  } else if (ipv4) {
    target.authority = fmt::format("{}:{}", host, port);
    target.grpc_target = "ipv4:" + target.authority;
    target.loopback = (ntohl(v4.s_addr) >> 24) == 127;
  } else {
    target.authority = fmt::format("{}:{}", host, port);
    target.grpc_target = "dns:///" + target.authority;
    target.loopback = lower(host) == "localhost";
  }
  return target;
}

ServerClientError endpoint_error(std::string message) {
  return ServerClientError::of(Variant::Endpoint, std::move(message), false);
}
ServerClientError transport_error(std::string message) {
  return ServerClientError::of(Variant::Transport, std::move(message), true);
}

// Connects now: the TCP connection, TLS when configured and the HTTP/2 handshake.
std::expected<void, ServerClientError> connect(grpc::Channel& channel, const Target& target,
                                               velm::Duration timeout,
                                               const velm::CancellationToken* cancel) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto state = channel.GetState(true);
  for (;;) {
    if (state == GRPC_CHANNEL_READY) return {};
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return std::unexpected(
          transport_error(fmt::format("could not connect to {}", target.authority)));
    }
    if (cancel && cancel->is_cancelled()) {
      return std::unexpected(
          transport_error(fmt::format("connecting to {} was abandoned", target.authority)));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return std::unexpected(
          transport_error(fmt::format("connecting to {} timed out", target.authority)));
    }
    // Short slices, so that a cancelled caller does not wait out the whole time-out.
    const auto slice = std::min<velm::Duration>(deadline - now, std::chrono::milliseconds(50));
    channel.WaitForStateChange(state, std::chrono::system_clock::now() + slice);
    state = channel.GetState(false);
  }
}

bool real_time_sleep(velm::Duration delay, const velm::CancellationToken& cancel) {
  std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;
  auto registration = cancel.on_cancel([&] {
    std::lock_guard lock(mutex);
    cancelled = true;
    changed.notify_all();
  });
  std::unique_lock lock(mutex);
  changed.wait_for(lock, delay, [&] { return cancelled; });
  return !cancelled;
}

}  // namespace

bool is_sendable_metadata(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string endpoint_host(std::string_view endpoint) {
  while (endpoint.starts_with("https://")) endpoint.remove_prefix(8);
  while (endpoint.starts_with("http://")) endpoint.remove_prefix(7);
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return std::string(endpoint);
}

// ---- Runtime ----

std::expected<std::shared_ptr<ServerRuntime>, ServerClientError> ServerRuntime::build() {
  std::shared_ptr<ServerRuntime> runtime(new ServerRuntime);
  try {
    for (int i = 0; i < kWorkerThreads; ++i) {
      runtime->workers_.emplace_back([queue = runtime->queue_] { run(queue); });
    }
  } catch (const std::system_error& e) {
    // The workers already started end with the runtime.
    return std::unexpected(ServerClientError::of(Variant::Runtime, e.code().message(), true));
  }
  return runtime;
}

ServerRuntime::~ServerRuntime() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stop = true;
  }
  stopping_.cancel();
  queue_->wake.notify_all();
  for (auto& worker : workers_) {
    // The last copy of a client may go inside a job: that worker cannot join itself, and ends
    // on its own once the job returns.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else if (worker.joinable()) {
      worker.join();
    }
  }
}

void ServerRuntime::run(const std::shared_ptr<Queue>& queue) {
  pthread_setname_np(pthread_self(), std::string(kWorkerName).c_str());
  for (;;) {
    std::packaged_task<void()> job;
    {
      std::unique_lock lock(queue->mutex);
      queue->wake.wait(lock, [&] { return queue->stop || !queue->jobs.empty(); });
      if (queue->stop) return;
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    job();
  }
}

std::future<void> ServerRuntime::spawn(std::move_only_function<void()> job) {
  std::packaged_task<void()> task(
      [job = std::make_shared<std::move_only_function<void()>>(std::move(job))] { (*job)(); });
  auto done = task.get_future();
  {
    std::lock_guard lock(queue_->mutex);
    queue_->jobs.push_back(std::move(task));
  }
  queue_->wake.notify_one();
  return done;
}

// ---- Channel ----

Channel ChannelCell::get() const {
  std::lock_guard lock(value_mutex_);
  return channel_;
}

void ChannelCell::fill(Channel channel) {
  std::lock_guard lock(value_mutex_);
  if (!channel_) channel_ = std::move(channel);
}

std::expected<Channel, ServerClientError> open_channel(const config::ServerConfig& config,
                                                       ChannelCell& cell,
                                                       const ClientOptions& options,
                                                       const velm::CancellationToken* cancel) {
  if (auto open = cell.get()) return open;
  std::unique_lock right(cell.opening(), std::defer_lock);
  while (!right.try_lock_for(std::chrono::milliseconds(50))) {
    if (cancel && cancel->is_cancelled()) {
      return std::unexpected(transport_error("opening the channel was abandoned"));
    }
  }
  // The holder before us may have succeeded.
  if (auto open = cell.get()) return open;

  auto target = parse_endpoint(config.endpoint);
  if (!target) return std::unexpected(endpoint_error(target.error()));
  if (!target->tls && !target->loopback) {
    // The session token travels in every request: plain text only on this machine.
    return std::unexpected(endpoint_error(
        fmt::format("plain-text endpoint must be a loopback address: {}", target->authority)));
  }

  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 60'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // One connection per client: a client made after an endpoint change never shares the old one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (target->tls) {
    // The system's trusted roots, verified against the endpoint's host.
    credentials = grpc::SslCredentials(grpc::SslCredentialsOptions{});
    if (!credentials) return std::unexpected(endpoint_error("TLS configuration failed"));
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  auto channel = grpc::CreateCustomChannel(target->grpc_target, credentials, args);
  if (!channel) return std::unexpected(endpoint_error("the channel could not be created"));
  if (auto connected = connect(*channel, *target, options.connect_timeout, cancel); !connected) {
    return std::unexpected(connected.error());
  }
  gm_log::info(kTarget, "Opened Glimmary server channel",
               {{"operation", "server_channel_open"},
                {"endpoint", config.endpoint},
                {"endpoint_source", config::label(config.endpoint_source)}});
  cell.fill(channel);
  return channel;
}

ServerClientError not_ready_error(std::string_view channel_error, std::string operation) {
  ServerClientError error = ServerClientError::from_status(
      error::GrpcCode::Unknown, fmt::format("Service was not ready: {}", channel_error),
      std::move(operation));
  error.retryable = false;
  return error;
}

std::expected<void, ServerClientError> check_ready(const Channel& channel, std::string operation) {
  // A lost connection is not a readiness failure: the call itself reconnects (Unavailable).
  if (channel->GetState(false) == GRPC_CHANNEL_SHUTDOWN) {
    return std::unexpected(not_ready_error("the channel is shut down", std::move(operation)));
  }
  return {};
}

void warm_up_channel(config::ServerConfig config, std::shared_ptr<ChannelCell> cell,
                     ClientOptions options, velm::CancellationToken stop) {
  auto opened = open_channel(config, *cell, options, &stop);
  if (opened) return;
  gm_log::info(kTarget, "Glimmary server channel warm-up failed",
               {{"operation", "server_channel_warm"},
                {"endpoint", config.endpoint},
                {"endpoint_source", config::label(config.endpoint_source)},
                {"error", opened.error().display()}});
}

// ---- Client ----

std::expected<ServerClient, ServerClientError> ServerClient::make(config::ServerConfig config,
                                                                  ClientOptions options) {
  auto runtime = ServerRuntime::build();
  if (!runtime) return std::unexpected(runtime.error());
  if (!options.sleep) options.sleep = real_time_sleep;
  return ServerClient(std::move(config), std::move(*runtime), std::move(options));
}

std::future<void> ServerClient::spawn_warm_up() const {
  return runtime_->spawn(
      [config = config_, cell = channel_, options = options_, stop = runtime_->stopping()] {
        warm_up_channel(config, cell, options, stop);
      });
}

}  // namespace glimmary::server::client
