#include "gm-term-selection/term_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

namespace to = gm_term_selection::term_options;
namespace kind = gm_term_selection::term_options::kind;

using Forms = std::vector<std::string>;

// Declared first so that it is this process's first use of the table.
TEST(JapaneseBaseForms, ConcurrentFirstUseAgrees) {
  std::vector<Forms> results(8);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&result] { result = to::japanese_base_forms("書かなかった"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& result : results) EXPECT_EQ(result, results.front());
  EXPECT_EQ(to::japanese_inflections().data(), to::japanese_inflections().data());
}

TEST(JapaneseInflections, TableShape) {
  const auto rules = to::japanese_inflections();
  ASSERT_EQ(rules.size(), 304u);
  struct Case {
    std::size_t number;  // 1-based, as the table is read
    to::JapaneseInflection rule;
  };
  const std::vector<Case> cases = {
      {1, {"かない", "く", kind::kAdjective, kind::kGodan}},
      {12, {"き", "く", 0, kind::kGodan}},
      {17, {"いて", "く", kind::kTeForm, kind::kGodan}},
      {21, {"がない", "ぐ", kind::kAdjective, kind::kGodan}},
      {166, {"います", "う", kind::kMasuForm, kind::kGodan}},
      {172, {"い", "う", 0, kind::kGodan}},
      {180, {"ったり", "う", 0, kind::kGodan}},
      {181, {"行って", "行く", kind::kTeForm, kind::kGodan}},
      {223, {"する", "", kind::kSuru, kind::kNominal}},
      {304, {"でしょう", "", 0, kind::kNominal}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const auto& rule = rules[c.number - 1];
    EXPECT_EQ(rule.suffix, c.rule.suffix);
    EXPECT_EQ(rule.replacement, c.rule.replacement);
    EXPECT_EQ(rule.input_kinds, c.rule.input_kinds);
    EXPECT_EQ(rule.output_kind, c.rule.output_kind);
  }
}

TEST(JapaneseBaseForms, Examples) {
  const std::vector<std::pair<std::string, Forms>> cases = {
      {"書かなかった",
       {"書かなかつ", "書かなかる", "書かなかう", "書かなかっる", "書かない", "書く", "書かる"}},
      {"静かな", {"静か"}},
      {"読んでいる", {"読ぬ", "読ぶ", "読む"}},
      {"来ない", {"来なう", "来る"}},
      {"する", {}},
      {"漢字", {}},
      {"", {}},
      {"hello", {}},
      // Several passes through the polite, suru and nominal rules.
      {"勉強しました",
       {"勉強します", "勉強しましる", "勉強しまする", "勉強しま", "勉強す", "勉強しる", "勉強する",
        "勉強"}},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(to::japanese_base_forms(input), expected);
  }
}

TEST(JapaneseBaseForms, LongChainsGiveFewDistinctForms) {
  for (const char* input : {"食べさせられていなかったら", "行ってしまっていませんでした",
                            "見てもらってくださいませんでした"}) {
    SCOPED_TRACE(input);
    const auto forms = to::japanese_base_forms(input);
    EXPECT_LE(forms.size(), 32u);
    for (std::size_t i = 0; i < forms.size(); ++i) {
      for (std::size_t j = i + 1; j < forms.size(); ++j) EXPECT_NE(forms[i], forms[j]);
      EXPECT_NE(forms[i], input);
    }
  }
}

}  // namespace
