#pragma once

// SettingsStore: the entity that owns the user's settings while the program runs.
//
// Nothing outside the store changes the settings in place: views and other stores run a settings
// command through apply_command. A command that changes something queues a normalised copy with
// state::enqueue_save, which gives it the next save generation and makes it the settings in force
// at once; the save worker writes it later, off the UI thread, and the store accepts a result only
// when it belongs to the newest queued save.
//
//   app.update(settings, [&](SettingsStore& s, velm::Context<SettingsStore>& cx) {
//     s.apply_command(cx, [&](SettingsStore& s) { return s.reconcile_dictionary_selection(ids); });
//   });

#include "settings/file.hpp"
#include "settings/record.hpp"
#include "settings/save_worker.hpp"

#include <velm/app.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glimmary::settings {

// What one settings command reports.
class SettingsCommandOutcome {
 public:
  enum class Kind { Unchanged, Saved, Failed };

  static SettingsCommandOutcome unchanged() { return {Kind::Unchanged, {}}; }
  // `text`: the one-sentence account for the user ("Saved dark theme Tokyo Night.").
  static SettingsCommandOutcome saved(std::string text) { return {Kind::Saved, std::move(text)}; }
  static SettingsCommandOutcome failed(std::string error) {
    return {Kind::Failed, std::move(error)};
  }

  Kind kind() const { return kind_; }
  // The user text (Saved) or the error (Failed).
  const std::string& text() const { return text_; }

  friend bool operator==(const SettingsCommandOutcome&, const SettingsCommandOutcome&) = default;

 private:
  SettingsCommandOutcome(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace glimmary::settings

namespace glimmary::settings::store {
class SettingsStore;
}

namespace glimmary::settings::state {
std::expected<void, std::string> enqueue_save(store::SettingsStore& store, AppSettings settings);
}

namespace glimmary::settings::store {

class SettingsStore {
 public:
  // Creates the entity at boot: reads the file (a missing one is created with the defaults),
  // creates the two channels and registers the quit hook that flushes pending saves. Never fails:
  // a failure leaves the defaults in force and load_error() set.
  static velm::Entity<SettingsStore> load(const std::filesystem::path& settings_path,
                                          velm::App& app);

  // ---- Read access ----
  const AppSettings& settings() const { return settings_; }
  const std::filesystem::path& settings_path() const { return settings_path_; }
  // Set by the load, never cleared: start-up stays blocked until the program is started again.
  const std::optional<std::string>& load_error() const { return load_error_; }
  // The text of the last failed save (or theme operation); shown in the "Settings error" row.
  const std::optional<std::string>& last_save_error() const { return last_save_error_; }
  std::optional<std::uint64_t> pending_generation() const { return pending_generation_; }
  std::uint64_t next_generation() const { return next_generation_; }
  bool save_worker_started() const { return !save_worker_parts_.has_value(); }

  // ---- Commands (inside an update of the entity) ----

  // Runs `command(store)`, which returns a SettingsCommandOutcome, then logs and notifies:
  // Unchanged does neither; Saved logs INFO "Settings command applied"; Failed logs ERROR
  // "Settings command failed". Answers whether the command saved.
  template <class F>
  bool apply_command(velm::Context<SettingsStore>& cx, F&& command) {
    return finish_command(cx, std::forward<F>(command)(*this));
  }
  // The logging and notification of apply_command, for an outcome already computed.
  bool finish_command(velm::Context<SettingsStore>& cx, const SettingsCommandOutcome& outcome);

  // Drops from the selection every id that is not installed (exact comparison); never adds one.
  SettingsCommandOutcome reconcile_dictionary_selection(
      const std::vector<std::string>& installed_pack_ids);

  // Replaces the last save error (a theme operation's failure, for example); notifies only when
  // the text differs from the one held, or none was held.
  void set_last_save_error(std::string text, velm::Context<SettingsStore>& cx);

  // Accepts the worker's result when it belongs to the newest queued save; ignores it otherwise.
  void apply_save_result(SettingsSaveResult result, velm::Context<SettingsStore>& cx);

  // Starts the save worker on a thread of its own and the UI-thread task that delivers its
  // results. Only the first call does anything. `writer` is the file writer (replaceable in tests).
  void start_save_worker(velm::Context<SettingsStore>& cx,
                         SettingsWriter writer = write_settings_file);

  // The UI-thread task: hands each result to apply_save_result until the worker has stopped and
  // every result is delivered, or the store is gone.
  static velm::Future<void> watch_save_results(velm::Receiver<SettingsSaveResult> results,
                                               velm::WeakEntity<SettingsStore> store,
                                               velm::App& app);

 private:
  friend std::expected<void, std::string> state::enqueue_save(SettingsStore& store,
                                                              AppSettings settings);
  friend struct SettingsStoreTestAccess;  // tests reach the save state directly

  SettingsStore(AppSettings settings, std::filesystem::path settings_path,
                std::optional<std::string> load_error, velm::Sender<SettingsSaveRequest> requests,
                SaveWorkerParts parts);

  // The quit hook: starts the worker when it has not started yet and waits (bounded) until the
  // newest queued save has been written.
  static velm::Future<void> flush_before_quit(velm::WeakEntity<SettingsStore> store,
                                              velm::App& app);
  static velm::Future<void> wait_for_save(std::shared_ptr<SaveProgress> progress,
                                          std::uint64_t generation, velm::App& app);

  AppSettings settings_;
  std::filesystem::path settings_path_;
  std::optional<std::string> load_error_;
  std::optional<std::uint64_t> pending_generation_;
  std::uint64_t next_generation_ = 1;
  velm::Sender<SettingsSaveRequest> save_requests_;
  std::optional<std::string> last_save_error_;
  std::optional<SaveWorkerParts> save_worker_parts_;
  velm::Task<void> save_results_task_;
  // The newest generation handed to the worker's queue (0: none), and the worker's progress.
  std::uint64_t last_queued_generation_ = 0;
  std::shared_ptr<SaveProgress> save_progress_ = std::make_shared<SaveProgress>();
};

}  // namespace glimmary::settings::store
