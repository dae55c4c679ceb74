#include "dictionary/runtime/startup.hpp"

#include "util/files.hpp"

#include "gm-dictionary/language.hpp"
#include "gm-log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace glimmary::dictionary::runtime {
namespace {

using E = DictionaryCatalogError;
using Message = DictionaryPreparationMessage;

__extension__ typedef unsigned __int128 Wide;

// The outcome and final runtime of steps that may fail anywhere.
struct Prepared {
  StarterDictionaryOutcome outcome;
  DictionaryRuntime runtime;
};

std::expected<Prepared, E> prepare(const StartupDictionaryJob& job) {
  auto scanned = DictionaryRuntime::rescan(job.packs_folder, job.catalog_path);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  // Any installed pack will do, the starter or not: the user chose what to keep.
  if (!scanned->installed.empty()) {
    std::uint64_t count = scanned->installed.size();
    return Prepared{{StarterDictionaryOutcome::ExistingPacks{count}}, std::move(*scanned)};
  }

  // Private like every folder the install pipeline makes.
  if (auto error = util::files::create_private_dirs(job.packs_folder)) {
    return std::unexpected(E::CreateDir{job.packs_folder, error.message()});
  }
  auto catalog = load_catalog(job.catalog_path);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  auto starter = std::find_if(catalog->begin(), catalog->end(), [](const DictionaryCatalogPack& p) {
    return p.id == kStarterPackId;
  });
  if (starter == catalog->end()) {
    return std::unexpected(E::CatalogPackMissing{std::string(kStarterPackId)});
  }
  auto plan = install_plan(*starter, job.catalog_path);
  if (!plan) return std::unexpected(std::move(plan.error()));

  const auto report = [&](DictionaryInstallPhase phase, std::uint64_t done) {
    const std::uint64_t total = plan->compressed_size_bytes;
    const std::uint64_t clamped = std::min(done, total);
    (void)job.sender.send(Message{Message::Progress{
        {plan->id, plan->title, 1, 1, clamped, total, phase, percent_of(clamped, total)}}});
  };
  auto installed = install_pack(*plan, job.packs_folder, report);
  if (!installed) return std::unexpected(std::move(installed.error()));

  auto rescanned = DictionaryRuntime::rescan(job.packs_folder, job.catalog_path);
  if (!rescanned) return std::unexpected(std::move(rescanned.error()));
  return Prepared{{StarterDictionaryOutcome::StarterInstalled{plan->id}}, std::move(*rescanned)};
}

}  // namespace

std::string DictionaryPreparationProgress::percent_label(std::uint8_t percent,
                                                         std::uint64_t bytes_done,
                                                         std::uint64_t bytes_total) {
  if (bytes_total == 0) return "Starting";
  if (percent > 0 || bytes_done == 0) return fmt::format("{}%", percent);
  return "<1%";
}

std::uint8_t percent_of(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 100;
  const Wide clamped = std::min(done, total);
  return static_cast<std::uint8_t>(clamped * 100 / total);
}

std::string StarterDictionaryOutcome::detail() const {
  if (const auto* existing = std::get_if<ExistingPacks>(&value)) {
    return fmt::format("Opened {} installed dictionary packs.", existing->count);
  }
  return fmt::format("Opened installed starter dictionary pack: {}.",
                     std::get<StarterInstalled>(value).pack_id);
}

void prepare_startup_dictionary(StartupDictionaryJob job) {
  const std::string checking =
      fmt::format("Checking installed dictionary packs for {} -> {}.",
                  gm_dictionary::SupportedLanguage::display_name(job.source_language),
                  gm_dictionary::SupportedLanguage::display_name(job.target_language));
  gm_log::info(kStartupLogTarget, "Startup dictionary preparation started",
               {{"operation", "startup_dictionary_prepare"},
                {"detail", checking},
                {"packs_dir", job.packs_folder.string()}});
  // A receiver that is gone only means nobody listens any more; the job still runs to its end.
  (void)job.sender.send(Message{Message::Status{checking}});

  auto prepared = prepare(job);
  if (!prepared) {
    std::string error = prepared.error().display();
    gm_log::error(kStartupLogTarget, "Startup dictionary preparation failed",
                  {{"operation", "startup_dictionary_prepare"}, {"error", error}});
    (void)job.sender.send(Message{Message::Failed{std::move(error)}});
    return;
  }
  std::string detail = prepared->outcome.detail();
  gm_log::info(kStartupLogTarget, "Startup dictionary preparation finished",
               {{"operation", "startup_dictionary_prepare"},
                {"detail", detail},
                {"installed_count", std::uint64_t{prepared->runtime.installed.size()}}});
  (void)job.sender.send(Message{Message::Status{std::move(detail)}});
  (void)job.sender.send(
      Message{Message::Finished{std::move(prepared->outcome), std::move(prepared->runtime)}});
}

}  // namespace glimmary::dictionary::runtime
