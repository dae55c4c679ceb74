#include "dictionary/lifecycle.hpp"

#include "dictionary/runtime/catalog.hpp"
#include "dictionary/runtime/folder_lock.hpp"
#include "dictionary/store.hpp"

#include "gm-log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace glimmary::dictionary::lifecycle {
namespace {

namespace fs = std::filesystem;
using runtime::DictionaryCatalogError;
using runtime::DictionaryRuntime;
using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // A steady clock's millisecond count of one run fits; a reading that went back counts as 0.
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// The runtime after an install: the catalog, the folder scanned against it and the library.
std::expected<DictionaryRuntime, DictionaryCatalogError> rebuild(
    const fs::path& packs_folder, const std::optional<fs::path>& catalog_path) {
  return DictionaryRuntime::rescan(packs_folder, catalog_path);
}

}  // namespace

void send_install_progress(const runtime::DictionaryInstallPlan& plan,
                           runtime::DictionaryInstallPhase phase, std::uint64_t bytes_done,
                           ProgressRelay& relay) {
  DictionaryInstallProgress record;
  record.pack_id = plan.id;
  record.title = plan.title;
  record.bytes_total = plan.compressed_size_bytes;
  record.bytes_downloaded = std::min(bytes_done, record.bytes_total);
  record.phase = phase;
  record.percent = runtime::percent_of(record.bytes_downloaded, record.bytes_total);
  ++relay.progress_events;
  const auto phase_byte = static_cast<std::uint8_t>(phase);
  if (bytes_done >= record.bytes_total || phase_byte != relay.last_logged_phase) {
    gm_log::debug(kLogTarget, "Dictionary install progress",
                  {{"operation", "dictionary_install"},
                   {"pack_id", record.pack_id},
                   {"title", record.title},
                   {"phase", runtime::phase_label(phase)},
                   {"percent", record.percent},
                   {"bytes_downloaded", record.bytes_downloaded},
                   {"bytes_total", record.bytes_total}});
    relay.last_logged_phase = phase_byte;
  }
  (void)relay.sender.send(DictionaryInstallMessage{DictionaryInstallMessage::Progress{record}});
}

void run_install_worker(runtime::DictionaryInstallPlan plan, fs::path packs_folder,
                        std::optional<fs::path> catalog_path,
                        velm::Sender<DictionaryInstallMessage> sender,
                        runtime::DownloadOptions options) {
  const auto start = Clock::now();
  gm_log::info(kLogTarget, "Dictionary install worker started",
               {{"operation", "dictionary_install"},
                {"pack_id", plan.id},
                {"title", plan.title},
                {"source_language", plan.source_language},
                {"target_language", plan.target_language},
                {"packs_dir", packs_folder.string()}});

  ProgressRelay relay{sender};
  std::expected<DictionaryRuntime, DictionaryInstallFailure> result;
  auto installed = runtime::install_pack(
      plan, packs_folder,
      [&](runtime::DictionaryInstallPhase phase, std::uint64_t done) {
        send_install_progress(plan, phase, done, relay);
      },
      options);
  if (!installed) {
    result = std::unexpected(DictionaryInstallFailure{installed.error().display(), false});
  } else if (auto rebuilt = rebuild(packs_folder, catalog_path)) {
    result = std::move(*rebuilt);
  } else {
    // The pack is in place; only the library could not be refreshed.
    result = std::unexpected(DictionaryInstallFailure{rebuilt.error().display(), true});
  }

  if (result) {
    gm_log::info(kLogTarget, "Dictionary install worker finished",
                 {{"operation", "dictionary_install"},
                  {"pack_id", plan.id},
                  {"title", plan.title},
                  {"elapsed_ms", elapsed_ms(start)},
                  {"progress_events", relay.progress_events},
                  {"installed_count", std::uint64_t{result->installed.size()}},
                  {"library_count", std::uint64_t{result->library.size()}}});
  } else if (result.error().pack_installed) {
    gm_log::error(kLogTarget, "Dictionary install worker could not refresh the library",
                  {{"operation", "dictionary_install"},
                   {"pack_id", plan.id},
                   {"title", plan.title},
                   {"elapsed_ms", elapsed_ms(start)},
                   {"progress_events", relay.progress_events},
                   {"error", result.error().error}});
  } else {
    gm_log::error(kLogTarget, "Dictionary install worker failed",
                  {{"operation", "dictionary_install"},
                   {"pack_id", plan.id},
                   {"title", plan.title},
                   {"elapsed_ms", elapsed_ms(start)},
                   {"progress_events", relay.progress_events},
                   {"error", result.error().error}});
  }
  (void)sender.send(
      DictionaryInstallMessage{DictionaryInstallMessage::Finished{plan.title, std::move(result)}});
}

