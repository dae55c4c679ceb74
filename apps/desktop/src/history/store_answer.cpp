/*
 * Builds history answers under one set of rules and converts them to and from JSON. The make
 * functions are the gate: they normalize the text, drop what is blank and refuse records without
 * content. from_json sends parsed data through the same functions, so a stored answer meets the
 * same rules as a new one. The json_record functions describe the fields that gm_json reads and
 * writes.
 */
#include "history/store_answer.hpp"

#include "history/store_files.hpp"

#include <utility>

namespace glimmary::history::store {

using gm_json::field;

// Looks only at the start of `s`. `length` receives the byte count of the character found, 1 to 3,
// and is left untouched when the result is false.
bool starts_with_white_space(std::string_view s, std::size_t& length) {
  // Plain char may be signed, in which case bytes such as 0xC2 would be negative and never equal
  // the constants below.
  const auto b = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return false;
  const unsigned char c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) {
    length = 1;
    return true;
  }
  // The multi-byte members of White_Space, matched on their UTF-8 bytes.
  if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) {
    length = 2;
    return true;
  }
  if (s.size() < 3) return false;
  const bool found =
      (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) ||  // U+1680
      (c == 0xE2 && b(1) == 0x80 &&                   // U+2000..U+200A, U+2028, U+2029, U+202F
       ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) ||
      (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) ||  // U+205F
      (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80);    // U+3000
  if (found) length = 3;
  return found;
}

