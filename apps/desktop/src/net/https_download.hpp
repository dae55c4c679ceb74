#pragma once

// One blocking HTTPS GET whose body is handed to a sink chunk by chunk. HTTPS only, redirects
// only to HTTPS, certificate checks always on (a CA bundle can be named, never switched off).

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::net::https_download {

struct Limits {
  long total_timeout_seconds = 600;
  long connect_timeout_seconds = 15;
  std::chrono::seconds head_timeout{30};  // the response head must arrive within this
  long max_redirects = 5;
  std::size_t chunk_bytes = 64 * 1024;
  std::vector<std::string> headers;  // extra request headers, each "Name: value"
};

struct Failure {
  enum class Kind {
    NotHttps,     // the URL is not https; no request was made
    Network,      // the client's own error text is in `detail`
    HeadTimeout,  // "timed out waiting for the response head"
    Stopped,      // the sink or keep_going ended the transfer
  };
  Kind kind;
  std::string detail;
  // A Network failure while the body was arriving, after a successful response head.
  bool in_body = false;
};

// Body bytes; false ends the transfer (the caller keeps its own reason).
using Sink = std::function<bool(std::span<const char> bytes)>;
// Polled while the transfer runs, also when no data flows; false ends it.
using KeepGoing = std::function<bool()>;

std::expected<void, Failure> get(std::string_view url, const Limits& limits,
                                 const std::optional<std::filesystem::path>& ca_bundle,
                                 const Sink& sink, const KeepGoing& keep_going = {});

}  // namespace glimmary::net::https_download
