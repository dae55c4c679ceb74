#include "gm-term-selection/term_options/korean.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using gm_term_selection::term_options::korean::EndingForm;
using gm_term_selection::term_options::korean::strip_sentence_ending;

TEST(StripSentenceEnding, Examples) {
  const std::vector<std::pair<std::string, std::vector<EndingForm>>> cases = {
      {"먹었어요",
       {{"먹다", 0},
        {"먹었다", 0},
        {"먹었어다", 0},
        {"먹었으다", 0},
        {"먹어다", 0},
        {"먹으다", 0}}},
      {"했어요", {{"했다", 0}, {"했어다", 0}, {"했으다", 0}, {"하다", 0}}},
      {"공부합니다", {{"공부하다", 0}, {"공부", 0}, {"공부합니다다", 0}, {"공부합니드다", 0}}},
      {"학교에서", {{"학교에다", 0}, {"학교에서다", 0}, {"학교에스다", 0}, {"학교", 2}}},
      // A word that is exactly an ending or particle gets nothing from that rule.
      {"에서", {{"에다", 0}, {"에서다", 0}, {"에스다", 0}}},
      {"다", {{"다다", 0}, {"드다", 0}}},
      // Group A on the word's own last syllable.
      {"나라", {{"나다", 0}, {"느다", 0}, {"나라다", 0}, {"나르다", 0}}},
      // No syllable before the ending: only the plain removal (and the particle).
      {"abc고", {{"abc다", 0}}},
      {"123는", {{"123다", 0}, {"123느다", 0}, {"123", 1}}},
      // Dropped final ㄹ before 까요, and ㅕ contracting to ㅣ.
      {"살까요", {{"사다", 0}, {"살까다", 0}, {"살끄다", 0}}},
      {"가셔", {{"가시다", 0}}},
      {"", {}},
      {"hello", {}},
  };
  for (const auto& [word, expected] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(strip_sentence_ending(word), expected);
  }
}

}  // namespace
