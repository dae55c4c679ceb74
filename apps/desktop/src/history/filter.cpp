#include "history/filter.hpp"

#include <gm-dictionary/language.hpp>

#include <fmt/format.h>

#include <chrono>

namespace glimmary::history::filter {

namespace {

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string date_label(rfc3339::UtcTime at, rfc3339::UtcTime now) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(at)};
  const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(now)};
  const auto month = kMonths[static_cast<unsigned>(day.month()) - 1];
  const auto d = static_cast<unsigned>(day.day());
  if (day.year() == today.year()) return fmt::format("{} {}", month, d);
  return fmt::format("{} {}, {}", month, d, static_cast<int>(day.year()));
}

std::string relative_time(rfc3339::UtcTime at, rfc3339::UtcTime now) {
  const auto elapsed = std::chrono::floor<std::chrono::seconds>(now - at).count();
  if (elapsed <= 59) return "Just now";
  if (elapsed < 3600) return fmt::format("{}m ago", elapsed / 60);
  if (elapsed < 86400) return fmt::format("{}h ago", elapsed / 3600);
  return date_label(at, now);
}

std::string preview_of(const store::HistoryAnswer& answer) {
  if (answer.ai_context && answer.ai_context->translation) return *answer.ai_context->translation;
  if (answer.ai_context && answer.ai_context->explanation) return *answer.ai_context->explanation;
  for (const auto& result : answer.dictionaries) {
    const auto& entries = result.lookup.entries;
    if (entries.empty()) continue;
    // Only the first result with an entry is consulted.
    for (const auto& entry : entries) {
      for (const auto& sense : entry.article.senses) {
        if (!sense.applies_to_variant(entry.matched_form.variant_id)) continue;
        if (!sense.equivalents.empty()) return sense.equivalents.front().text;
        if (!sense.definitions.empty()) return sense.definitions.front().text;
      }
    }
    return entries.front().headword;
  }
  if (answer.ai_context && answer.ai_context->entry) return *answer.ai_context->entry;
  return answer.term;
}

}  // namespace

std::string language_pair_label(std::string_view source, std::string_view target) {
  return fmt::format("{} to {}", gm_dictionary::SupportedLanguage::display_name(source),
                     gm_dictionary::SupportedLanguage::display_name(target));
}

HistoryEntryRow entry_row(const store::HistoryEntry& entry, rfc3339::UtcTime now) {
  HistoryEntryRow row;
  row.term = entry.answer.term;
  row.preview = preview_of(entry.answer);
  row.language_pair = language_pair_label(entry.source_language, entry.target_language);
  row.source_label = entry.source_context ? entry.source_context->label() : "Unknown app";
  row.relative_time = relative_time(entry.captured_at, now);
  row.subtitle = fmt::format("{} - {}", row.source_label, row.relative_time);
  row.thumbnail_path = entry.thumbnail_path;
  row.entry_id = entry.id;
  return row;
}

}  // namespace glimmary::history::filter
