/*
 * Turns on-screen text into bounded token lists without duplicates. Each source text goes through
 * collect_context_tokens, which picks a tokenizer by language code: Japanese, Korean and Chinese
 * text is cut into runs of its own script and then into pairs, while text in other languages is
 * split into words that pass a length check and a stop-word check. Both tokenizers work on decoded
 * characters that are views into the source text, so that text must outlive the decoding, but the
 * tokens they produce are owned copies.
 */
#include "lookup/context_tokens.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace glimmary::lookup::flow {
namespace {

// The entries must be lower-case, because is_stop_word compares them with a word that has already
// been lower-cased.
struct StopWords {
  std::string_view language;
  std::vector<std::string_view> words;
};

const std::array<StopWords, 7>& stop_word_lists() {
  static const std::array<StopWords, 7> lists{{
      {"de", {"der", "die", "das", "ein", "eine", "und", "oder", "von", "zu"}},
      {"en", {"a", "an", "and", "as", "at", "by", "for", "in", "of", "or", "the", "to"}},
      {"es", {"de", "el", "la", "las", "los", "o", "un", "una", "y"}},
      {"fr", {"de", "des", "du", "et", "la", "le", "les", "ou", "un", "une"}},
      {"it", {"con", "di", "e", "il", "la", "o", "per", "un", "una"}},
      {"pt", {"a", "de", "do", "e", "o", "ou", "para", "um", "uma"}},
      {"ru", {"в", "для", "и", "из", "на", "о", "от", "по", "с"}},
  }};
  return lists;
}

// One decoded character and its bytes in the source text.
struct Char {
  UChar32 code = 0;
  std::string_view bytes;
};

// Invalid bytes come out as U+FFFD one at a time, so they separate words and never join a token.
std::vector<Char> decode(std::string_view text) {
  std::vector<Char> out;
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT is a macro that advances i itself, so the start offset has to be saved first to cut
    // out the character's bytes. It leaves c negative for an ill-formed sequence.
    U8_NEXT(data, i, length, c);
    if (c < 0) c = 0xFFFD;
    out.push_back(
        {c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start))});
  }
  return out;
}

// ASCII is answered without a Unicode property lookup. Beyond it, numbers that are not plain
// digits count too, so U+00BD (one half) is part of a word, while an underscore or a hyphen splits
// one.
bool is_alphanumeric(UChar32 c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_apostrophe(UChar32 c) {
  return c == 0x0027 || c == 0x2019;
}

bool is_ideograph(UChar32 c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF);
}
// The range spans hiragana and katakana, including the long-vowel mark U+30FC, so a loanword
// containing it stays in one run.
bool is_kana(UChar32 c) {
  return c >= 0x3040 && c <= 0x30FF;
}
bool is_hangul_syllable(UChar32 c) {
  return c >= 0xAC00 && c <= 0xD7A3;
}

enum class Script { Japanese, Korean, Chinese };

bool is_run_char(Script script, UChar32 c) {
  switch (script) {
    case Script::Japanese:
      return is_kana(c) || is_ideograph(c);
    case Script::Chinese:
      return is_ideograph(c);
    case Script::Korean:
      return is_hangul_syllable(c);
  }
  return false;
}

// Emits the tokens of one finished run and empties it. A run of three or more characters gives
// overlapping pairs and a shorter one is kept whole; ideographs are then added singly. The
// Japanese run 東京都 gives 東京, 京都, 東, 京, 都. A lone ideograph comes out twice, and
// collect_context_tokens drops the repeat.
void flush_run(Script script, std::vector<Char>& run, std::vector<std::string>& out) {
  if (run.empty()) return;
  if (run.size() >= 3) {
    for (std::size_t i = 0; i + 1 < run.size(); ++i) {
      std::string pair(run[i].bytes);
      pair += run[i + 1].bytes;
      out.push_back(std::move(pair));
    }
  } else {
    std::string whole;
    for (const Char& c : run) whole += c.bytes;
    out.push_back(std::move(whole));
  }
  if (script != Script::Korean) {
    for (const Char& c : run) {
      if (is_ideograph(c.code)) out.emplace_back(c.bytes);
    }
  }
  run.clear();
}

