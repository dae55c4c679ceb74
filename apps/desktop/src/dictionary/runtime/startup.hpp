#pragma once

// The start-up dictionary job: at every launch it makes sure the library is usable, installing
// the embedded starter pack when no pack at all is installed, and reports over a channel to the
// main thread. It runs once, to its end, on a background thread.

#include "dictionary/runtime/install.hpp"
#include "dictionary/runtime/scan.hpp"

#include <velm/channel.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace glimmary::dictionary::runtime {

inline constexpr std::string_view kStartupLogTarget = "glimmary_desktop::startup::lifecycle";

// One progress report of the start-up install, as the start-up state shows it.
struct DictionaryPreparationProgress {
  std::string pack_id;
  std::string title;
  std::uint64_t pack_index = 0;
  std::uint64_t pack_count = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  DictionaryInstallPhase phase = DictionaryInstallPhase::Downloading;
  std::uint8_t percent = 0;

  // "Starting" without a total; "<1%" once bytes arrived but the percent still rounds to 0;
  // "{}%" otherwise.
  static std::string percent_label(std::uint8_t percent, std::uint64_t bytes_done,
                                   std::uint64_t bytes_total);

  friend bool operator==(const DictionaryPreparationProgress&,
                         const DictionaryPreparationProgress&) = default;
};

// floor(done * 100 / total) with done clamped to total; 100 when the total is 0.
std::uint8_t percent_of(std::uint64_t done, std::uint64_t total);

struct StarterDictionaryOutcome {
  struct ExistingPacks {
    std::uint64_t count = 0;
    bool operator==(const ExistingPacks&) const = default;
  };
  struct StarterInstalled {
    std::string pack_id;
    bool operator==(const StarterInstalled&) const = default;
  };
  std::variant<ExistingPacks, StarterInstalled> value;

  // "Opened {} installed dictionary packs." / "Opened installed starter dictionary pack: {}."
  std::string detail() const;
  bool operator==(const StarterDictionaryOutcome&) const = default;
};

struct DictionaryPreparationMessage {
  struct Status {
    std::string text;
    bool operator==(const Status&) const = default;
  };
  struct Progress {
    DictionaryPreparationProgress progress;
    bool operator==(const Progress&) const = default;
  };
  struct Finished {
    StarterDictionaryOutcome outcome;
    DictionaryRuntime runtime;
  };
  struct Failed {
    std::string error;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Status, Progress, Finished, Failed> value;
};

// What the job owns from its creation on.
struct StartupDictionaryJob {
  velm::Sender<DictionaryPreparationMessage> sender;
  std::filesystem::path packs_folder;
  std::string source_language;
  std::string target_language;
  std::optional<std::filesystem::path> catalog_path;
};

// Blocking; runs to its end. Sends Status first, Progress during a starter install, then Status
// and Finished, or Failed. Messages sent after the receiver is gone are dropped.
void prepare_startup_dictionary(StartupDictionaryJob job);

}  // namespace glimmary::dictionary::runtime
