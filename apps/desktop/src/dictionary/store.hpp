#pragma once

// DictionaryStore: the entity that owns the dictionary library on the main thread: the runtime
// last scanned, the one install or removal that may run, and the text of the last failure.
// Commands run inside an update of the entity and always notify; the slow part runs on the
// workers of dictionary/lifecycle, and only one operation runs at a time, so two workers never
// touch the packs folder together. Until the start-up job has handed its runtime over, both
// commands are refused: the runtime does not list the installed packs yet, and the job may be
// installing the starter pack.

#include "dictionary/lifecycle.hpp"
#include "dictionary/runtime/catalog.hpp"
#include "dictionary/runtime/error.hpp"
#include "dictionary/runtime/install.hpp"
#include "dictionary/runtime/scan.hpp"
#include "settings/store.hpp"

#include <velm/app.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::dictionary::store {

inline constexpr std::string_view kLogTarget = "glimmary_desktop::dictionary::store";

// The install worker as the store starts it (replaceable in tests).
using InstallWorker = std::function<void(runtime::DictionaryInstallPlan, std::filesystem::path,
                                         std::optional<std::filesystem::path>,
                                         velm::Sender<lifecycle::DictionaryInstallMessage>)>;

class DictionaryStore {
 public:
  DictionaryStore(runtime::DictionaryRuntime runtime,
                  std::optional<std::filesystem::path> catalog_path,
                  velm::Entity<settings::store::SettingsStore> settings);

  // The runtime of boot: the built-in catalog, no installed packs, every pack not installed.
  static std::expected<runtime::DictionaryRuntime, runtime::DictionaryCatalogError> initial_runtime(
      const std::filesystem::path& packs_folder);

  // ---- Read access ----
  const runtime::DictionaryRuntime& runtime() const { return runtime_; }
  const std::optional<lifecycle::DictionaryInstallProgress>& active_install() const {
    return active_install_;
  }
  const std::optional<std::string>& active_remove() const { return active_remove_; }
  const std::optional<std::string>& last_error() const { return last_error_; }
  const std::optional<std::filesystem::path>& catalog_path() const { return catalog_path_; }
  // The start-up job has ended (with or without a runtime).
  bool startup_settled() const { return startup_settled_; }
  // The ids of the installed packs, in the runtime's order.
  std::vector<std::string> installed_packs() const;

  // The refusal of a pack whose digests the catalog does not publish ({} is its title).
  static constexpr std::string_view kNotAvailableText =
      "{} is not available for download yet: its catalog entry publishes no checksum to verify "
      "it against.";

  // ---- Commands (inside an update of the entity) ----
  void install(std::string_view pack_id, velm::Context<DictionaryStore>& cx);
  void remove(std::string_view pack_id, velm::Context<DictionaryStore>& cx);

  // ---- The start-up hand-over ----
  // Replaces the runtime with the job's, reconciles the selection and notifies.
  void apply_startup_runtime(runtime::DictionaryRuntime runtime,
                             velm::Context<DictionaryStore>& cx);
  // The job failed or vanished: the runtime stays as it is and the commands are admitted.
  void end_startup_without_runtime(velm::Context<DictionaryStore>& cx);

  // Drops from the saved selection the ids whose pack files are gone. Does not notify.
  void sync_settings_selection(velm::Context<DictionaryStore>& cx);

  // ---- Outcomes, applied by the lifecycle tasks ----
  void apply_install_progress(lifecycle::DictionaryInstallProgress progress,
                              velm::Context<DictionaryStore>& cx);
  void finish_install(
      const std::string& title,
      std::expected<runtime::DictionaryRuntime, lifecycle::DictionaryInstallFailure> result,
      velm::Context<DictionaryStore>& cx);
  void on_install_worker_disconnected(velm::Context<DictionaryStore>& cx);
  void finish_remove(const std::string& title, lifecycle::RemoveResult result,
                     velm::Context<DictionaryStore>& cx);

  void set_install_worker(InstallWorker worker) { install_worker_ = std::move(worker); }

 private:
  // Logs a refusal and answers false when the store is not free for `operation`.
  bool check_idle(std::string_view operation, std::string_view pack_id,
                  std::string_view busy_remove_text);

  runtime::DictionaryRuntime runtime_;
  std::optional<lifecycle::DictionaryInstallProgress> active_install_;
  std::optional<std::string> active_remove_;
  std::optional<std::string> last_error_;
  std::optional<std::filesystem::path> catalog_path_;
  velm::Task<void> install_task_;
  velm::Task<void> remove_task_;
  velm::Entity<settings::store::SettingsStore> settings_;
  bool startup_settled_ = false;
  InstallWorker install_worker_;
};

}  // namespace glimmary::dictionary::store
