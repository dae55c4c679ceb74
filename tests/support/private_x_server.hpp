#pragma once

// A private Xvfb (optionally with openbox) for tests that change what the whole display shows:
// monitors, resources, the active window. Other tests sharing a display are not disturbed.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class PrivateXServer {
 public:
  // Nothing when Xvfb (or openbox) does not come up.
  static std::unique_ptr<PrivateXServer> start(bool with_window_manager,
                                               const std::string& screen = "1920x1080x24") {
    auto server = std::unique_ptr<PrivateXServer>(new PrivateXServer());
    int fds[2];
    if (pipe(fds) != 0) return nullptr;
    const std::string fd_text = std::to_string(fds[1]);
    server->xvfb_ = spawn(
        {"Xvfb", "-displayfd", fd_text, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
        fds[0], "");
    close(fds[1]);
    std::string number;
    char ch = 0;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') number.push_back(ch);
    close(fds[0]);
    if (server->xvfb_ <= 0 || number.empty()) return nullptr;
    server->display_ = ":" + number;
    if (with_window_manager) {
      server->wm_ = spawn({"openbox"}, -1, server->display_);
      if (server->wm_ <= 0 || !server->wait_for_window_manager()) return nullptr;
    }
    return server;
  }

  // Starts another program on this display (a tray host, say); it ends with the server.
  bool start_client(const std::vector<std::string>& args) {
    const pid_t pid = spawn(args, -1, display_);
    if (pid <= 0) return false;
    clients_.push_back(pid);
    return true;
  }

  ~PrivateXServer() {
    std::vector<pid_t> pids = clients_;
    pids.push_back(wm_);
    pids.push_back(xvfb_);
    for (pid_t pid : pids) {
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
  }

  const std::string& display() const { return display_; }

 private:
  PrivateXServer() = default;

  static pid_t spawn(const std::vector<std::string>& args, int close_fd,
                     const std::string& display) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // A test that crashes takes its servers with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (close_fd >= 0) close(close_fd);
    if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }

  // Openbox is ready once it has put its check window on the root.
  bool wait_for_window_manager() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
      bool ready = false;
      if (!xcb_connection_has_error(c)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const char name[] = "_NET_SUPPORTING_WM_CHECK";
        auto* atom =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof(name) - 1, name), nullptr);
        if (atom != nullptr && atom->atom != XCB_ATOM_NONE) {
          auto* prop = xcb_get_property_reply(
              c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
          ready = prop != nullptr && xcb_get_property_value_length(prop) == 4;
          std::free(prop);
        }
        std::free(atom);
      }
      xcb_disconnect(c);
      if (ready) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
  std::vector<pid_t> clients_;
  std::string display_;
};

}  // namespace test_support
