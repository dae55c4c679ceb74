#pragma once

// The launch-at-login state the Settings tab shows. This platform offers no launch-at-login
// registration, so the state is always "unavailable" and launch at login off.

#include <velm/app.hpp>

#include <cstdint>

namespace glimmary::launch_at_login {

enum class RegistrationStatus : std::uint8_t { NotChecked = 0, Unavailable = 1 };

class LaunchAtLoginStore {
 public:
  RegistrationStatus status() const { return status_; }
  bool enabled() const { return enabled_; }

  // Records the platform's state and notifies; writes no log event.
  void sync_status(velm::Context<LaunchAtLoginStore>& cx);

 private:
  RegistrationStatus status_ = RegistrationStatus::NotChecked;
  bool enabled_ = false;
};

}  // namespace glimmary::launch_at_login
