#include "ui/pages/history/history_entry_detail.hpp"

#include "history/filter.hpp"
#include "history/lifecycle.hpp"
#include "history/lifecycle_export.hpp"
#include "util/unicode_text.hpp"

#include <fmt/format.h>

#include <chrono>

namespace glimmary::ui {

std::string captured_label(util::rfc3339::UtcTime captured_at, util::rfc3339::UtcTime now) {
  using namespace std::chrono;
  const auto since_midnight = floor<minutes>(captured_at - floor<days>(captured_at));
  const hh_mm_ss<minutes> clock{since_midnight};
  return fmt::format("{}, {}:{:02}", history::filter::date_label(captured_at, now),
                     clock.hours().count(), clock.minutes().count());
}

HistoryEntryDetail HistoryEntryDetail::from_entry(const history::store::HistoryEntry& entry,
                                                  util::rfc3339::UtcTime now) {
  HistoryEntryDetail detail;
  // Every text is bounded here, so the detail view never lays out a stored text of any length.
  using util::unicode_text::bounded;
  detail.term = bounded(entry.answer.term);
  detail.captured_label = ui::captured_label(entry.captured_at, now);
  detail.capture_path = entry.capture_path;
  if (entry.source_context) detail.source_label = entry.source_context->label();
  detail.language_pair =
      history::lifecycle::language_pair_label(entry.source_language, entry.target_language);
  if (auto ai = entry.answer.ai_context) {
    for (auto* text : {&ai->entry, &ai->translation, &ai->explanation})
      if (*text) **text = bounded(**text);
    for (auto& alternative : ai->alternatives) alternative = bounded(alternative);
    detail.ai_context = std::move(ai);
  }
  for (const auto& result : entry.answer.dictionaries) {
    auto senses = lookup::presentation::select_article_senses(result.lookup, result.source_language,
                                                              result.target_language);
    if (!senses) continue;
    detail.dictionary_items.push_back(
        {bounded(result.title), std::move(*senses),
         bounded(history::lifecycle::dictionary_answer_text(result.lookup.entries))});
  }
  detail.entry_id = entry.id;
  return detail;
}

}  // namespace glimmary::ui
