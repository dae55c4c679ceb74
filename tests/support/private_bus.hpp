#pragma once

// A session bus of the test's own: a dbus-daemon with no service files, so that no service can
// be started on it, whose address replaces DBUS_SESSION_BUS_ADDRESS while it lives.

#include "support/temp_dir.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace test_support {

class PrivateBus {
 public:
  PrivateBus() {
    const auto config = dir_.path() / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir="
                          << dir_.path().string() << "</listen><auth>EXTERNAL</auth>"
                          << R"(<policy context="default"><allow send_destination="*" )"
                          << R"(eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>)"
                          << "</policy></busconfig>";
    const std::string command = "dbus-daemon --config-file=" + config.string() +
                                " --fork --nopidfile --print-address=1 --print-pid=1";
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return;
    char line[512] = {};
    if (std::fgets(line, sizeof line, out) != nullptr) {
      address_ = line;
      address_.erase(address_.find_last_not_of('\n') + 1);
      if (std::fgets(line, sizeof line, out) != nullptr) pid_ = std::atoi(line);
    }
    ::pclose(out);
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = old;
    if (!address_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (previous_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when dbus-daemon did not start.
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::string address_;
  std::optional<std::string> previous_;
  int pid_ = 0;
};

}  // namespace test_support
