#pragma once

// Korean dictionary-form candidates: verb and adjective stems with 다 attached, and nouns
// without their particles.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gm_term_selection::term_options::korean {

struct EndingForm {
  std::string text;
  std::uint64_t skip_end = 0;  // characters cut from the end of the word that it leaves out

  friend bool operator==(const EndingForm&, const EndingForm&) = default;
};

// Distinct forms in rule order, never the word itself; empty when no rule applies.
std::vector<EndingForm> strip_sentence_ending(std::string_view word);

}  // namespace gm_term_selection::term_options::korean
