/*
 * Sets both fields before it notifies, so observers see unavailable and off together.
 */
#include "launch_at_login.hpp"

namespace glimmary::launch_at_login {

void LaunchAtLoginStore::sync_status(velm::Context<LaunchAtLoginStore>& cx) {
  status_ = RegistrationStatus::Unavailable;
  enabled_ = false;
  cx.notify();
}

}  // namespace glimmary::launch_at_login
