#include "account/web_request.hpp"

#include "net/curl_quit.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace glimmary::account::web_request {
namespace {

struct Transfer {
  std::string body;
  bool over_limit = false;
  long current_status = 0;
  bool location_seen = false;
  bool head_final = false;
  long final_status = 0;
};

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t.location_seen = false;
    t.current_status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      long code = 0;
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
      }
      t.current_status = code;
    }
  } else if (line.size() >= 9 && (line[0] == 'L' || line[0] == 'l')) {
    std::string lower(line.substr(0, 9));
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower == "location:") t.location_seen = true;
  } else if (line == "\r\n" || line == "\n") {
    const bool informational = t.current_status >= 100 && t.current_status < 200;
    const bool followed = t.current_status >= 300 && t.current_status < 400 && t.location_seen;
    if (!informational && !followed) {
      t.head_final = true;
      t.final_status = t.current_status;
    }
  }
  return size * count;
}

// Stops a request whose application quits before it has a socket to shut down.
int on_progress(void* quit, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const net::curl_quit::QuitAbort*>(quit)->requested() ? 1 : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.body.size() + n > kBodyLimit) {
    t.over_limit = true;
    return 0;  // ends the transfer with a write error
  }
  t.body.append(data, n);
  return n;
}

bool header_value_ok(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace

std::string url_for(std::string_view origin, std::string_view path) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return fmt::format("{}{}", origin, path);
}

std::expected<Reply, Failure> send(const Request& request, const Options& options) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // Plain HTTP only to a loopback host.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (curl_url_set(parsed.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(Failure{"invalid URL", std::nullopt});
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  const std::string scheme_text = scheme ? scheme : "";
  const std::string host_text = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  const bool plain = scheme_text == "http";
  if (scheme_text != "https" && !(plain && is_loopback_host(host_text))) {
    return std::unexpected(Failure{
        fmt::format("refusing {} request to a non-loopback host", scheme_text), std::nullopt});
  }
  if (request.bearer && !header_value_ok(*request.bearer)) {
    return std::unexpected(Failure{"invalid header value for Authorization", std::nullopt});
  }

  // Before the handle, so it outlives the handle's clean-up, which closes its sockets.
  net::curl_quit::QuitAbort quit;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(Failure{"could not create an HTTP client", std::nullopt});
  CURL* h = curl.get();
  quit.attach(h);
  Transfer t;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(nullptr,
                                                                           &curl_slist_free_all);
  auto add_header = [&](const std::string& line) {
    headers = curl_slist_append(headers, line.c_str());
    header_guard.release();
    header_guard.reset(headers);
  };
  if (request.bearer) add_header(fmt::format("Authorization: Bearer {}", *request.bearer));
  if (request.json_body) add_header("Content-Type: application/json; charset=utf-8");

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, plain ? "http" : "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &quit);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (options.ca_bundle) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_bundle->c_str());
  if (request.method == Request::Method::Post) {
    const std::string& body = request.json_body ? *request.json_body : std::string();
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }

  const CURLcode code = curl_easy_perform(h);
  const std::string error_text = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
  if (code != CURLE_OK && !t.head_final) {
    return std::unexpected(Failure{error_text, std::nullopt});
  }
  if (t.final_status >= 400 && t.final_status <= 599) {
    return std::unexpected(Failure{fmt::format("http status: {}", t.final_status), t.final_status});
  }
  Reply reply{t.final_status, std::move(t.body), std::nullopt};
  if (t.over_limit) {
    reply.body_error = fmt::format("response body exceeds {} bytes", kBodyLimit);
  } else if (code != CURLE_OK) {
    reply.body_error = error_text;
  }
  return reply;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    default:
      return "";
  }
}

}  // namespace glimmary::account::web_request
