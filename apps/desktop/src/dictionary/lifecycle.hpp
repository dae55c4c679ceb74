#pragma once

// The work behind the DictionaryStore's commands: the install worker and its progress relay, the
// remove worker, the main-thread tasks that apply their outcomes to the store, and the texts of a
// running install. Workers run on velm's blocking pool and never see the store; tasks run on the
// main thread and hold the store weakly.

#include "dictionary/runtime/install.hpp"
#include "dictionary/runtime/scan.hpp"
#include "dictionary/runtime/startup.hpp"

#include <velm/app.hpp>
#include <velm/channel.hpp>
#include <velm/task.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace glimmary::dictionary::store {
class DictionaryStore;
}

namespace glimmary::dictionary::lifecycle {

inline constexpr std::string_view kLogTarget = "glimmary_desktop::dictionary::lifecycle";

// One progress report of a running install; also the store's record of the install.
struct DictionaryInstallProgress {
  std::string pack_id;
  std::string title;
  std::uint64_t bytes_downloaded = 0;  // the total in every phase after Downloading
  std::uint64_t bytes_total = 0;       // the plan's compressed size
  runtime::DictionaryInstallPhase phase = runtime::DictionaryInstallPhase::Downloading;
  std::uint8_t percent = 0;
  friend bool operator==(const DictionaryInstallProgress&,
                         const DictionaryInstallProgress&) = default;
};

// Why an install did not end with a new runtime. `pack_installed`: the pack and its hash file are
// in place, only the rebuild of the library failed.
struct DictionaryInstallFailure {
  std::string error;
  bool pack_installed = false;
  friend bool operator==(const DictionaryInstallFailure&,
                         const DictionaryInstallFailure&) = default;
};

struct DictionaryInstallMessage {
  struct Progress {
    DictionaryInstallProgress progress;
  };
  struct Finished {
    std::string title;
    std::expected<runtime::DictionaryRuntime, DictionaryInstallFailure> result;
  };
  std::variant<Progress, Finished> value;
};

// The relay's state for one install worker run.
struct ProgressRelay {
  velm::Sender<DictionaryInstallMessage> sender;
  std::uint64_t progress_events = 0;
  std::uint8_t last_logged_phase = 255;  // none yet
};

using RemoveResult = std::expected<runtime::DictionaryRuntime, std::string>;

// Blocking. Runs the install pipeline, relays its progress, rebuilds the runtime and sends exactly
// one Finished. `options` reaches the HTTPS client (tests pass their loopback authority).
void run_install_worker(runtime::DictionaryInstallPlan plan, std::filesystem::path packs_folder,
                        std::optional<std::filesystem::path> catalog_path,
                        velm::Sender<DictionaryInstallMessage> sender,
                        runtime::DownloadOptions options = {});

// The pipeline's progress sink: builds and sends one Progress; logs on a phase change and when
// the bytes reach the total.
void send_install_progress(const runtime::DictionaryInstallPlan& plan,
                           runtime::DictionaryInstallPhase phase, std::uint64_t bytes_done,
                           ProgressRelay& relay);

// Blocking. Deletes the pack's file, temporaries and hash file, then rescans.
RemoveResult run_remove_worker(std::string pack_id, std::string title,
                               std::filesystem::path packs_folder,
                               std::optional<std::filesystem::path> catalog_path);

// "Downloading 12% (1.5 MiB / 12.0 MiB)" while downloading; the phase's label afterwards.
std::string phase_label(const DictionaryInstallProgress& progress);
// "waiting for size" without a total; else "{done} / {total}" in size texts.
std::string progress_text(std::uint64_t done, std::uint64_t total);
// "512 bytes", "1.5 KiB", "113.5 MiB".
std::string size_text(std::uint64_t bytes);

// Main-thread tasks of the store.
velm::Future<void> run_install_task(velm::WeakEntity<store::DictionaryStore> store,
                                    velm::Receiver<DictionaryInstallMessage> messages,
                                    velm::App& app);
velm::Future<void> run_remove_task(velm::WeakEntity<store::DictionaryStore> store,
                                   std::string title, std::string pack_id,
                                   std::filesystem::path packs_folder,
                                   std::optional<std::filesystem::path> catalog_path,
                                   velm::App& app);

// Passes the start-up job's outcome on to the store: the final runtime on Finished; on Failed or
// a closed channel the store stops waiting and keeps its runtime. Status and Progress are for the
// start-up state's display and are not used here.
velm::Future<void> hand_over_startup_dictionary(
    velm::Receiver<runtime::DictionaryPreparationMessage> messages,
    velm::WeakEntity<store::DictionaryStore> store, velm::App& app);

}  // namespace glimmary::dictionary::lifecycle
