#pragma once

// The start-up lifecycle: takes Startup from its first stage to Ready or InitFailed. It records
// the permission statuses, has the starter dictionary prepared by a background job, shows the
// job's status and progress in Startup, hands the rescanned library to the DictionaryStore, and
// then starts the text-recognition preparation for the source language. It runs at most once per
// Startup; later changes of the source language start new recognition attempts through the
// observation of the SettingsStore installed here.

#include "startup/store.hpp"

#include <velm/app.hpp>
#include <velm/task.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace glimmary::startup::lifecycle {

// What the dictionary job needs, read from the stores on the main thread.
struct StartupInputs {
  std::filesystem::path packs_dir;
  std::optional<std::filesystem::path> dictionary_dev_index;
  std::string source_language;
  std::string target_language;
};

// The start step of Startup: observes the SettingsStore and spawns the lifecycle task. Does
// nothing while Startup is InitFailed or already keeps a lifecycle task.
void start(store::Startup& startup, velm::Context<store::Startup>& cx);

// The lifecycle task; holds Startup weakly and ends silently once it is gone.
velm::Future<void> run_startup(velm::WeakEntity<store::Startup> startup, bool mock_permissions,
                               velm::App& app);

// The task's updates of Startup.
void enter_preparing_assets(store::Startup& startup, bool mock_permissions,
                            velm::Context<store::Startup>& cx);
StartupInputs read_startup_inputs(const store::Startup& startup, velm::App& app);
void begin_recognition_after_dictionary(store::Startup& startup, velm::Context<store::Startup>& cx);

// On every notification of the SettingsStore: a new attempt when the source language differs
// from the current attempt's; nothing before the first attempt.
void begin_recognition_from_settings(store::Startup& startup, velm::Context<store::Startup>& cx);

}  // namespace glimmary::startup::lifecycle
