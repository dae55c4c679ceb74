#include "settings/store.hpp"

#include "settings/state.hpp"

#include "gm-log/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace glimmary::settings::store {

SettingsStore::SettingsStore(AppSettings settings, std::filesystem::path settings_path,
                             std::optional<std::string> load_error,
                             velm::Sender<SettingsSaveRequest> requests, SaveWorkerParts parts)
    : settings_(std::move(settings)),
      settings_path_(std::move(settings_path)),
      load_error_(std::move(load_error)),
      save_requests_(std::move(requests)),
      save_worker_parts_(std::move(parts)) {}

velm::Entity<SettingsStore> SettingsStore::load(const std::filesystem::path& settings_path,
                                                velm::App& app) {
  return app.create<SettingsStore>([&](velm::Context<SettingsStore>& cx) {
    auto [request_sender, request_receiver] = velm::unbounded<SettingsSaveRequest>();
    auto [result_sender, result_receiver] = velm::unbounded<SettingsSaveResult>();
    LoadedSettings loaded = load_settings_file(settings_path);
    SaveWorkerParts parts{std::move(request_receiver), std::move(result_sender),
                          std::move(result_receiver), settings_path, loaded.damaged_file};
    // A change made just before quitting must still reach the disk.
    cx.app().on_quit(
        [store = cx.weak_entity()](velm::App& app) { return flush_before_quit(store, app); });
    return SettingsStore(loaded.settings.normalize(), settings_path, std::move(loaded.load_error),
                         std::move(request_sender), std::move(parts));
  });
}

bool SettingsStore::finish_command(velm::Context<SettingsStore>& cx,
                                   const SettingsCommandOutcome& outcome) {
  switch (outcome.kind()) {
    case SettingsCommandOutcome::Kind::Unchanged:
      return false;
    case SettingsCommandOutcome::Kind::Saved:
      gm_log::info(
          kLogTarget, "Settings command applied",
          {{"operation", "settings_apply"}, {"result", "saved"}, {"user_event", outcome.text()}});
      cx.notify();
      return true;
    case SettingsCommandOutcome::Kind::Failed:
      gm_log::error(kLogTarget, "Settings command failed",
                    {{"operation", "settings_apply"},
                     {"error", outcome.text()},
                     {"user_event", fmt::format("Failed to save settings: {}", outcome.text())}});
      cx.notify();
      return false;
  }
  return false;
}

SettingsCommandOutcome SettingsStore::reconcile_dictionary_selection(
    const std::vector<std::string>& installed_pack_ids) {
  const std::vector<std::string>& selected = settings_.selected_dictionary_ids;
  if (selected.empty()) return SettingsCommandOutcome::unchanged();
  const auto installed = [&](const std::string& id) {
    return std::find(installed_pack_ids.begin(), installed_pack_ids.end(), id) !=
           installed_pack_ids.end();
  };
  std::vector<std::string> missing;
  for (const std::string& id : selected) {
    if (!installed(id)) missing.push_back(id);
  }
  if (missing.empty()) return SettingsCommandOutcome::unchanged();

  AppSettings changed = settings_;
  std::erase_if(changed.selected_dictionary_ids,
                [&](const std::string& id) { return !installed(id); });
  return state::save_changed(
      *this, std::move(changed),
      fmt::format("Removed unavailable offline dictionaries from lookup: {}.",
                  fmt::join(missing, ", ")));
}

void SettingsStore::set_last_save_error(std::string text, velm::Context<SettingsStore>& cx) {
  if (last_save_error_ == text) return;
  last_save_error_ = std::move(text);
  cx.notify();
}

void SettingsStore::apply_save_result(SettingsSaveResult result, velm::Context<SettingsStore>& cx) {
  const std::uint64_t generation = result.generation;
  if (pending_generation_ != generation) {
    gm_log::debug(kLogTarget, "Ignored stale settings save result",
                  {{"operation", "settings_save"},
                   {"generation", generation},
                   {"current_generation", pending_generation_ ? gm_log::Value(*pending_generation_)
                                                              : gm_log::Value("none")}});
    return;
  }
  pending_generation_.reset();
  if (result.result) {
    last_save_error_.reset();
    gm_log::debug(kLogTarget, "Settings save confirmed",
                  {{"operation", "settings_save"}, {"generation", generation}});
  } else {
    const std::string& error = result.result.error();
    last_save_error_ = error;
    gm_log::error(kLogTarget, "Settings save failed",
                  {{"operation", "settings_save"},
                   {"generation", generation},
                   {"error", error},
                   {"user_event", fmt::format("Failed to save settings: {}", error)}});
  }
  cx.notify();
}

void SettingsStore::start_save_worker(velm::Context<SettingsStore>& cx, SettingsWriter writer) {
  if (!save_worker_parts_) return;
  SaveWorkerParts parts = std::move(*save_worker_parts_);
  save_worker_parts_.reset();

  gm_log::info(kLogTarget, "Settings save worker starting",
               {{"operation", "settings_save_worker"}, {"path", parts.settings_path.string()}});
  SaveWorkerEnvironment environment{cx.app().clock(), std::move(writer), save_progress_,
                                    parts.set_aside_damaged_file};
  cx.app().dispatcher().blocking(
      [requests = std::move(parts.requests), results = std::move(parts.result_sender),
       path = std::move(parts.settings_path), environment = std::move(environment)]() mutable {
        run_save_worker(std::move(requests), std::move(results), std::move(path),
                        std::move(environment));
      });
  save_results_task_ = cx.spawn([results = std::move(parts.results)](
                                    velm::WeakEntity<SettingsStore> store, velm::App& app) mutable {
    return watch_save_results(std::move(results), std::move(store), app);
  });
}

velm::Future<void> SettingsStore::watch_save_results(velm::Receiver<SettingsSaveResult> results,
                                                     velm::WeakEntity<SettingsStore> store,
                                                     velm::App& app) {
  while (true) {
    std::optional<SettingsSaveResult> result = co_await results.recv();
    if (!result) co_return;
    std::optional<velm::Entity<SettingsStore>> strong = store.upgrade();
    if (!strong) co_return;
    app.update(*strong, [&](SettingsStore& s, velm::Context<SettingsStore>& cx) {
      s.apply_save_result(std::move(*result), cx);
    });
  }
}

velm::Future<void> SettingsStore::flush_before_quit(velm::WeakEntity<SettingsStore> store,
                                                    velm::App& app) {
  std::shared_ptr<SaveProgress> progress;
  std::uint64_t generation = 0;
  if (std::optional<velm::Entity<SettingsStore>> strong = store.upgrade()) {
    app.update(*strong, [&](SettingsStore& s, velm::Context<SettingsStore>& cx) {
      generation = s.last_queued_generation_;
      progress = s.save_progress_;
      // Saves queued before the worker was started are written now.
      if (generation != 0) s.start_save_worker(cx);
    });
  }
  return wait_for_save(std::move(progress), generation, app);
}

velm::Future<void> SettingsStore::wait_for_save(std::shared_ptr<SaveProgress> progress,
                                                std::uint64_t generation, velm::App& app) {
  if (generation == 0 || progress->handled(generation)) co_return;
  velm::Task<void> wait = app.background_spawn(
      [progress, generation] { progress->wait_handled(generation, velm::kQuitTimeout); });
  co_await wait;
}

}  // namespace glimmary::settings::store
