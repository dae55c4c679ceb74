#pragma once

// One finished lookup ready to be stored: its row values and both WebP images. Built by
// recording and by the sample history, consumed by HistoryDatabase::insert_entry.

#include "history/store_answer.hpp"
#include "util/rfc3339.hpp"

#include <gm-source-context/source_context.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace glimmary::history::recording {

struct PreparedHistoryEntry {
  std::uint64_t id = 0;
  std::string filename;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double cursor_x = 0;
  double cursor_y = 0;
  util::rfc3339::UtcTime captured_at{};
  std::string monitor_name;
  store::HistoryAnswer answer;
  std::optional<gm_source_context::SourceContext> source_context;
  std::optional<std::string> ocr_context;
  std::string source_language;
  std::string target_language;
  std::vector<std::uint8_t> capture_webp;
  std::vector<std::uint8_t> thumbnail_webp;
};

}  // namespace glimmary::history::recording
