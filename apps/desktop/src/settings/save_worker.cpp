#include "settings/save_worker.hpp"

#include "gm-log/log.hpp"

#include <limits>

namespace glimmary::settings::store {

void SaveProgress::record_handled(std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    if (generation > handled_) handled_ = generation;
  }
  changed_.notify_all();
}

void SaveProgress::record_stopped() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool SaveProgress::handled(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  return handled_ >= generation;
}

bool SaveProgress::wait_handled(std::uint64_t generation, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return handled_ >= generation || stopped_; });
  return handled_ >= generation;
}

namespace {

std::uint64_t elapsed_ms(velm::Instant start, velm::Instant end) {
  if (end <= start) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

void run_save_worker(velm::Receiver<SettingsSaveRequest> requests,
                     velm::Sender<SettingsSaveResult> results, std::filesystem::path settings_path,
                     SaveWorkerEnvironment environment) {
  const std::string path = settings_path.string();
  bool set_aside = environment.set_aside_damaged_file;
  while (auto first = requests.recv_blocking()) {
    const velm::Instant start = environment.clock.now();
    SettingsSaveRequest held = std::move(*first);
    // Only the newest settings matter: everything already waiting costs one write.
    std::uint64_t coalesced = 0;
    while (auto next = requests.try_recv()) {
      held = std::move(*next);
      ++coalesced;
    }

    std::expected<void, SettingsError> written;
    if (set_aside) {
      if (auto kept = set_aside_damaged_file(settings_path)) {
        set_aside = false;
      } else {
        written = std::unexpected(kept.error());
      }
    }
    if (written) written = environment.writer(settings_path, held.settings);

    const std::uint64_t elapsed = elapsed_ms(start, environment.clock.now());
    SettingsSaveResult result{held.generation, {}};
    if (written) {
      gm_log::debug(kLogTarget, "Settings write finished",
                    {{"operation", "settings_save_worker"},
                     {"path", path},
                     {"generation", held.generation},
                     {"elapsed_ms", elapsed},
                     {"coalesced_requests", coalesced}});
    } else {
      const std::string error = written.error().display();
      gm_log::error(kLogTarget, "Settings write failed",
                    {{"operation", "settings_save_worker"},
                     {"path", path},
                     {"generation", held.generation},
                     {"elapsed_ms", elapsed},
                     {"coalesced_requests", coalesced},
                     {"error", error}});
      result.result = std::unexpected(error);
    }
    environment.progress->record_handled(held.generation);
    if (!results.send(std::move(result))) {
      gm_log::warn(kLogTarget, "Settings save result receiver disconnected",
                   {{"operation", "settings_save_worker"}});
      break;
    }
  }
  gm_log::info(kLogTarget, "Settings save worker stopped",
               {{"operation", "settings_save_worker"}, {"path", path}});
  environment.progress->record_stopped();
}

}  // namespace glimmary::settings::store
