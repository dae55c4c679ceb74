#pragma once

// A glimmary process for process-level tests: its console output goes to a file that the test
// polls for log lines.

#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace glimmary::test_process {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Guards against a hung child only; no test asserts how fast anything is.
constexpr auto kHangGuard = 90s;  // a start-up on a loaded machine takes its time

using test_support::TempDir;

// The OCR folder tools/setup stages in the source tree, unless the test is given another.
inline fs::path staged_ocr_pack() {
  if (const char* folder = std::getenv("GLIMMARY_OCR_PACK")) return folder;
  const char* source = std::getenv("GLIMMARY_SOURCE_DIR");
  return (source ? fs::path(source) : fs::current_path()) / ".cache" / "ocr-pack";
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
    ++count;
  }
  return count;
}

// A glimmary process with its console output in a file.
class Glimmary {
 public:
  struct Options {
    fs::path settings_path;
    std::optional<fs::path> runtime_dir;
    std::vector<std::string> args;
    std::optional<uid_t> user;
    // An X display to run on; without one the process runs offscreen (and so has no tray).
    std::optional<std::string> display;
    // More NAME=value entries for the environment.
    std::vector<std::string> env = {};
    // The program to run: the build's, or a copy another user can reach.
    fs::path executable = GLIMMARY_EXECUTABLE;
    // A command (absolute path first) that runs the program: its arguments come after these.
    std::vector<std::string> wrapper = {};
  };

  Glimmary(const fs::path& out, Options options) : out_(out) {
    std::vector<std::string> args = options.wrapper;
    args.push_back(options.executable.string());
    args.insert(args.end(), options.args.begin(), options.args.end());
    // A PATH among the test's entries replaces the default one (getenv takes the first).
    const bool own_path = std::any_of(options.env.begin(), options.env.end(),
                                      [](const std::string& e) { return e.starts_with("PATH="); });
    std::vector<std::string> env{"NO_COLOR=1",
                                 "GLIMMARY_VELM_SETTINGS_PATH=" + options.settings_path.string()};
    if (!own_path) env.push_back("PATH=/usr/bin:/bin");
    if (options.display) {
      env.push_back("DISPLAY=" + *options.display);
      env.push_back("QT_QPA_PLATFORM=xcb");
    } else {
      env.push_back("QT_QPA_PLATFORM=offscreen");
    }
    if (options.runtime_dir) env.push_back("XDG_RUNTIME_DIR=" + options.runtime_dir->string());
    // A sanitizer build's options reach the program too.
    // (unless the test gives its own).
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      const std::string prefix = std::string(name) + "=";
      const bool given = std::any_of(options.env.begin(), options.env.end(),
                                     [&](const std::string& e) { return e.starts_with(prefix); });
      if (const char* value = std::getenv(name); value != nullptr && !given) {
        env.push_back(prefix + value);
      }
    }
    env.insert(env.end(), options.env.begin(), options.env.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (options.user) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(*options.user) != 0 ||
            ::setuid(*options.user) != 0) {
          ::_exit(126);
        }
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fd);
  }
  ~Glimmary() {
    if (!exit_code_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string output() const {
    std::ifstream in(out_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Waits until the output holds `text` `times` times; false when the process ended first.
  bool wait_for(std::string_view text, std::size_t times = 1) {
    auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count_of(output(), text) >= times) return true;
      if (exited()) return count_of(output(), text) >= times;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  bool exited() {
    if (exit_code_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exit_code_.has_value();
  }

  // The exit code; killed (and -1) when the process does not end within the guard.
  int wait() {
    auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (!exited()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        exit_code_ = -1;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return *exit_code_;
  }

  void signal(int number) { ::kill(pid_, number); }
  pid_t pid() const { return pid_; }

  // Owns its instance and has launched (the tray set-up has reported its outcome).
  bool running() {
    return wait_for("Single-instance ownership acquired") && wait_for("operation=\"tray_init\"");
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace glimmary::test_process
