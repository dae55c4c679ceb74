// The display model of one stored lookup: its capture label in UTC and the parts it copies.

#include "ui/pages/history/history_entry_detail.hpp"

#include "history/fixture.hpp"
#include "util/unicode_text.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace glimmary::ui {
namespace {

using namespace std::chrono;

// Turns stored lookups into the model shown in the detail view and checks the result part by part.
// Each test fills a HistoryEntry by hand, passes it through HistoryEntryDetail::from_entry, or its
// times through captured_label, and compares the parts that come out. The current time is an
// argument there, so at() builds both times from fixed calendar parts and the outcome does not
// depend on the clock or the time zone of the machine.
util::rfc3339::UtcTime at(int y, unsigned m, unsigned d, int h, int min) {
  return time_point_cast<nanoseconds>(sys_days{year{y} / month{m} / day{d}} + hours{h} +
                                      minutes{min});
}

TEST(HistoryEntryDetailTest, TheCaptureLabelCarriesTheYearOnlyWhenItDiffers) {
  struct Case {
    util::rfc3339::UtcTime captured, now;
    std::string expected;
  };
  // The calendar year decides, not the time elapsed: 23:30 on Dec 31 and 0:10 the next day are 40
  // minutes apart, yet the label carries 2024, while Jan 2 seen from Dec 31 of the same year goes
  // without. Hours are not padded and minutes are, as in "9:07" and "0:00".
  for (const Case& c : std::vector<Case>{
           {at(2025, 3, 3, 14, 5), at(2025, 11, 20, 8, 0), "Mar 3, 14:05"},
           {at(2024, 12, 28, 9, 7), at(2025, 3, 1, 0, 0), "Dec 28, 2024, 9:07"},
           {at(2024, 12, 31, 23, 30), at(2025, 1, 1, 0, 10), "Dec 31, 2024, 23:30"},
           {at(2025, 1, 2, 0, 0), at(2025, 12, 31, 23, 59), "Jan 2, 0:00"},
       }) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(captured_label(c.captured, c.now), c.expected);
  }
}

TEST(HistoryEntryDetailTest, TheDetailCopiesTheEntrysParts) {
  history::store::HistoryEntry entry;
  entry.id = 42;
  entry.answer.term = "ephemeral";
  entry.captured_at = at(2025, 3, 3, 14, 5);
  entry.capture_path = "/data/captures/42.webp";
  entry.source_language = "en";
  entry.target_language = "de";
  entry.answer.dictionaries.push_back(
      history::fixture::sample_dictionary_result(history::fixture::sample_lookup(
          "ephemeral", "de", "adjective", "Lasting for a very short time.", "kurzlebig")));
  auto detail = HistoryEntryDetail::from_entry(entry, at(2025, 6, 1, 0, 0));
  EXPECT_EQ(detail.term, "ephemeral");
  EXPECT_EQ(detail.captured_label, "Mar 3, 14:05");
  EXPECT_EQ(detail.capture_path, entry.capture_path);
  EXPECT_EQ(detail.language_pair, "English to German");
  EXPECT_EQ(detail.entry_id, 42u);
  EXPECT_EQ(detail.source_label, std::nullopt);
  EXPECT_EQ(detail.ai_context, std::nullopt);
  ASSERT_EQ(detail.dictionary_items.size(), 1u);
  EXPECT_EQ(detail.dictionary_items[0].title, entry.answer.dictionaries[0].title);
  // A substring check, so the test fixes that the translation is among the lines but not how they
  // are laid out.
  EXPECT_NE(detail.dictionary_items[0].answer_lines.find("kurzlebig"), std::string::npos);

  // The app name and the window title are both "Mail", and the label shows the word once.
  entry.source_context = gm_source_context::SourceContext::make("Mail", "com.apple.mail", "Mail");
  detail = HistoryEntryDetail::from_entry(entry, at(2025, 6, 1, 0, 0));
  EXPECT_EQ(detail.source_label, "Mail");
}

// A stored entry may hold texts of any length (an earlier version stored whole 4 MB
// definitions): the detail view gets every one of them bounded.
TEST(HistoryEntryDetailTest, EveryTextOfTheDetailIsBounded) {
  const std::string huge(4 * 1024 * 1024, 'x');
  // The ellipsis character takes three bytes in UTF-8, and the limit counts bytes, not characters.
  const auto limit = util::unicode_text::kMaxShownTextBytes + 3;  // and the ellipsis
  history::store::HistoryEntry entry;
  entry.answer.term = huge;
  entry.source_language = "en";
  entry.target_language = "de";
  entry.answer.ai_context = history::store::HistoryAiContext{huge, huge, {huge}, huge};
  entry.answer.dictionaries.push_back(history::fixture::sample_dictionary_result(
      history::fixture::sample_lookup("ephemeral", "de", "adjective", huge, huge)));
  const auto detail = HistoryEntryDetail::from_entry(entry, at(2025, 6, 1, 0, 0));
  // The input is all one-byte characters, so the cut falls exactly on the limit and the size can
  // be compared for equality. The dictionary texts below need only stay within it.
  EXPECT_EQ(detail.term.size(), limit);
  ASSERT_TRUE(detail.ai_context);
  EXPECT_EQ(detail.ai_context->translation->size(), limit);
  EXPECT_EQ(detail.ai_context->explanation->size(), limit);
  EXPECT_EQ(detail.ai_context->alternatives.at(0).size(), limit);
  ASSERT_EQ(detail.dictionary_items.size(), 1u);
  const auto& item = detail.dictionary_items[0];
  EXPECT_LE(item.answer_lines.size(), limit);
  for (const auto& sense : item.senses.senses)
    for (const auto& meaning : sense.meanings) EXPECT_LE(meaning.size(), limit);
}

}  // namespace
}  // namespace glimmary::ui
