#include "dictionary/store.hpp"

#include "gm-log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

namespace glimmary::dictionary::store {
namespace {

namespace fs = std::filesystem;
using runtime::DictionaryCatalogError;
using runtime::DictionaryRuntime;
using Message = lifecycle::DictionaryInstallMessage;

constexpr std::string_view kInstallBusy = "Wait for the active dictionary install to finish.";
constexpr std::string_view kStartupPending =
    "Wait for the installed dictionaries to finish loading.";

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Whether the pack file of a selected id may still be there: present, or not known to be gone.
bool pack_file_may_exist(const fs::path& packs_folder, const std::string& id) {
  if (!runtime::is_valid_pack_id(id)) return false;  // such an id can never be installed
  std::error_code ec;
  const bool present = fs::exists(runtime::pack_path(packs_folder, id), ec);
  return present || ec;
}

}  // namespace

DictionaryStore::DictionaryStore(DictionaryRuntime runtime, std::optional<fs::path> catalog_path,
                                 velm::Entity<settings::store::SettingsStore> settings)
    : runtime_(std::move(runtime)),
      catalog_path_(std::move(catalog_path)),
      settings_(std::move(settings)) {}

std::expected<DictionaryRuntime, DictionaryCatalogError> DictionaryStore::initial_runtime(
    const fs::path& packs_folder) {
  auto catalog = runtime::embedded_catalog();
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  auto library = runtime::build_library(*catalog, {});
  return DictionaryRuntime{packs_folder, std::move(*catalog), {}, std::move(library)};
}

std::vector<std::string> DictionaryStore::installed_packs() const {
  std::vector<std::string> ids;
  ids.reserve(runtime_.installed.size());
  for (const auto& pack : runtime_.installed) ids.push_back(pack.id);
  return ids;
}

bool DictionaryStore::check_idle(std::string_view operation, std::string_view pack_id,
                                 std::string_view busy_remove_text) {
  std::string_view reason;
  std::string_view text;
  if (!startup_settled_) {
    reason = "startup_pending";
    text = kStartupPending;
  } else if (active_install_) {
    reason = "install_in_progress";
    text = kInstallBusy;
  } else if (active_remove_) {
    reason = "remove_in_progress";
    text = busy_remove_text;
  } else {
    return true;
  }
  gm_log::info(
      kLogTarget, "Dictionary operation skipped",
      {{"operation", operation}, {"pack_id", pack_id}, {"reason", reason}, {"user_event", text}});
  return false;
}

void DictionaryStore::install(std::string_view pack_id, velm::Context<DictionaryStore>& cx) {
  if (!check_idle("dictionary_install", pack_id,
                  "Wait for the active dictionary remove to finish.")) {
    cx.notify();
    return;
  }
  bool unpublished = false;
  auto plan = [&]() -> std::expected<runtime::DictionaryInstallPlan, DictionaryCatalogError> {
    if (!runtime::is_valid_pack_id(pack_id)) {
      return std::unexpected(
          DictionaryCatalogError::InvalidCatalogPack{std::string(pack_id), "id"});
    }
    auto found = std::find_if(runtime_.catalog.begin(), runtime_.catalog.end(),
                              [&](const auto& pack) { return pack.id == pack_id; });
    if (found == runtime_.catalog.end()) {
      return std::unexpected(DictionaryCatalogError::CatalogPackMissing{std::string(pack_id)});
    }
    unpublished = !runtime::digests_published(*found);
    return runtime::install_plan(*found, catalog_path_);
  }();
  if (plan && unpublished) {
    // Refused before any download: without a published digest nothing could ever verify it.
    last_error_ = fmt::format(kNotAvailableText, plan->title);
    gm_log::warn(kLogTarget, "Dictionary install refused",
                 {{"operation", "dictionary_install"},
                  {"pack_id", plan->id},
                  {"reason", "digest_not_published"},
                  {"user_event", *last_error_}});
    cx.notify();
    return;
  }
  if (!plan) {
    const std::string error = plan.error().display();
    gm_log::error(kLogTarget, "Dictionary install plan failed",
                  {{"operation", "dictionary_install"},
                   {"pack_id", pack_id},
                   {"error", error},
                   {"user_event", fmt::format("Failed to start dictionary install: {}", error)}});
    cx.notify();
    return;
  }

  gm_log::info(kLogTarget, "Dictionary install requested",
               {{"operation", "dictionary_install"},
                {"pack_id", plan->id},
                {"title", plan->title},
                {"source_language", plan->source_language},
                {"target_language", plan->target_language},
                {"size_bytes", plan->size_bytes},
                {"compressed_size_bytes", plan->compressed_size_bytes},
                {"packs_dir", runtime_.packs_folder.string()},
                {"user_event", fmt::format("Installing dictionary pack {}.", plan->title)}});
  active_install_ =
      lifecycle::DictionaryInstallProgress{plan->id,
                                           plan->title,
                                           0,
                                           plan->compressed_size_bytes,
                                           runtime::DictionaryInstallPhase::Downloading,
                                           0};
  last_error_.reset();

  auto [sender, receiver] = velm::unbounded<Message>();
  InstallWorker worker = install_worker_;
  if (!worker) {
    worker = [](runtime::DictionaryInstallPlan p, fs::path folder, std::optional<fs::path> catalog,
                velm::Sender<Message> tx) {
      lifecycle::run_install_worker(std::move(p), std::move(folder), std::move(catalog),
                                    std::move(tx));
    };
  }
  auto job = cx.app().blocking_spawn(
      [worker = std::move(worker), plan = std::move(*plan), folder = runtime_.packs_folder,
       catalog = catalog_path_, sender = std::move(sender)]() mutable {
        // A worker that throws ends with its sender dropped, which the install task reports as a
        // disconnected worker; the exception must not reach the pool thread.
        const std::string pack_id = plan.id;
        try {
          worker(std::move(plan), std::move(folder), std::move(catalog), std::move(sender));
        } catch (const std::exception& e) {
          gm_log::error(
              lifecycle::kLogTarget, "Dictionary install worker stopped",
              {{"operation", "dictionary_install"}, {"pack_id", pack_id}, {"error", e.what()}});
        } catch (...) {
          gm_log::error(lifecycle::kLogTarget, "Dictionary install worker stopped",
                        {{"operation", "dictionary_install"},
                         {"pack_id", pack_id},
                         {"error", "unknown exception"}});
        }
      },
      "dictionary install");
  job.detach();
  install_task_ = cx.spawn([receiver = std::move(receiver)](velm::WeakEntity<DictionaryStore> self,
                                                            velm::App& app) mutable {
    return lifecycle::run_install_task(std::move(self), std::move(receiver), app);
  });
  cx.notify();
}

void DictionaryStore::remove(std::string_view pack_id, velm::Context<DictionaryStore>& cx) {
  if (!check_idle("dictionary_remove", pack_id, "Dictionary remove is already running.")) {
    cx.notify();
    return;
  }
  std::string title(pack_id);
  auto found = std::find_if(runtime_.installed.begin(), runtime_.installed.end(),
                            [&](const auto& pack) { return pack.id == pack_id; });
  if (found != runtime_.installed.end()) title = found->title;
  gm_log::info(kLogTarget, "Dictionary remove requested",
               {{"operation", "dictionary_remove"},
                {"pack_id", pack_id},
                {"title", title},
                {"packs_dir", runtime_.packs_folder.string()},
                {"user_event", fmt::format("Removing dictionary pack {}.", title)}});
  active_remove_ = std::string(pack_id);
  last_error_.reset();
  remove_task_ = cx.spawn(
      [title, id = std::string(pack_id), folder = runtime_.packs_folder, catalog = catalog_path_](
          velm::WeakEntity<DictionaryStore> self, velm::App& app) mutable {
        return lifecycle::run_remove_task(std::move(self), std::move(title), std::move(id),
                                          std::move(folder), std::move(catalog), app);
      });
  cx.notify();
}

void DictionaryStore::apply_startup_runtime(DictionaryRuntime runtime,
                                            velm::Context<DictionaryStore>& cx) {
  runtime_ = std::move(runtime);
  startup_settled_ = true;
  sync_settings_selection(cx);
  cx.notify();
}

void DictionaryStore::end_startup_without_runtime(velm::Context<DictionaryStore>& cx) {
  startup_settled_ = true;
  cx.notify();
}

void DictionaryStore::sync_settings_selection(velm::Context<DictionaryStore>& cx) {
  // A pack that failed to open this once, or a packs folder that is briefly away, must not cost
  // the user the selection: only ids whose pack files are known to be gone are dropped.
  std::vector<std::string> keep = installed_packs();
  std::error_code ec;
  const bool folder_known = fs::is_directory(runtime_.packs_folder, ec);
  const auto& selected = cx.app().read(settings_).settings().selected_dictionary_ids;
  for (const std::string& id : selected) {
    if (contains(keep, id)) continue;
    if (!folder_known || pack_file_may_exist(runtime_.packs_folder, id)) keep.push_back(id);
  }
  cx.app().update(settings_, [&](settings::store::SettingsStore& settings,
                                 velm::Context<settings::store::SettingsStore>& scx) {
    settings.apply_command(scx, [&](settings::store::SettingsStore& s) {
      return s.reconcile_dictionary_selection(keep);
    });
  });
}

void DictionaryStore::apply_install_progress(lifecycle::DictionaryInstallProgress progress,
                                             velm::Context<DictionaryStore>& cx) {
  gm_log::debug(
      kLogTarget, "Dictionary install progress",
      {{"operation", "dictionary_install_progress"},
       {"user_event", fmt::format("{}: {}.", progress.title, lifecycle::phase_label(progress))}});
  active_install_ = std::move(progress);
  cx.notify();
}

void DictionaryStore::finish_install(
    const std::string& title,
    std::expected<DictionaryRuntime, lifecycle::DictionaryInstallFailure> result,
    velm::Context<DictionaryStore>& cx) {
  auto task = std::move(install_task_);  // dropped on return: this may run inside that task
  active_install_.reset();
  if (result) {
    runtime_ = std::move(*result);
    last_error_.reset();
    gm_log::info(kLogTarget, "Dictionary install finished",
                 {{"operation", "dictionary_install"},
                  {"result", "installed"},
                  {"user_event", fmt::format("Installed dictionary pack {}.", title)}});
    sync_settings_selection(cx);
  } else if (result.error().pack_installed) {
    // The install itself succeeded; the list shown stays the previous one until a rebuild works.
    last_error_ = fmt::format(
        "Installed dictionary pack {}, but the dictionary list could not be refreshed: {}", title,
        result.error().error);
    gm_log::error(kLogTarget, "Dictionary library refresh failed",
                  {{"operation", "dictionary_install"},
                   {"result", "installed_not_refreshed"},
                   {"user_event", *last_error_}});
  } else {
    last_error_ =
        fmt::format("Failed to install dictionary pack {}: {}", title, result.error().error);
    gm_log::error(
        kLogTarget, "Dictionary install failed",
        {{"operation", "dictionary_install"}, {"result", "failed"}, {"user_event", *last_error_}});
  }
  cx.notify();
}

void DictionaryStore::on_install_worker_disconnected(velm::Context<DictionaryStore>& cx) {
  auto task = std::move(install_task_);
  active_install_.reset();
  gm_log::error(kLogTarget, "Dictionary install worker disconnected",
                {{"operation", "dictionary_install"},
                 {"result", "disconnected"},
                 {"user_event", "Dictionary install worker disconnected."}});
  cx.notify();
}

void DictionaryStore::finish_remove(const std::string& title, lifecycle::RemoveResult result,
                                    velm::Context<DictionaryStore>& cx) {
  auto task = std::move(remove_task_);
  active_remove_.reset();
  if (result) {
    runtime_ = std::move(*result);
    last_error_.reset();
    sync_settings_selection(cx);
  } else {
    last_error_ = fmt::format("Failed to remove dictionary pack {}: {}", title, result.error());
    gm_log::error(
        kLogTarget, "Dictionary remove failed",
        {{"operation", "dictionary_remove"}, {"result", "failed"}, {"user_event", *last_error_}});
  }
  cx.notify();
}

}  // namespace glimmary::dictionary::store
