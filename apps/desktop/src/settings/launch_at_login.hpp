#pragma once

// LaunchAtLoginStore: whether Glimmary starts when the user signs in. The program registers
// nothing with the desktop session, so every refresh records the registration as unavailable and
// launch at login as off; the main window observes the store and the app-data reset turns the
// preference off through it.

#include <velm/app.hpp>

#include <cstdint>
#include <string_view>

namespace glimmary::settings::launch_at_login {

inline constexpr std::string_view kLogTarget = "glimmary_desktop::launch_at_login";

enum class LaunchAtLoginRegistration : std::uint8_t { NotChecked = 0, Unavailable = 1 };

// "not_checked" or "unavailable", as log fields carry it.
std::string_view label(LaunchAtLoginRegistration registration);

struct LaunchAtLoginStore {
  LaunchAtLoginRegistration registration = LaunchAtLoginRegistration::NotChecked;
  bool enabled = false;

  // Records the registration (unavailable, off) and notifies; logs nothing.
  void refresh(velm::Context<LaunchAtLoginStore>& cx);
  // The same values, logged as the user's preference turned off, and notifies.
  void disable(velm::Context<LaunchAtLoginStore>& cx);
};

velm::Entity<LaunchAtLoginStore> create_store(velm::App& app);

}  // namespace glimmary::settings::launch_at_login
