#pragma once

// Store creation at boot: turns the launch options into the application's stores, one entity
// after another in a fixed order, and decides whether start-up can proceed. Nothing here starts a
// store's background work (app::lib::start_store_services does, once the main window is open).

#include "account/store.hpp"
#include "dictionary/store.hpp"
#include "feedback/store.hpp"
#include "history/store_service.hpp"
#include "lookup/flow.hpp"
#include "lookup/flow_task.hpp"
#include "lookup/hotkey_platform.hpp"
#include "process/launch_options.hpp"
#include "server/store.hpp"
#include "settings/launch_at_login.hpp"
#include "settings/store.hpp"
#include "startup/store.hpp"
#include "update/store.hpp"

#include <velm/app.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace glimmary::process::boot {

inline constexpr std::string_view kTarget = "glimmary_desktop::boot";

// The handles of the stores boot created and the values their start needs. Copying it takes one
// more count on every handle.
//
// Boot creates, in this order: SettingsStore, LaunchAtLoginStore, ServerStore, DictionaryStore,
// HistoryService, AccountStore, (themes and the start-up error), FeedbackStore, the
// RecognitionOwner, Startup, UpdateStore and last LookupFlow. Only the stores that exist in the
// program are here; each of the others adds its handle to this record, and its creation to
// boot(), together with the store itself.
struct BootStores {
  std::filesystem::path data_dir;
  std::filesystem::path dictionary_dir;
  process::launch_options::CredentialStoreChoice credential_store;
  std::optional<std::filesystem::path> dictionary_catalog_path;  // the development catalog
  velm::Entity<settings::store::SettingsStore> settings;
  velm::Entity<settings::launch_at_login::LaunchAtLoginStore> launch_at_login;
  velm::Entity<server::store::ServerStore> server;
  velm::Entity<dictionary::store::DictionaryStore> dictionaries;
  velm::Entity<history::store::HistoryService> history;
  velm::Entity<account::store::AccountStore> account;
  // Holds the RecognitionOwner that the lookup flow shares with it.
  velm::Entity<startup::store::Startup> startup;
  // Why start-up cannot proceed, when it cannot; Startup begins in InitFailed with this text.
  std::optional<std::string> startup_error;
  velm::Entity<update::UpdateStore> updates;
  velm::Entity<feedback::store::FeedbackStore> feedback;
  velm::Entity<lookup::flow::LookupFlow> lookup_flow;
  // The desktop under the pointer: the hotkey grab, the trigger snapshot, the foreground process.
  std::shared_ptr<lookup::hotkey_platform::HotkeyService> desktop;
};

// What boot takes from the layers above the stores, which alone see X11 and Qt (app::lib makes
// the program's own).
struct Desktop {
  // The hotkey grab, the trigger snapshot and the foreground process.
  std::shared_ptr<lookup::hotkey_platform::HotkeyService> hotkeys;
  // The capture of the trigger display for each lookup task.
  lookup::flow::CaptureTriggerDisplay capture;
  // Applies the themes the settings name; the error's display text when they cannot be.
  std::function<std::expected<void, std::string>(const settings::AppSettings&)> apply_themes;
};

// "Settings could not be loaded: {}" when the settings did not load; "Theme could not be
// applied: {}" when their themes cannot be; none otherwise.
std::optional<std::string> startup_error(const settings::store::SettingsStore& settings,
                                         const Desktop& desktop);

// The fatal messages of boot, each followed by the error's details.
std::string catalog_fatal_text(const dictionary::runtime::DictionaryCatalogError& error);
std::string runtime_fatal_text(const server::error::ServerClientError& error);

// Runs once, on the main thread, before any window exists. Never fails: a failure the user can
// repair becomes the start-up error; one the program cannot work around stops the process.
BootStores boot(const process::launch_options::LaunchOptions& options, Desktop desktop,
                velm::App& app);

}  // namespace glimmary::process::boot
