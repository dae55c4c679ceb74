// The JSON export: one pretty-printed array of entry objects holding the whole stored answer,
// the dictionary articles included, in the record forms the history stores them in.

#include "history/lifecycle_export.hpp"

#include <gm-json/record.hpp>
#include <gm-json/writer.hpp>

#include <fmt/format.h>

namespace glimmary::history::lifecycle {
namespace {

// An absent value is written as an explicit null, because the caller has already written the key
// and it needs a value. Every entry object therefore has the same keys.
void optional_string(gm_json::Writer& w, const std::optional<std::string>& value) {
  if (value)
    w.string(*value);
  else
    w.null();
}

void write_entry(gm_json::Writer& w, const store::HistoryExportEntry& entry) {
  w.begin_object();
  w.key("answer");
  gm_json::Codec<store::HistoryAnswer>{}.write(w, entry.answer);
  w.key("source_context");
  // A missing source context becomes a single null, while a present one is an object whose app_id
  // and window_title may each be null.
  if (const auto& source = entry.source_context) {
    w.begin_object();
    w.key("app_name");
    w.string(source->app_name);
    w.key("app_id");
    optional_string(w, source->app_id);
    w.key("window_title");
    optional_string(w, source->window_title);
    w.end_object();
  } else {
    w.null();
  }
  w.key("captured_at");
  w.string(util::rfc3339::format_utc(entry.captured_at, "Z"));
  w.key("monitor_name");
  w.string(entry.monitor_name);
  w.key("ocr_context");
  optional_string(w, entry.ocr_context);
  w.key("source_language");
  w.string(entry.source_language);
  w.key("target_language");
  w.string(entry.target_language);
  w.end_object();
}

}  // namespace

std::expected<std::string, std::string> export_json(
    std::span<const store::HistoryExportEntry> entries) {
  // With the Reject policy, text that is not valid UTF-8 makes the export fail instead of being
  // altered. The write calls report nothing here, so errors surface only at finish().
  gm_json::Writer w(gm_json::Style{
      .pretty = true, .line_end = "\n", .invalid_utf8 = gm_json::Utf8Policy::Reject});
  w.begin_array();
  for (const auto& entry : entries) write_entry(w, entry);
  w.end_array();
  auto text = std::move(w).finish();
  if (!text)
    return std::unexpected(
        fmt::format("failed to serialize history export: {}", text.error().display()));
  // Added only after success. An empty span still gives a valid document, an empty array followed
  // by this newline.
  text->push_back('\n');
  return std::move(*text);
}

}  // namespace glimmary::history::lifecycle
