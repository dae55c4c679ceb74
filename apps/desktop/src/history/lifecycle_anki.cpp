// The Anki export: one vocabulary note per history entry, written by the Anki package library.

#include "history/lifecycle.hpp"
#include "history/lifecycle_export.hpp"

#include <gm-log/log.hpp>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace glimmary::history::lifecycle {
namespace {

// Each stored entry becomes one note of text fields with an optional screenshot. export_anki
// builds the notes through anki_note_for_entry in the order given, then hands the finished deck to
// the library, so all texts and images are held in memory until the package is written. A note
// takes its translation from the AI context first and from the dictionaries second. The
// dictionaries are read in two ways: primary_dictionary_text picks one short text, while
// dictionary_answer_text gathers everything for the dictionary field.
constexpr std::string_view kLogTarget = "glimmary_desktop::history::lifecycle";
constexpr std::string_view kDeckName = "Glimmary";
constexpr std::string_view kTag = "glimmary";

// The text without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text) {
  // One pass finds both ends: begin stays at the first byte that is not white space, end moves
  // past each later one, so inner white space survives. For "  a b " begin is 2 and end is 5,
  // which gives "a b".
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    if (store::starts_with_white_space(text.substr(i), length)) {
      i += length;
      continue;
    }
    if (!seen) begin = i;
    seen = true;
    end = ++i;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

// Each sense of the entry's article that applies to the variant its form matched.
template <class F>
void for_each_applicable_sense(const gm_dictionary::DictionaryEntry& entry, F&& visit) {
  for (const auto& sense : entry.article.senses)
    if (sense.applies_to_variant(entry.matched_form.variant_id)) visit(sense);
}

// Reads the whole file; the error is errno's value.
std::expected<std::vector<std::uint8_t>, int> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::vector<std::uint8_t> data;
  std::array<std::uint8_t, 65536> block;
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0) {
      // A signal that arrives before any data is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (got == 0) break;
    data.insert(data.end(), block.begin(), block.begin() + got);
  }
  ::close(fd);
  return data;
}

}  // namespace

std::string dictionary_answer_text(std::span<const gm_dictionary::DictionaryEntry> entries) {
  std::vector<std::string> collected;
  // Keeps the order of first appearance and compares after trimming, by exact bytes: with "Bank"
  // already held, " Bank " adds nothing but "bank" does. The list spans all entries passed in, so
  // a text shared by two entries appears once.
  auto take = [&collected](std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return;
    for (const auto& seen : collected)
      if (seen == trimmed) return;
    collected.emplace_back(trimmed);
  };
  for (const auto& entry : entries) {
    take(entry.headword);
    for_each_applicable_sense(entry, [&](const gm_dictionary::DictionarySense& sense) {
      if (sense.part_of_speech) take(*sense.part_of_speech);
      for (const auto& equivalent : sense.equivalents) take(equivalent.text);
      for (const auto& definition : sense.definitions) take(definition.text);
      for (const auto& example : sense.examples) {
        take(example.source.text);
        if (example.target) take(example.target->text);
      }
    });
  }
  std::string out;
  for (std::size_t i = 0; i < collected.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += collected[i];
  }
  return out;
}

std::optional<std::string> primary_dictionary_text(
    std::span<const store::HistoryDictionaryResult> dictionaries) {
  for (const auto& result : dictionaries) {
    const auto& entries = result.lookup.entries;
    if (entries.empty()) continue;
    // The first result that matched anything decides; later ones are not consulted.
    for (const auto& entry : entries)
      for (const auto& sense : entry.article.senses) {
        if (!sense.applies_to_variant(entry.matched_form.variant_id)) continue;
        // Senses are tried in order and each is exhausted before the next. A first sense with only
        // a definition therefore wins over a second sense that has an equivalent.
        if (!sense.equivalents.empty()) return sense.equivalents.front().text;
        if (!sense.definitions.empty()) return sense.definitions.front().text;
      }
    // Reached when no applicable sense of this result has an equivalent or a definition.
    return entries.front().headword;
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> read_capture_for_anki(const store::HistoryEntry& entry) {
  auto data = read_whole_file(entry.capture_path);
  if (!data) {
    if (data.error() != ENOENT)
      gm_log::warn(kLogTarget, "History capture unreadable for Anki export",
                   {{"operation", "history_export"},
                    {"path", entry.capture_path.string()},
                    {"error", std::system_category().message(data.error())}});
    return std::nullopt;
  }
  // An empty file counts as no capture, so no zero-byte image is attached to the note.
  if (data->empty()) return std::nullopt;
  return std::move(*data);
}

std::string anki_capture_date(util::rfc3339::UtcTime captured_at) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor rounds towards the earlier day even for times before 1970, where a plain duration cast
  // would round towards zero and give the following day.
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(captured_at)};
  // Months count from 1 and the table from 0, so March (3) reads index 2. The day is not padded.
  return fmt::format("{} {}, {:04}", kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<unsigned>(date.day()), static_cast<int>(date.year()));
}

gm_anki_apkg::AnkiNote anki_note_for_entry(const store::HistoryEntry& entry) {
  const auto& answer = entry.answer;
  const auto& ai = answer.ai_context;
  gm_anki_apkg::AnkiNote note;
  // Built from the stored id alone, so an entry keeps its key from one export to the next: id 7
  // gives "history-7".
  note.key = fmt::format("history-{}", entry.id);
  note.word = answer.term;
  // A present AI translation is taken as it is, even when empty. Without one the dictionaries
  // decide, and when none matched the term stands in for its own translation.
  if (ai && ai->translation)
    note.translation = *ai->translation;
  else
    note.translation = primary_dictionary_text(answer.dictionaries).value_or(answer.term);
  if (ai) note.alternatives = ai->alternatives;
  if (ai && ai->explanation) note.explanation = *ai->explanation;
  // Duplicates are dropped within one result only; two dictionaries that share a text both show
  // it.
  for (std::size_t i = 0; i < answer.dictionaries.size(); ++i) {
    if (i > 0) note.dictionary.push_back('\n');
    note.dictionary += dictionary_answer_text(answer.dictionaries[i].lookup.entries);
  }
  if (entry.source_context) note.source = entry.source_context->label();
  note.language_pair = language_pair_label(entry.source_language, entry.target_language);
  note.captured_at = anki_capture_date(entry.captured_at);
  note.tags = {std::string(kTag)};
  if (auto data = read_capture_for_anki(entry))
    note.screenshot = gm_anki_apkg::AnkiMedia{entry.filename, std::move(*data)};
  return note;
}

std::expected<void, std::string> export_anki(std::span<const store::HistoryEntry> entries,
                                             const std::filesystem::path& destination) {
  gm_anki_apkg::AnkiDeck deck{std::string(kDeckName), {}};
  deck.notes.reserve(entries.size());
  for (const auto& entry : entries) deck.notes.push_back(anki_note_for_entry(entry));
  // Only this write can return an error; an unreadable capture merely leaves its note without a
  // screenshot.
  if (auto written = deck.write_apkg(destination); !written)
    return std::unexpected(fmt::format("failed to write Anki package: {}", written.error().fmt()));
  return {};
}

}  // namespace glimmary::history::lifecycle
