#pragma once

// The words of a text as the builder reads glosses and corpora: runs of ASCII letters in lower
// case; anything else separates them.

#include <cstddef>
#include <string>
#include <string_view>

namespace gm_pack_builder {

inline bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Calls f(word) for each word of at least `min_letters` letters.
template <class F>
void for_each_word(std::string_view text, std::size_t min_letters, F&& f) {
  std::string word;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && is_letter(text[i])) {
      word.push_back(lower(text[i]));
      continue;
    }
    if (!word.empty() && word.size() >= min_letters) f(word);
    word.clear();
  }
}

}  // namespace gm_pack_builder
