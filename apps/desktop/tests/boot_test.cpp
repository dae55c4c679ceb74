#include "process/boot.hpp"

#include "dictionary/runtime/catalog.hpp"

#include "app/lib.hpp"
#include "platform/tray.hpp"
#include "server/config.hpp"
#include "support/temp_dir.hpp"

#include <velm/testing.hpp>

#include <gm-log/log.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace glimmary {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

process::launch_options::LaunchOptions options_in(const fs::path& dir) {
  process::launch_options::Environment env{
      {"GLIMMARY_VELM_SETTINGS_PATH", (dir / "settings.json").string()}};
  return process::launch_options::LaunchOptions::from_environment(env);
}

class BootTest : public ::testing::Test {
 protected:
  TempDir temp_;
  gm_log::Capture capture_;
  velm::TestApp t_;
};

TEST_F(BootTest, CreatesTheSettingsStoreAndCopiesTheLaunchValues) {
  auto options = options_in(temp_.path());
  auto stores = process::boot::boot(options, app::lib::desktop(), t_.app);
  t_.dispatcher->run_until_parked();

  EXPECT_EQ(stores.data_dir, options.data_dir);
  EXPECT_EQ(stores.dictionary_dir, options.dictionary_dir);
  EXPECT_EQ(stores.credential_store, options.credential_store);
  EXPECT_EQ(t_.app.read(stores.settings).settings_path(), options.settings_path);
  EXPECT_FALSE(stores.startup_error.has_value());
  EXPECT_EQ(capture_.count("Settings loaded"), 1u);
  const auto& startup = t_.app.read(stores.startup);
  EXPECT_EQ(startup.stage().name(), "PreparingAssets");
  EXPECT_EQ(startup.ocr_pack_dir(), options.ocr_pack_dir);
  EXPECT_TRUE(
      capture_
          .find("Startup stage initialized", {{"stage", "PreparingAssets"},
                                              {"detail", "dictionaries=Checking"},
                                              {"user_event", "Checking startup permissions."}})
          .has_value());
  EXPECT_EQ(t_.app.read(stores.account).auth_state().label(), "Checking");
  EXPECT_TRUE(capture_.find("Account state initialized",
                            {{"operation", "auth_state_init"},
                             {"auth_state", "Checking"},
                             {"server_endpoint", options.server_config.endpoint},
                             {"server_endpoint_source", "default-production"}}));
  // Boot starts no background work.
  EXPECT_FALSE(t_.app.read(stores.settings).save_worker_started());
  EXPECT_FALSE(t_.app.read(stores.account).has_session_task());
  EXPECT_EQ(capture_.count("Settings save worker starting"), 0u);
}

TEST_F(BootTest, FeedbackStoreComesAfterTheAccountAndBeforeStartup) {
  auto stores = process::boot::boot(options_in(temp_.path()), app::lib::desktop(), t_.app);
  EXPECT_LT(stores.account.id(), stores.feedback.id());
  EXPECT_LT(stores.feedback.id(), stores.startup.id());
  EXPECT_LT(stores.startup.id(), stores.updates.id());
}

TEST(BootFatalTest, MessagesCarryTheErrorsDetails) {
  const auto catalog = dictionary::runtime::parse_catalog("{", "embedded dictionary catalog");
  ASSERT_FALSE(catalog.has_value());
  EXPECT_EQ(process::boot::catalog_fatal_text(catalog.error()),
            "the generated embedded catalog must be valid: " + catalog.error().debug());
  const auto runtime = server::error::ServerClientError::of(
      server::error::ServerClientErrorKind::Variant::Runtime, "no threads", false);
  EXPECT_EQ(process::boot::runtime_fatal_text(runtime),
            "Failed to create desktop server runtime: ServerClientError { kind: Runtime, message: "
            "\"no threads\", retryable: false, attempt_count: absent, retry_count: absent }");
}

TEST_F(BootTest, InvalidSettingsGiveTheStartupError) {
  auto options = options_in(temp_.path());
  std::ofstream(options.settings_path) << "{ not json";
  auto stores = process::boot::boot(options, app::lib::desktop(), t_.app);

  const auto& load_error = t_.app.read(stores.settings).load_error();
  ASSERT_TRUE(load_error.has_value());
  ASSERT_TRUE(stores.startup_error.has_value());
  EXPECT_EQ(*stores.startup_error, "Settings could not be loaded: " + *load_error);
  const auto& startup = t_.app.read(stores.startup);
  EXPECT_EQ(startup.stage().detail(), "error=" + *stores.startup_error);
  EXPECT_EQ(startup.status_text(), *stores.startup_error);

  // The start step still starts the settings save worker, but no start-up lifecycle.
  app::lib::start_store_services(stores, t_.app);
  t_.dispatcher->run_until_parked();
  EXPECT_TRUE(t_.app.read(stores.settings).save_worker_started());
  EXPECT_FALSE(t_.app.read(stores.startup).has_lifecycle_task());
  EXPECT_EQ(capture_.count("Startup dictionary preparation started"), 0u);
}

