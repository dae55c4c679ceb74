#pragma once

// Candidate terms around the pointer: ranked character spans for scripts written without
// spaces, and the building blocks the driver uses for spaced scripts. Pure functions; the only
// effect is appending to the list a caller passes in.

#include "gm-term-selection/types.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gm_term_selection::term_options {

// An options list never holds more than this many entries.
inline constexpr std::size_t kMaxOptions = 200;

// Derived dictionary forms of a span's text (the Japanese base forms, or nothing).
using VariantsFn = std::function<std::vector<std::string>(std::string_view)>;

// Appends the ranked spans of the joined run around tokens[cursor_token] that contain the
// pointer character and are at most max_len characters long, each followed by its variants
// when it starts on a word boundary. cursor_token must be a valid index.
void build_options(std::vector<TermOption>& options, std::span<const LineToken> tokens,
                   std::size_t cursor_token, double cursor_coordinate, std::size_t max_len,
                   const VariantsFn& variants);

// Appends unless the text is blank, the list is full or an option with the same bytes exists.
void push_option(std::vector<TermOption>& options, std::string text, TermSpan span);

// Character index of the pointer inside the token (x/width, or y/height when vertical).
std::uint64_t pointer_char(const LineToken& token, double cursor_coordinate);

// Whether word is an article of the two-letter language code (ASCII letters case-insensitive).
bool is_article(std::string_view language, std::string_view word);

struct Continuation {
  bool continues = false;
  std::size_t next = 0;  // index + 1, or the token count for an invalid index
};

// Whether the word's first character is lower case (a to z, or a Unicode Lowercase character
// from U+00AA on); false for an empty word.
bool starts_lower(std::string_view word);

// Whether tokens[index] is the first half of a word hyphenated across a line break.
Continuation continues_on_next_line(std::span<const LineToken> tokens, std::size_t index);

// The word after an elided article or preposition (first apostrophe only).
std::optional<WordVariant> split_elision(std::string_view word,
                                         std::span<const std::string_view> prefixes);

// Parts of a long German word that contain the pointer character, longest first.
std::vector<WordVariant> compound_candidates(std::string_view word, std::uint64_t cursor_char);

// Lower-cased text with its first character upper-cased (full mappings).
std::string span_text(std::u32string_view chars);

// Word kinds of the Japanese inflection rules, one bit each.
namespace kind {
inline constexpr std::uint16_t kIchidan = 0x01;
inline constexpr std::uint16_t kGodan = 0x02;
inline constexpr std::uint16_t kSuru = 0x04;
inline constexpr std::uint16_t kKuru = 0x08;
inline constexpr std::uint16_t kAdjective = 0x10;
inline constexpr std::uint16_t kNominal = 0x20;
inline constexpr std::uint16_t kTeForm = 0x40;
inline constexpr std::uint16_t kMasuForm = 0x80;
inline constexpr std::uint16_t kDictionaryKinds = 0x3F;
}  // namespace kind

struct JapaneseInflection {
  std::string suffix;
  std::string replacement;    // may be empty
  std::uint16_t input_kinds;  // 0: only applies to the input text itself
  std::uint16_t output_kind;
};

// The inflection rule table, built once on first use (safe from several threads).
std::span<const JapaneseInflection> japanese_inflections();

// Dictionary forms reachable by removing up to six layers of inflection; at most 32, distinct.
std::vector<std::string> japanese_base_forms(std::string_view text);

}  // namespace gm_term_selection::term_options
