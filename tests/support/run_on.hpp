#pragma once

// Runs a command (no shell) on an X display and returns whether it succeeded and its standard
// output, for tests that drive windows with xdotool, xwininfo and the like.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct CommandResult {
  bool ok = false;  // started and exited with 0
  std::string out;
};

inline CommandResult run_command(const std::string& display, std::vector<std::string> args) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  CommandResult result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> env{"DISPLAY=" + display, "PATH=/usr/bin:/bin"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  char buffer[4096];
  for (ssize_t n; rc == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    result.out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (rc == 0 && ::waitpid(pid, &status, 0) == pid) {
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return result;
}

inline std::string run_on(const std::string& display, std::vector<std::string> args) {
  return run_command(display, std::move(args)).out;
}

}  // namespace test_support
