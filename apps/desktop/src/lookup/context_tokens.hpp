#pragma once

// The two lists of on-screen words that the dictionary ranking weighs senses against: strong
// tokens from the recognised text round the chosen word, weak tokens from the foreground
// application's name and window title. Tokens keep the source text's bytes (case, apostrophes).

#include "lookup/model.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::lookup::flow {

inline constexpr std::size_t kStrongTokenLimit = 32;
inline constexpr std::size_t kWeakTokenLimit = 16;

struct ContextTokens {
  std::vector<std::string> strong;  // at most 32
  std::vector<std::string> weak;    // at most 16
  friend bool operator==(const ContextTokens&, const ContextTokens&) = default;
};

// Strong tokens from the chosen word's OCR context; weak ones from the source context's name,
// then its window title.
ContextTokens build_context_tokens(const model::LookupRun& run, std::string_view source_language);

// Appends the tokens of `text` (tokenizer chosen by `language`) in order of first appearance,
// skipping tokens already present, until `tokens` holds `limit` entries. A full list is returned
// untouched and the text is not read.
void collect_context_tokens(std::vector<std::string>& tokens, std::string_view text,
                            std::string_view language, std::size_t limit);

// The flush step of the word tokenizer: moves `word` into `candidates` unless it is shorter than
// two characters or, lower-cased, a stop word of `language`. `word` is empty afterwards.
void filter_stop_words(std::vector<std::string>& candidates, std::string& word,
                       std::string_view language);

}  // namespace glimmary::lookup::flow