TEST_F(BootTest, StoreServicesStartOnceAfterBoot) {
  auto stores = process::boot::boot(options_in(temp_.path()), app::lib::desktop(), t_.app);
  EXPECT_EQ(t_.app.read(stores.launch_at_login).registration,
            settings::launch_at_login::LaunchAtLoginRegistration::NotChecked);
  app::lib::start_store_services(stores, t_.app);
  t_.dispatcher->run_until_parked();
  EXPECT_TRUE(t_.app.read(stores.settings).save_worker_started());
  EXPECT_EQ(t_.app.read(stores.launch_at_login).registration,
            settings::launch_at_login::LaunchAtLoginRegistration::Unavailable);
  EXPECT_FALSE(t_.app.read(stores.launch_at_login).enabled);
  // A second start changes nothing: the save worker starts exactly once.
  app::lib::start_store_services(stores, t_.app);
  t_.dispatcher->run_until_parked();
  EXPECT_EQ(capture_.count("Settings save worker starting"), 1u);
  t_.app.quit();
  t_.dispatcher->run_until_parked();
  EXPECT_TRUE(t_.dispatcher->stopped());
}

TEST_F(BootTest, TheUpdateStoreWaitsForTheStoreServicesToCheckOnce) {
  auto options = options_in(temp_.path());
  auto stores = process::boot::boot(options, app::lib::desktop(), t_.app);
  {
    const auto& updates = t_.app.read(stores.updates);
    EXPECT_TRUE(std::holds_alternative<update::status::Idle>(updates.status));
    EXPECT_EQ(updates.contract_url, options.release_url);
    EXPECT_EQ(updates.data_dir, options.data_dir);
    EXPECT_FALSE(updates.check_task || updates.install_task || updates.install_cancel);
  }
  EXPECT_EQ(capture_.count("Started update discovery check"), 0u);
  app::lib::start_store_services(stores, t_.app);
  EXPECT_TRUE(std::holds_alternative<update::status::Checking>(t_.app.read(stores.updates).status));
  EXPECT_TRUE(
      capture_.find("Started update discovery check", {{"contract_url", options.release_url}}));
  t_.dispatcher->run_until_parked();
  // The product's server is out of reach here; whatever the answer, the check has ended.
  EXPECT_FALSE(t_.app.read(stores.updates).check_task.has_value());
  EXPECT_EQ(capture_.count("Started update discovery check"), 1u);
}

TEST(ActionsTest, RegisteredWithTheirNamesAndDescriptions) {
  const std::vector<std::pair<std::string, std::string>> expected{
      {"glimmary::About", "Open the website's About page."},
      {"glimmary::Quit", "Quit the application."},
      {"glimmary::OpenSettings", "Switch the main window to the Settings tab."},
      {"glimmary::Minimize", "Minimize the focused window."},
      {"glimmary::Zoom", "Zoom the focused window."},
      {"glimmary::Hide", "Hide the application."}};
  const auto registered = velm::registered_actions();
  for (const auto& [name, documentation] : expected) {
    SCOPED_TRACE(name);
    auto it = std::find_if(registered.begin(), registered.end(),
                           [&](const velm::ActionInfo& info) { return info.name == name; });
    ASSERT_NE(it, registered.end());
    EXPECT_EQ(it->documentation, documentation);
    // Built from JSON whatever the JSON holds.
    for (const char* json : {"null", "{\"unknown\": 1}", "[]", ""}) {
      auto built = velm::build_action(name, json);
      ASSERT_TRUE(built.has_value()) << json;
      EXPECT_EQ(built->name(), name);
    }
  }
}

TEST(ActionsTest, KeyBindingsUseThePlatformModifierEverywhere) {
  const std::vector<std::pair<std::string, velm::Action>> expected{
      {"cmd-q", ui::shell::actions::kQuit},
      {"cmd-h", ui::shell::actions::kHide},
      {"cmd-,", ui::shell::actions::kOpenSettings},
      {"cmd-m", ui::shell::actions::kMinimize}};
  const auto bindings = app::lib::key_bindings();
  ASSERT_EQ(bindings.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(bindings[i].keystroke.text(), expected[i].first);
    EXPECT_TRUE(bindings[i].keystroke.modifiers.platform);
    EXPECT_EQ(bindings[i].action, expected[i].second);
    EXPECT_TRUE(bindings[i].context.empty());
  }
  EXPECT_EQ(bindings[0].keystroke.display(), "Super+Q");
}

