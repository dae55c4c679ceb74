#include "history/fixture.hpp"

#include "history/recording.hpp"
#include "lookup/model.hpp"

#include <gm-log/log.hpp>
#include <velm/invariant.hpp>

#include <fmt/format.h>

#include <chrono>
#include <optional>

namespace glimmary::history::fixture {
namespace {

constexpr std::string_view kLogTarget = "glimmary_desktop::history::fixture";
constexpr std::uint32_t kCaptureWidth = 3840;
constexpr std::uint32_t kCaptureHeight = 2160;
constexpr std::uint32_t kBlock = 16;

struct SampleRow {
  std::string_view term;
  std::string_view target_language;
  std::int64_t age_seconds;
  struct Ai {
    std::string_view entry, translation;
    std::optional<std::string_view> alternative;
    std::string_view explanation;
  };
  std::optional<Ai> ai;
  struct Dictionary {
    std::string_view part_of_speech, definition, translation;
  };
  std::optional<Dictionary> dictionary;
  std::string_view app_name, app_id;
  std::optional<std::string_view> window_title;
  const char* invariant_text;
};

const SampleRow kRows[] = {
    {"serendipity", "ru", 7200,
     SampleRow::Ai{"serendipity", "счастливая случайность", "удачная находка",
                   "Finding something valuable while looking for something else."},
     SampleRow::Dictionary{"noun", "A valuable discovery made by accident.",
                           "счастливая случайность"},
     "Safari", "com.apple.Safari", "Research notes", "fixture combined answer"},
    {"ubiquitous", "ru", 93600,
     SampleRow::Ai{"ubiquitous", "повсеместный", "вездесущий",
                   "Present or found everywhere at the same time."},
     std::nullopt, "Mail", "com.apple.mail", std::nullopt, "fixture AI answer"},
    {"ephemeral", "de", 259200, std::nullopt,
     SampleRow::Dictionary{"adjective", "Lasting for a very short time.", "kurzlebig"}, "Safari",
     "com.apple.Safari", "Word of the day", "fixture dictionary answer"},
    {"quintessential", "de", 1036800,
     SampleRow::Ai{"quintessential", "wesenhaft", std::nullopt,
                   "Representing the most perfect example of a quality."},
     std::nullopt, "Notes", "com.apple.Notes", std::nullopt, "fixture AI answer"},
};

store::HistoryAnswer row_answer(const SampleRow& row) {
  std::optional<store::HistoryAiContext> ai;
  if (row.ai) {
    std::vector<std::string> alternatives;
    if (row.ai->alternative) alternatives.emplace_back(*row.ai->alternative);
    ai = store::HistoryAiContext::make(std::string(row.ai->entry), std::string(row.ai->translation),
                                       std::move(alternatives), std::string(row.ai->explanation));
  }
  std::vector<store::HistoryDictionaryResult> dictionaries;
  if (row.dictionary)
    dictionaries.push_back(sample_dictionary_result(
        sample_lookup(row.term, row.target_language, row.dictionary->part_of_speech,
                      row.dictionary->definition, row.dictionary->translation)));
  auto answer = store::HistoryAnswer::make(row.term, std::move(ai), std::move(dictionaries));
  velm::invariant(answer.has_value(), row.invariant_text);
  return std::move(*answer);
}

}  // namespace

gm_dictionary::DictionaryLookup sample_lookup(std::string_view term,
                                              std::string_view target_language,
                                              std::string_view part_of_speech,
                                              std::string_view definition,
                                              std::string_view translation) {
  const std::string lower = lookup::model::lookup_term_key(term);
  gm_dictionary::DictionaryVariant variant;
  variant.id = 1;
  variant.text = std::string(term);
  variant.language = "en";
  gm_dictionary::DictionarySense sense;
  sense.id = 1;
  sense.part_of_speech = std::string(part_of_speech);
  sense.definitions.push_back({"en", std::string(definition), {}});
  sense.equivalents.push_back({std::string(target_language), std::string(translation), {}, {}});
  sense.prior = 1000;
  gm_dictionary::DictionaryEntry entry;
  entry.id = 1;
  entry.headword = std::string(term);
  entry.matched_form = {lower, gm_dictionary::SearchTier::Exact, 1, 0, 0};
  entry.article.variants.push_back(std::move(variant));
  entry.article.senses.push_back(std::move(sense));
  gm_dictionary::DictionaryLookup lookup;
  lookup.query = std::string(term);
  lookup.normalized_query = lower;
  lookup.entries.push_back(std::move(entry));
  lookup.ranked_senses.push_back({1, 1, 100000});
  return lookup;
}

store::HistoryDictionaryResult sample_dictionary_result(gm_dictionary::DictionaryLookup lookup) {
  velm::invariant(!lookup.entries.empty(), "fixture lookup must contain an entry");
  const auto& entry = lookup.entries.front();
  velm::invariant(!entry.article.variants.empty(),
                  "fixture entry must contain a source-language variant");
  std::string source = entry.article.variants.front().language;
  std::string target = source;
  for (const auto& sense : entry.article.senses) {
    if (!sense.equivalents.empty()) {
      target = sense.equivalents.front().language;
      break;
    }
  }
  auto result = store::HistoryDictionaryResult::make(
      "Glimmary fixture dictionary", std::move(source), std::move(target), std::move(lookup));
  velm::invariant(result.has_value(), "fixture dictionary result");
  return std::move(*result);
}

std::vector<std::uint8_t> sample_capture_rgba() {
  std::vector<std::uint8_t> pixels(std::size_t{kCaptureWidth} * kCaptureHeight * 4);
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < kCaptureHeight; ++y) {
    for (std::uint32_t x = 0; x < kCaptureWidth; ++x) {
      pixels[i++] = x < kCaptureWidth / 2 ? 48 : 112;
      pixels[i++] = y < kCaptureHeight / 2 ? 112 : 176;
      pixels[i++] = 144;
      pixels[i++] = 255;
    }
  }
  return pixels;
}