RemoveResult run_remove_worker(std::string pack_id, std::string title, fs::path packs_folder,
                               std::optional<fs::path> catalog_path) {
  const auto start = Clock::now();
  gm_log::info(kLogTarget, "Dictionary remove worker started",
               {{"operation", "dictionary_remove"},
                {"pack_id", pack_id},
                {"title", title},
                {"packs_dir", packs_folder.string()}});

  auto remove = [&]() -> std::expected<DictionaryRuntime, DictionaryCatalogError> {
    if (!runtime::is_valid_pack_id(pack_id)) {
      return std::unexpected(DictionaryCatalogError::InvalidCatalogPack{pack_id, "id"});
    }
    // No install or scan may see the pack half removed.
    runtime::PacksFolderLock lock(packs_folder);
    const fs::path pack = runtime::pack_path(packs_folder, pack_id);
    const fs::path sidecar = runtime::hash_sidecar_path(pack);
    for (const fs::path& file :
         {pack, runtime::temp_pack_path(pack), runtime::temp_download_path(pack), sidecar,
          runtime::temp_pack_path(sidecar)}) {
      auto removed = runtime::remove_file_if_present(file);
      if (!removed) return std::unexpected(std::move(removed.error()));
    }
    return DictionaryRuntime::rescan(packs_folder, catalog_path);
  }();

  if (!remove) {
    std::string error = remove.error().display();
    gm_log::error(kLogTarget, "Dictionary remove worker failed",
                  {{"operation", "dictionary_remove"},
                   {"pack_id", pack_id},
                   {"title", title},
                   {"elapsed_ms", elapsed_ms(start)},
                   {"error", error}});
    return std::unexpected(std::move(error));
  }
  gm_log::info(kLogTarget, "Dictionary remove worker finished",
               {{"operation", "dictionary_remove"},
                {"pack_id", pack_id},
                {"title", title},
                {"elapsed_ms", elapsed_ms(start)},
                {"installed_count", std::uint64_t{remove->installed.size()}},
                {"library_count", std::uint64_t{remove->library.size()}}});
  return std::move(*remove);
}

std::string size_text(std::uint64_t bytes) {
  const double n = static_cast<double>(bytes);
  if (n < 1024.0) return fmt::format("{} bytes", bytes);
  if (n < 1048576.0) return fmt::format("{:.1f} KiB", n / 1024.0);
  return fmt::format("{:.1f} MiB", n / 1048576.0);
}

std::string progress_text(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return "waiting for size";
  return fmt::format("{} / {}", size_text(done), size_text(total));
}

std::string phase_label(const DictionaryInstallProgress& progress) {
  if (progress.phase != runtime::DictionaryInstallPhase::Downloading) {
    return std::string(runtime::phase_label(progress.phase));
  }
  return fmt::format("Downloading {} ({})",
                     runtime::DictionaryPreparationProgress::percent_label(
                         progress.percent, progress.bytes_downloaded, progress.bytes_total),
                     progress_text(progress.bytes_downloaded, progress.bytes_total));
}

velm::Future<void> run_install_task(velm::WeakEntity<store::DictionaryStore> store,
                                    velm::Receiver<DictionaryInstallMessage> messages,
                                    velm::App& app) {
  for (;;) {
    auto message = co_await messages.recv();
    if (!message) break;
    auto strong = store.upgrade();
    if (!strong) co_return;
    if (auto* progress = std::get_if<DictionaryInstallMessage::Progress>(&message->value)) {
      app.update(*strong,
                 [&](store::DictionaryStore& s, velm::Context<store::DictionaryStore>& cx) {
                   s.apply_install_progress(std::move(progress->progress), cx);
                 });
      continue;
    }
    auto& finished = std::get<DictionaryInstallMessage::Finished>(message->value);
    // finish_install drops this task's handle; nothing here runs after it.
    app.update(*strong, [&](store::DictionaryStore& s, velm::Context<store::DictionaryStore>& cx) {
      s.finish_install(finished.title, std::move(finished.result), cx);
    });
    co_return;
  }
  if (auto strong = store.upgrade()) {
    app.update(*strong, [](store::DictionaryStore& s, velm::Context<store::DictionaryStore>& cx) {
      s.on_install_worker_disconnected(cx);
    });
  }
}

velm::Future<void> run_remove_task(velm::WeakEntity<store::DictionaryStore> store,
                                   std::string title, std::string pack_id, fs::path packs_folder,
                                   std::optional<fs::path> catalog_path, velm::App& app) {
  auto job = app.blocking_spawn([pack_id, title, packs_folder, catalog_path]() mutable {
    return run_remove_worker(std::move(pack_id), std::move(title), std::move(packs_folder),
                             std::move(catalog_path));
  });
  RemoveResult result = co_await job;
  auto strong = store.upgrade();
  if (!strong) co_return;
  app.update(*strong, [&](store::DictionaryStore& s, velm::Context<store::DictionaryStore>& cx) {
    s.finish_remove(title, std::move(result), cx);
  });
}

velm::Future<void> hand_over_startup_dictionary(
    velm::Receiver<runtime::DictionaryPreparationMessage> messages,
    velm::WeakEntity<store::DictionaryStore> store, velm::App& app) {
  using Message = runtime::DictionaryPreparationMessage;
  std::optional<DictionaryRuntime> runtime;
  for (;;) {
    auto message = co_await messages.recv();
    if (!message) break;
    if (auto* finished = std::get_if<Message::Finished>(&message->value)) {
      runtime = std::move(finished->runtime);
      break;
    }
    if (std::holds_alternative<Message::Failed>(message->value)) break;
  }
  auto strong = store.upgrade();
  if (!strong) co_return;
  app.update(*strong, [&](store::DictionaryStore& s, velm::Context<store::DictionaryStore>& cx) {
    if (runtime) {
      s.apply_startup_runtime(std::move(*runtime), cx);
    } else {
      s.end_startup_without_runtime(cx);
    }
  });
}

}  // namespace glimmary::dictionary::lifecycle
