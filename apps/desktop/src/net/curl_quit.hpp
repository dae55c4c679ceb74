#pragma once

// Ends a libcurl transfer of a velm job as soon as the application quits: the transfer's sockets
// are shut down from the quitting thread, so a transfer that waits on a silent server wakes at
// once, and requested() lets the progress callback stop one that has no socket yet (a name
// lookup). Made before the easy handle it is attached to; neither copied nor moved.

#include <velm/sync.hpp>

#include <curl/curl.h>

#include <mutex>
#include <vector>

namespace glimmary::net::curl_quit {

class QuitAbort {
 public:
  QuitAbort();
  QuitAbort(const QuitAbort&) = delete;
  QuitAbort& operator=(const QuitAbort&) = delete;

  // Installs the socket callbacks on the handle, which must be cleaned up before this goes (its
  // clean-up closes the sockets through them).
  void attach(CURL* handle);
  bool requested() const { return token_.is_cancelled(); }

 private:
  static curl_socket_t open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int close_socket(void* self, curl_socket_t socket);
  void shut_down_sockets();

  velm::CancellationToken token_;
  std::mutex mutex_;
  std::vector<curl_socket_t> sockets_;
  velm::CancelRegistration registration_;  // last: unregistered before the sockets go
};

}  // namespace glimmary::net::curl_quit
