#include "net/curl_quit.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace glimmary::net::curl_quit {

QuitAbort::QuitAbort() : token_(velm::this_job::quit_token()) {
  registration_ = token_.on_cancel([this] { shut_down_sockets(); });
}

void QuitAbort::attach(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &QuitAbort::open_socket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &QuitAbort::close_socket);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, this);
}

curl_socket_t QuitAbort::open_socket(void* self, curlsocktype, curl_sockaddr* address) {
  auto& abort = *static_cast<QuitAbort*>(self);
  std::lock_guard lock(abort.mutex_);
  if (abort.token_.is_cancelled()) return CURL_SOCKET_BAD;
  const curl_socket_t fd =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD) abort.sockets_.push_back(fd);
  return fd;
}

int QuitAbort::close_socket(void* self, curl_socket_t socket) {
  auto& abort = *static_cast<QuitAbort*>(self);
  std::lock_guard lock(abort.mutex_);
  std::erase(abort.sockets_, socket);
  return ::close(socket);
}

void QuitAbort::shut_down_sockets() {
  std::lock_guard lock(mutex_);
  for (curl_socket_t fd : sockets_) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace glimmary::net::curl_quit
