/*
 * Drives a launch-at-login store through refresh and disable inside a test app and checks its
 * state, its notifications and its log events. Both tests end with the registration unavailable,
 * so neither covers a successful one. The log capture is created before the store, so events from
 * its creation would be caught too.
 */
#include "settings/launch_at_login.hpp"

#include <gm-log/log.hpp>
#include <velm/testing.hpp>

#include <gtest/gtest.h>

namespace glimmary::settings::launch_at_login {
namespace {

TEST(LaunchAtLoginStore, RefreshRecordsUnavailableAndNotifiesEveryTime) {
  velm::TestApp t;
  gm_log::Capture capture;
  auto store = create_store(t.app);
  EXPECT_EQ(t.app.read(store).registration, LaunchAtLoginRegistration::NotChecked);
  EXPECT_FALSE(t.app.read(store).enabled);

  int notified = 0;
  auto subscription = t.app.observe(store, [&](velm::App&) { ++notified; });
  for (int i = 1; i <= 2; ++i) {
    t.app.update(store, [](LaunchAtLoginStore& s, auto& cx) { s.refresh(cx); });
    // Checked inside the loop, so the repeated refresh must notify as well; a store that notified
    // only on a change would stop at 1.
    EXPECT_EQ(notified, i);
  }
  EXPECT_EQ(t.app.read(store).registration, LaunchAtLoginRegistration::Unavailable);
  EXPECT_FALSE(t.app.read(store).enabled);
  EXPECT_TRUE(capture.events().empty());
}

TEST(LaunchAtLoginStore, DisableLogsThePreferenceOffEachTime) {
  velm::TestApp t;
  gm_log::Capture capture;
  auto store = create_store(t.app);
  int notified = 0;
  auto subscription = t.app.observe(store, [&](velm::App&) { ++notified; });
  for (int i = 0; i < 2; ++i) {
    t.app.update(store, [](LaunchAtLoginStore& s, auto& cx) { s.disable(cx); });
  }
  EXPECT_EQ(notified, 2);
  // A repeated disable is logged again, not dropped as no change.
  EXPECT_EQ(capture.count("Launch-at-login preference updated"), 2u);
  auto event = capture.find("Launch-at-login preference updated",
                            {{"operation", "launch_at_login_update"},
                             {"enabled", "false"},
                             {"registration", "unavailable"},
                             {"user_event", "Turned launch at login off."}});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->target, kLogTarget);
  EXPECT_EQ(event->level, gm_log::Level::Info);
  EXPECT_EQ(t.app.read(store).registration, LaunchAtLoginRegistration::Unavailable);
}

}  // namespace
}  // namespace glimmary::settings::launch_at_login