// Trims the text and turns each inner run of white space into one space: "  a \n b " becomes "a
// b". Absent text and text with nothing but white space both give nullopt, so a returned string is
// never empty.
std::optional<std::string> normalize_text(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::string out;
  out.reserve(text->size());
  std::string_view rest = *text;
  bool pending_space = false;
  while (!rest.empty()) {
    std::size_t length = 0;
    if (starts_with_white_space(rest, length)) {
      // A space is only noted here and written once another character follows. Trailing white
      // space is thus never written, and leading white space is ignored because `out` is still
      // empty.
      pending_space = !out.empty();
      rest.remove_prefix(length);
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    // Copying byte by byte keeps multi-byte characters whole, since in valid UTF-8 a continuation
    // byte cannot match the first byte of a white space character.
    out.push_back(rest.front());
    rest.remove_prefix(1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Validation runs on the normalized name, so the name that is checked is exactly the one returned.
std::expected<std::string, HistoryError> normalized_filename(std::string_view filename) {
  auto name = normalize_text(std::string(filename));
  if (!name) return std::unexpected(HistoryError::invalid_entry("filename"));
  if (auto valid = validate_image_filename(*name); !valid) return std::unexpected(valid.error());
  return std::move(*name);
}

// Blank alternatives are dropped, while the rest keep their order and any duplicates. nullopt
// means nothing was left, which callers treat as having no AI answer.
std::optional<HistoryAiContext> HistoryAiContext::make(std::optional<std::string> entry,
                                                       std::optional<std::string> translation,
                                                       std::vector<std::string> alternatives,
                                                       std::optional<std::string> explanation) {
  HistoryAiContext context;
  context.entry = normalize_text(std::move(entry));
  context.translation = normalize_text(std::move(translation));
  for (auto& alternative : alternatives) {
    if (auto text = normalize_text(std::move(alternative)))
      context.alternatives.push_back(std::move(*text));
  }
  context.explanation = normalize_text(std::move(explanation));
  if (!context.entry && !context.translation && context.alternatives.empty() &&
      !context.explanation)
    return std::nullopt;
  return context;
}

// The checks run in a fixed order and the first failure decides the error. With both a blank title
// and no entries, the title is reported. The lookup itself is stored as given.
std::expected<HistoryDictionaryResult, HistoryError> HistoryDictionaryResult::make(
    std::string title, std::string source_language, std::string target_language,
    gm_dictionary::DictionaryLookup lookup) {
  auto t = normalize_text(std::move(title));
  if (!t) return std::unexpected(HistoryError::invalid_entry("dictionary title"));
  auto s = normalize_text(std::move(source_language));
  if (!s) return std::unexpected(HistoryError::invalid_entry("dictionary source language"));
  auto g = normalize_text(std::move(target_language));
  if (!g) return std::unexpected(HistoryError::invalid_entry("dictionary target language"));
  if (lookup.entries.empty())
    return std::unexpected(
        HistoryError::invalid_entry("dictionary lookup has no user-visible entries"));
  return HistoryDictionaryResult{std::move(*t), std::move(*s), std::move(*g), std::move(lookup)};
}

// A term is required even when there is content, and content is required even when there is a
// term. Either the AI context or one dictionary is enough.
std::expected<HistoryAnswer, HistoryError> HistoryAnswer::make(
    std::string_view term, std::optional<HistoryAiContext> ai_context,
    std::vector<HistoryDictionaryResult> dictionaries) {
  auto normalized = normalize_text(std::string(term));
  if (!normalized) return std::unexpected(HistoryError::invalid_entry("lookup term"));
  if (!ai_context && dictionaries.empty())
    return std::unexpected(
        HistoryError::invalid_entry("history answer has no user-visible content"));
  return HistoryAnswer{std::move(*normalized), std::move(ai_context), std::move(dictionaries)};
}

std::expected<std::string, gm_json::Error> HistoryAnswer::to_json() const {
  return gm_json::to_json_checked(*this);
}

// Parsing alone checks only the JSON form, so each part is rebuilt through its make function. One
// rejected dictionary fails the whole answer.
std::expected<HistoryAnswer, HistoryError> HistoryAnswer::from_json(std::string_view json) {
  auto parsed = gm_json::from_json<HistoryAnswer>(json);
  if (!parsed) return std::unexpected(HistoryError(std::move(parsed.error())));
  // The same checks as when the answer was built, in the same order.
  std::optional<HistoryAiContext> context;
  // A stored AI object holding only blank texts turns into no context here. The final make then
  // refuses the answer if it has no dictionaries either.
  if (parsed->ai_context) {
    auto& ai = *parsed->ai_context;
    context = HistoryAiContext::make(std::move(ai.entry), std::move(ai.translation),
                                     std::move(ai.alternatives), std::move(ai.explanation));
  }
  std::vector<HistoryDictionaryResult> dictionaries;
  dictionaries.reserve(parsed->dictionaries.size());
  for (auto& result : parsed->dictionaries) {
    auto checked =
        HistoryDictionaryResult::make(std::move(result.title), std::move(result.source_language),
                                      std::move(result.target_language), std::move(result.lookup));
    if (!checked) return std::unexpected(checked.error());
    dictionaries.push_back(std::move(*checked));
  }
  return make(parsed->term, std::move(context), std::move(dictionaries));
}

// Unknown members are skipped, so answers written by a later version stay readable; only the
// object form is read, as only that form is written.
constexpr gm_json::RecordOptions kAnswerRecord{.unknown = gm_json::UnknownFields::Skip,
                                               .forms = gm_json::Forms::ObjectOnly};

// The field names are the keys in stored answers. Renaming an optional one would silently lose
// that text from existing data, because the old key would then be skipped as unknown.
const gm_json::Record<HistoryAiContext>& json_record(gm_json::Tag<HistoryAiContext>) {
  using R = HistoryAiContext;
  static const gm_json::Record<R> record{"HistoryAiContext",
                                         {
                                             field("entry", &R::entry).optional(),
                                             field("translation", &R::translation).optional(),
                                             field("alternatives", &R::alternatives),
                                             field("explanation", &R::explanation).optional(),
                                         },
                                         kAnswerRecord};
  return record;
}

const gm_json::Record<HistoryDictionaryResult>& json_record(gm_json::Tag<HistoryDictionaryResult>) {
  using R = HistoryDictionaryResult;
  // Built on the first call and shared from then on; initialization of a local static is
  // thread-safe, and the returned reference stays valid until the program exits.
  static const gm_json::Record<R> record{"HistoryDictionaryResult",
                                         {
                                             field("title", &R::title),
                                             field("source_language", &R::source_language),
                                             field("target_language", &R::target_language),
                                             field("lookup", &R::lookup),
                                         },
                                         kAnswerRecord};
  return record;
}

// Nests the two records above through its member types. The JSON export writes answers with this
// same description, so a change to the keys alters exported files as well as stored answers.
const gm_json::Record<HistoryAnswer>& json_record(gm_json::Tag<HistoryAnswer>) {
  using R = HistoryAnswer;
  static const gm_json::Record<R> record{"HistoryAnswer",
                                         {
                                             field("term", &R::term),
                                             field("ai_context", &R::ai_context).optional(),
                                             field("dictionaries", &R::dictionaries),
                                         },
                                         kAnswerRecord};
  return record;
}

}  // namespace glimmary::history::store
