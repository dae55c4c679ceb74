#pragma once

// One blocking JSON request of the account area to the product's web site: a fresh client per
// call, one overall time-out, redirects followed (HTTPS only), the body read up to a limit.
// Plain HTTP is allowed only to a loopback host (the local development web origin); a bearer
// token never travels in clear to anything else.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace glimmary::account::web_request {

inline constexpr std::size_t kBodyLimit = 10'485'760;

struct Options {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // the whole exchange
  long max_redirects = 10;
  std::optional<std::filesystem::path> ca_bundle;  // none: the system's trust store
};

struct Request {
  enum class Method { Get, Post };
  Method method = Method::Get;
  std::string url;
  std::optional<std::string> bearer;     // sent as "Authorization: Bearer {}"
  std::optional<std::string> json_body;  // POST body, "application/json; charset=utf-8"
};

// A final reply whose status is not from 400 to 599. `body_error` tells why the body could not
// be read completely (time-out, limit, connection); `body` then holds what arrived.
struct Reply {
  long status = 0;
  std::string body;
  std::optional<std::string> body_error;
};

// The request could not be completed, or the reply has a status from 400 to 599 (`status` set,
// and `text` "http status: {}").
struct Failure {
  std::string text;
  std::optional<long> status;
};

std::expected<Reply, Failure> send(const Request& request, const Options& options = {});

// The origin without its trailing "/" characters, followed by `path`.
std::string url_for(std::string_view origin, std::string_view path);

// "Not Modified" for 304 and so on; empty for a status without a standard phrase.
std::string_view reason_phrase(long status);

}  // namespace glimmary::account::web_request
