#pragma once

// A history folder of `count` stored lookups (four terms repeated, 17 minutes apart, newest now,
// with real WebP captures and thumbnails), written before the app opens it: for the benchmarks and
// the tests that need a long History list.

#include "history/fixture.hpp"
#include "history/recording.hpp"
#include "history/store_database.hpp"
#include "history/store_files.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace glimmary::history_seed {

namespace fs = std::filesystem;

// One entry per capture time in the history folder beside the settings file, before the app
// opens it.
inline void seed_at(const fs::path& settings_path,
                    const std::vector<std::chrono::sys_time<std::chrono::nanoseconds>>& times) {
  const fs::path dir = settings_path.parent_path() / "history";
  for (const auto& d :
       {dir, dir / history::store::kCaptureFolder, dir / history::store::kThumbnailFolder})
    fs::create_directories(d);
  auto db = history::store::HistoryDatabase::open(dir);
  if (!db || !(*db)->initialize_schema()) std::abort();
  // A smaller capture than the sample's 4K one keeps seeding 5000 entries short; the detail
  // still decodes a full-HD image.
  constexpr std::uint32_t kW = 1920, kH = 1080;
  std::vector<std::uint8_t> capture(std::size_t{kW} * kH * 4);
  for (std::size_t i = 0; i < capture.size(); ++i) {
    const std::size_t pixel = i / 4;
    const bool right = pixel % kW >= kW / 2;
    const bool low = pixel / kW >= kH / 2;
    capture[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : 60 + 90 * right + 60 * low);
  }
  const auto capture_webp = history::recording::encode_webp(capture, kW, kH);
  std::vector<std::uint8_t> thumb(std::size_t{240} * 135 * 4, 128);
  const auto thumb_webp = history::recording::encode_webp(thumb, 240, 135);
  const char* terms[] = {"serendipity", "ubiquitous", "ephemeral", "quintessential"};
  for (std::size_t i = 0; i < times.size(); ++i) {
    history::recording::PreparedHistoryEntry e;
    e.captured_at = times[i];
    e.id = 1'000'000 + i;
    e.filename = fmt::format("lookup-{}.webp", e.id);
    e.width = kW;
    e.height = kH;
    e.monitor_name = "Bench Display";
    const std::string term = fmt::format("{}{}", terms[i % 4], i);
    auto answer = history::store::HistoryAnswer::make(
        term, std::nullopt,
        {history::fixture::sample_dictionary_result(history::fixture::sample_lookup(
            term, "de", "noun", "A word of the benchmark.", "Wort"))});
    e.answer = std::move(*answer);
    e.source_context =
        gm_source_context::SourceContext::make("Notes", "com.apple.Notes", std::nullopt);
    e.source_language = "en";
    e.target_language = "de";
    e.capture_webp = capture_webp;
    e.thumbnail_webp = thumb_webp;
    if (!(*db)->insert_entry(e)) std::abort();
  }
}

// `count` entries, 17 minutes apart, the newest now.
inline void seed(const fs::path& settings_path, std::size_t count) {
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::vector<std::chrono::sys_time<std::chrono::nanoseconds>> times;
  for (std::size_t i = 0; i < count; ++i) {
    times.push_back(now - std::chrono::minutes(17 * static_cast<long>(i)));
  }
  seed_at(settings_path, times);
}

}  // namespace glimmary::history_seed