std::vector<std::uint8_t> sample_thumbnail_rgba(const std::vector<std::uint8_t>& capture) {
  constexpr std::uint32_t width = kCaptureWidth / kBlock;
  constexpr std::uint32_t height = kCaptureHeight / kBlock;
  constexpr std::uint32_t count = kBlock * kBlock;
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  for (std::uint32_t ty = 0; ty < height; ++ty) {
    for (std::uint32_t tx = 0; tx < width; ++tx) {
      std::uint32_t sum[4] = {0, 0, 0, 0};
      for (std::uint32_t y = ty * kBlock; y < ty * kBlock + kBlock; ++y)
        for (std::uint32_t x = tx * kBlock; x < tx * kBlock + kBlock; ++x)
          for (int c = 0; c < 4; ++c)
            sum[c] += capture[(std::size_t{y} * kCaptureWidth + x) * 4 + c];
      for (int c = 0; c < 4; ++c)
        pixels[(std::size_t{ty} * width + tx) * 4 + c] =
            static_cast<std::uint8_t>((sum[c] + count / 2) / count);
    }
  }
  return pixels;
}

std::expected<void, store::HistoryError> seed_sample_history(store::HistoryDatabase& database) {
  auto stored = database.load_entries();
  if (!stored) return std::unexpected(stored.error());
  if (!stored->empty()) return {};

  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const auto capture = sample_capture_rgba();
  const auto capture_webp = recording::encode_webp(capture, kCaptureWidth, kCaptureHeight);
  const auto thumbnail_webp = recording::encode_webp(
      sample_thumbnail_rgba(capture), kCaptureWidth / kBlock, kCaptureHeight / kBlock);

  std::uint64_t position = 0;
  for (const SampleRow& row : kRows) {
    recording::PreparedHistoryEntry entry;
    entry.captured_at = now - std::chrono::seconds(row.age_seconds);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(entry.captured_at.time_since_epoch())
            .count();
    entry.id = static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)) + position++;
    entry.filename = fmt::format("lookup-{}.webp", entry.id);
    entry.width = kCaptureWidth;
    entry.height = kCaptureHeight;
    entry.cursor_x = 1920.0;
    entry.cursor_y = 1080.0;
    entry.monitor_name = "Fixture Display";
    entry.answer = row_answer(row);
    entry.source_context =
        gm_source_context::SourceContext::make(row.app_name, row.app_id, row.window_title);
    entry.source_language = "en";
    entry.target_language = std::string(row.target_language);
    entry.capture_webp = capture_webp;
    entry.thumbnail_webp = thumbnail_webp;
    if (auto inserted = database.insert_entry(entry); !inserted)
      return std::unexpected(inserted.error());
  }
  gm_log::info(kLogTarget, "Seeded sample history fixture",
               {{"operation", "history_fixture_seed"}, {"entry_count", std::uint64_t{4}}});
  return {};
}

}  // namespace glimmary::history::fixture