TEST(ActionsTest, MenusInTheirOrder) {
  auto describe = [](const velm::Menu& menu) {
    std::vector<std::string> items;
    for (const auto& item : menu.items) {
      items.push_back(item.kind == velm::MenuItem::Kind::Separator
                          ? "-"
                          : item.label + " " + item.action.name());
    }
    return items;
  };
  const auto menus = app::lib::application_menus();
  ASSERT_EQ(menus.size(), 3u);
  EXPECT_EQ(menus[0].name, "Glimmary");
  EXPECT_EQ(describe(menus[0]),
            (std::vector<std::string>{
                "About Glimmary glimmary::About", "-", "Settings… glimmary::OpenSettings", "-",
                "Hide Glimmary glimmary::Hide", "-", "Quit Glimmary glimmary::Quit"}));
  EXPECT_EQ(menus[1].name, "Edit");
  std::vector<velm::EditRole> roles;
  std::vector<std::string> labels;
  for (const auto& item : menus[1].items) {
    if (item.kind == velm::MenuItem::Kind::Separator) continue;
    roles.push_back(item.role);
    labels.push_back(item.label);
  }
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Undo", "Redo", "Cut", "Copy", "Paste", "Select All"}));
  using R = velm::EditRole;
  EXPECT_EQ(roles, (std::vector<R>{R::Undo, R::Redo, R::Cut, R::Copy, R::Paste, R::SelectAll}));
  EXPECT_EQ(menus[1].items.size(), 8u);
  EXPECT_EQ(menus[2].name, "Window");
  EXPECT_EQ(describe(menus[2]),
            (std::vector<std::string>{"Minimize glimmary::Minimize", "Zoom glimmary::Zoom"}));
}

TEST(ActionsTest, ApplicationHandlers) {
  velm::TestApp t;
  t.app.on_action(ui::shell::actions::kQuit, app::lib::on_quit);
  t.app.on_action(ui::shell::actions::kHide, app::lib::on_hide);
  t.app.on_action(ui::shell::actions::kAbout, app::lib::on_about);

  EXPECT_TRUE(t.app.dispatch_action(ui::shell::actions::kAbout));
  EXPECT_EQ(t.platform->opened_urls,
            std::vector<std::string>{std::string(server::config::kProductWebOrigin)});
  EXPECT_TRUE(t.app.dispatch_action(ui::shell::actions::kHide));
  EXPECT_EQ(t.platform->hide_count, 1);
  EXPECT_FALSE(t.dispatcher->stopped());
  EXPECT_TRUE(t.app.dispatch_action(ui::shell::actions::kQuit));
  t.dispatcher->run_until_parked();
  EXPECT_TRUE(t.dispatcher->stopped());
}

TEST(TrayCommandTest, MenuIdsMapExactly) {
  using platform::tray::TrayCommand;
  struct Case {
    std::string id;
    std::optional<TrayCommand> command;
  };
  const std::vector<Case> cases{{"show", TrayCommand::Show},
                                {"lookup", TrayCommand::LookUp},
                                {"preferences", TrayCommand::Preferences},
                                {"quit", TrayCommand::Quit},
                                {"Quit", std::nullopt},
                                {"SHOW", std::nullopt},
                                {"", std::nullopt},
                                {"settings", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto [tx, rx] = velm::unbounded<TrayCommand>();
    platform::tray::command_from_menu_id(tx, c.id);
    auto received = rx.try_recv();
    if (c.command) {
      ASSERT_TRUE(received.has_value());
      EXPECT_EQ(*received, *c.command);
    } else {
      EXPECT_FALSE(received.has_value());
    }
  }
  // Twice sends twice, in order; with the receiver gone the command is dropped quietly.
  auto [tx, rx] = velm::unbounded<TrayCommand>();
  platform::tray::command_from_menu_id(tx, "quit");
  platform::tray::command_from_menu_id(tx, "show");
  EXPECT_EQ(rx.try_recv(), TrayCommand::Quit);
  EXPECT_EQ(rx.try_recv(), TrayCommand::Show);
  { auto gone = std::move(rx); }
  platform::tray::command_from_menu_id(tx, "quit");
}

TEST(ReopenTest, EveryRequestActivatesInArrivalOrder) {
  gm_log::Capture capture;
  velm::TestApp t;
  auto [tx, rx] = velm::unbounded<app::lib::ReopenRequest>();
  // Requests accepted before the loop starts wait for it.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send({}).has_value());
  // No window behind the handle: each activation reports it.
  auto task = t.app.spawn([rx = std::move(rx), &t]() mutable {
    return app::lib::handle_reopen_requests(std::move(rx), {}, t.app);
  });
  t.dispatcher->run_until_parked();
  EXPECT_EQ(capture.count("Reopen requested"), 3u);
  EXPECT_EQ(t.platform->activate_count, 3);
  EXPECT_EQ(capture.count("The main window could not be activated"), 3u);
  EXPECT_TRUE(capture
                  .find("The main window could not be activated",
                        {{"operation", "main_window_activate"}, {"error", "window not found"}})
                  .has_value());
  EXPECT_TRUE(
      capture
          .find("Reopen requested", {{"operation", "main_window_reopen"}, {"outcome", "requested"}})
          .has_value());
  EXPECT_FALSE(task.ready());
  // The loop ends when the channel closes.
  { auto closing = std::move(tx); }
  t.dispatcher->run_until_parked();
  EXPECT_TRUE(task.ready());
}

}  // namespace
}  // namespace glimmary
