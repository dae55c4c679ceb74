#include "settings/launch_at_login.hpp"

#include <gm-log/log.hpp>

namespace glimmary::settings::launch_at_login {

std::string_view label(LaunchAtLoginRegistration registration) {
  switch (registration) {
    case LaunchAtLoginRegistration::NotChecked:
      return "not_checked";
    case LaunchAtLoginRegistration::Unavailable:
      return "unavailable";
  }
  return "unavailable";
}

void LaunchAtLoginStore::refresh(velm::Context<LaunchAtLoginStore>& cx) {
  registration = LaunchAtLoginRegistration::Unavailable;
  enabled = false;
  cx.notify();
}

void LaunchAtLoginStore::disable(velm::Context<LaunchAtLoginStore>& cx) {
  registration = LaunchAtLoginRegistration::Unavailable;
  enabled = false;
  gm_log::info(kLogTarget, "Launch-at-login preference updated",
               {{"operation", "launch_at_login_update"},
                {"enabled", enabled},
                {"registration", label(registration)},
                {"user_event", "Turned launch at login off."}});
  cx.notify();
}

velm::Entity<LaunchAtLoginStore> create_store(velm::App& app) {
  return app.create(LaunchAtLoginStore{});
}

}  // namespace glimmary::settings::launch_at_login
