#pragma once

// The settings save worker: one long job that takes save requests off the queue, writes only the
// newest one it has, and reports one result per write. It is the only writer of the settings file
// after boot, so writes never overlap.

#include "settings/file.hpp"
#include "settings/record.hpp"

#include <velm/channel.hpp>
#include <velm/dispatcher.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace glimmary::settings::store {

struct SettingsSaveRequest {
  AppSettings settings;  // normalised; the message's own copy
  std::uint64_t generation = 0;
};

struct SettingsSaveResult {
  std::uint64_t generation = 0;
  std::expected<void, std::string> result;  // the error is the SettingsError text
};

using SettingsWriter = std::function<std::expected<void, SettingsError>(
    const std::filesystem::path&, const AppSettings&)>;

// How far the worker has got, for the store's quit hook: the newest generation it has written
// (or failed to write), and whether it has stopped.
class SaveProgress {
 public:
  void record_handled(std::uint64_t generation);
  void record_stopped();
  bool handled(std::uint64_t generation) const;
  // Waits until `generation` is handled or the worker has stopped, at most `timeout`; true when
  // handled.
  bool wait_handled(std::uint64_t generation, std::chrono::nanoseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t handled_ = 0;
  bool stopped_ = false;
};

// What the worker needs besides its channels and path.
struct SaveWorkerEnvironment {
  velm::Clock clock;  // monotonic, for elapsed_ms
  SettingsWriter writer = write_settings_file;
  std::shared_ptr<SaveProgress> progress = std::make_shared<SaveProgress>();
  // The file on disk failed to load: keep it aside before the first write replaces it.
  bool set_aside_damaged_file = false;
};

// The parts the load leaves for the worker and the watcher until the worker starts.
struct SaveWorkerParts {
  velm::Receiver<SettingsSaveRequest> requests;
  velm::Sender<SettingsSaveResult> result_sender;
  velm::Receiver<SettingsSaveResult> results;
  std::filesystem::path settings_path;
  bool set_aside_damaged_file = false;
};

// The worker's job; returns when the request queue is closed and empty, or when a result cannot
// be delivered. Blocks its thread for its whole life.
void run_save_worker(velm::Receiver<SettingsSaveRequest> requests,
                     velm::Sender<SettingsSaveResult> results, std::filesystem::path settings_path,
                     SaveWorkerEnvironment environment);

}  // namespace glimmary::settings::store