std::vector<std::string> run_tokens(Script script, std::string_view text) {
  std::vector<std::string> out;
  std::vector<Char> run;
  for (const Char& c : decode(text)) {
    if (is_run_char(script, c.code)) {
      run.push_back(c);
    } else {
      flush_run(script, run, out);
    }
  }
  // Text can end inside a run, so the last one is flushed here; an empty run adds nothing.
  flush_run(script, run, out);
  return out;
}

// An apostrophe joins a word only between two word characters: "don't" stays one token, while
// "dogs'" gives "dogs". Each separator flushes the word collected so far, and an empty word from
// two separators in a row is dropped by the length check.
std::vector<std::string> word_tokens(std::string_view text, std::string_view language) {
  std::vector<std::string> out;
  std::string word;
  const std::vector<Char> chars = decode(text);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const Char& c = chars[i];
    if (is_alphanumeric(c.code)) {
      word += c.bytes;
    } else if (is_apostrophe(c.code) && !word.empty() && i + 1 < chars.size() &&
               is_alphanumeric(chars[i + 1].code)) {
      word += c.bytes;
    } else {
      filter_stop_words(out, word, language);
    }
  }
  filter_stop_words(out, word, language);
  return out;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts
    // characters: "é" has two bytes and counts as one.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The root locale keeps the result independent of the user's system language; under Turkish rules
// "I" would not become "i".
std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// A code without a list, or a longer tag such as pt-BR, has no stop words, so its words are all
// kept.
bool is_stop_word(std::string_view lowered, std::string_view language) {
  if (language.size() != 2) return false;
  for (const StopWords& list : stop_word_lists()) {
    if (list.language == language) {
      return std::find(list.words.begin(), list.words.end(), lowered) != list.words.end();
    }
  }
  return false;
}

}  // namespace

void filter_stop_words(std::vector<std::string>& candidates, std::string& word,
                       std::string_view language) {
  // Emptying the word before the checks lets the caller start the next one even when this one is
  // rejected.
  std::string taken = std::exchange(word, std::string());
  if (scalar_count(taken) < 2) return;
  if (is_stop_word(lower(taken), language)) return;
  candidates.push_back(std::move(taken));
}

void collect_context_tokens(std::vector<std::string>& tokens, std::string_view text,
                            std::string_view language, std::size_t limit) {
  if (tokens.size() >= limit) return;
  std::vector<std::string> candidates;
  if (language == "ja") {
    candidates = run_tokens(Script::Japanese, text);
  } else if (language == "ko") {
    candidates = run_tokens(Script::Korean, text);
  } else if (language == "zh-Hans" || language == "zh-Hant") {
    candidates = run_tokens(Script::Chinese, text);
  } else {
    candidates = word_tokens(text, language);
  }
  // The comparison is by exact bytes, so "Word" and "word" are both kept. With a limit of 16 and
  // 14 tokens present, the first two new candidates are taken.
  for (std::string& candidate : candidates) {
    if (tokens.size() >= limit) break;
    if (std::find(tokens.begin(), tokens.end(), candidate) != tokens.end()) continue;
    tokens.push_back(std::move(candidate));
  }
}

ContextTokens build_context_tokens(const model::LookupRun& run, std::string_view source_language) {
  ContextTokens tokens;
  if (const auto* word = run.snapshot.recognition.word(); word != nullptr && word->ocr_context) {
    collect_context_tokens(tokens.strong, *word->ocr_context, source_language, kStrongTokenLimit);
  }
  if (const auto& source = run.snapshot.source_context) {
    collect_context_tokens(tokens.weak, source->app_name, source_language, kWeakTokenLimit);
    // The title shares the list and limit with the application name: if the name gave 2 tokens,
    // the title can add at most 14.
    if (source->window_title) {
      collect_context_tokens(tokens.weak, *source->window_title, source_language, kWeakTokenLimit);
    }
  }
  return tokens;
}

}  // namespace glimmary::lookup::flow
