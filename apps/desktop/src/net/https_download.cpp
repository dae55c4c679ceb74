#include "net/https_download.hpp"

#include "net/curl_quit.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace glimmary::net::https_download {
namespace {

struct Transfer {
  const Sink* sink;
  const KeepGoing* keep_going;
  const net::curl_quit::QuitAbort* quit;
  std::chrono::steady_clock::time_point started;
  std::chrono::seconds head_timeout;
  bool head_done = false;
  bool stopped = false;
  bool head_timed_out = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!(*t.sink)(std::span<const char>(data, length))) {
    t.stopped = true;
    return 0;  // ends the transfer
  }
  return length;
}

std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (size * count <= 2) t.head_done = true;  // the blank line after a head
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.quit->requested() || (*t.keep_going && !(*t.keep_going)())) {
    t.stopped = true;
    return 1;
  }
  if (!t.head_done && std::chrono::steady_clock::now() - t.started > t.head_timeout) {
    t.head_timed_out = true;
    return 1;
  }
  return 0;
}

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::expected<void, Failure> get(std::string_view url, const Limits& limits,
                                 const std::optional<std::filesystem::path>& ca_bundle,
                                 const Sink& sink, const KeepGoing& keep_going) {
  // Exactly lower-case "https://": anything else is refused before a request is made.
  if (!url.starts_with("https://")) {
    return std::unexpected(Failure{Failure::Kind::NotHttps, "only https downloads are allowed"});
  }
  init_once();
  // Before the handle, so it outlives the handle's clean-up, which closes its sockets.
  net::curl_quit::QuitAbort quit;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    return std::unexpected(Failure{Failure::Kind::Network, "could not start the HTTP client"});
  }
  CURL* h = curl.get();
  // The application's quit ends the transfer, also one that waits on a silent server.
  quit.attach(h);
  Transfer t{&sink, &keep_going, &quit, std::chrono::steady_clock::now(), limits.head_timeout};
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string url_text(url);
  curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, limits.max_redirects);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, limits.total_timeout_seconds);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_seconds);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(limits.chunk_bytes));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (ca_bundle) curl_easy_setopt(h, CURLOPT_CAINFO, ca_bundle->c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                      &curl_slist_free_all);
  for (const auto& header : limits.headers) {
    curl_slist* more = curl_slist_append(headers.get(), header.c_str());
    if (!more) {
      return std::unexpected(Failure{Failure::Kind::Network, "could not set a request header"});
    }
    headers.release();
    headers.reset(more);
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode code = curl_easy_perform(h);
  if (t.stopped || quit.requested()) return std::unexpected(Failure{Failure::Kind::Stopped, {}});
  if (t.head_timed_out) {
    return std::unexpected(
        Failure{Failure::Kind::HeadTimeout, "timed out waiting for the response head"});
  }
  if (code != CURLE_OK) {
    return std::unexpected(Failure{Failure::Kind::Network,
                                   error_buffer[0] ? error_buffer : curl_easy_strerror(code),
                                   t.head_done && code != CURLE_HTTP_RETURNED_ERROR});
  }
  return {};
}

}  // namespace glimmary::net::https_download
