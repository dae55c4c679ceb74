// The Japanese inflection table and the breadth-first search that undoes inflections.

#include "gm-term-selection/term_options.hpp"

#include "text.hpp"

#include <array>
#include <string_view>

namespace gm_term_selection::term_options {
namespace {

using namespace kind;

struct GodanClass {
  std::string_view ending;
  std::string_view a_row, i_row, e_row, o_row, te_form, ta_form;
};

constexpr std::array<GodanClass, 9> kGodanClasses = {{
    {"く", "か", "き", "け", "こ", "いて", "いた"},
    {"ぐ", "が", "ぎ", "げ", "ご", "いで", "いだ"},
    {"す", "さ", "し", "せ", "そ", "して", "した"},
    {"つ", "た", "ち", "て", "と", "って", "った"},
    {"ぬ", "な", "に", "ね", "の", "んで", "んだ"},
    {"ぶ", "ば", "び", "べ", "ぼ", "んで", "んだ"},
    {"む", "ま", "み", "め", "も", "んで", "んだ"},
    {"る", "ら", "り", "れ", "ろ", "って", "った"},
    {"う", "わ", "い", "え", "お", "って", "った"},
}};

enum class Stem { A, I, E, O, Te, Ta };

struct GodanPattern {
  Stem stem;
  std::string_view tail;
  std::uint16_t input_kinds;
};

constexpr std::array<GodanPattern, 20> kGodanPatterns = {{
    {Stem::A, "ない", kAdjective},
    {Stem::A, "ず", 0},
    {Stem::A, "ずに", 0},
    {Stem::A, "れる", kIchidan},
    {Stem::A, "せる", kIchidan},
    {Stem::I, "ます", kMasuForm},
    {Stem::I, "たい", kAdjective},
    {Stem::I, "ながら", 0},
    {Stem::I, "そう", 0},
    {Stem::I, "すぎる", kIchidan},
    {Stem::I, "なさい", 0},
    {Stem::I, "", 0},
    {Stem::E, "る", kIchidan},
    {Stem::E, "ば", 0},
    {Stem::E, "", 0},
    {Stem::O, "う", 0},
    {Stem::Te, "", kTeForm},
    {Stem::Ta, "", 0},
    {Stem::Ta, "ら", 0},
    {Stem::Ta, "り", 0},
}};

struct FixedRule {
  std::string_view suffix;
  std::string_view replacement;
  std::uint16_t input_kinds;
  std::uint16_t output_kind;
};

constexpr FixedRule kFixedRules[] = {
    {"行って", "行く", kTeForm, kGodan},
    {"行った", "行く", 0, kGodan},
    {"いって", "いく", kTeForm, kGodan},
    {"いった", "いく", 0, kGodan},
    {"ない", "る", kAdjective, kIchidan},
    {"ず", "る", 0, kIchidan},
    {"ずに", "る", 0, kIchidan},
    {"ます", "る", kMasuForm, kIchidan},
    {"たい", "る", kAdjective, kIchidan},
    {"た", "る", 0, kIchidan},
    {"たら", "る", 0, kIchidan},
    {"たり", "る", 0, kIchidan},
    {"て", "る", kTeForm, kIchidan},
    {"られる", "る", kIchidan, kIchidan},
    {"れる", "る", kIchidan, kIchidan},
    {"させる", "る", kIchidan, kIchidan},
    {"よう", "る", 0, kIchidan},
    {"れば", "る", 0, kIchidan},
    {"ろ", "る", 0, kIchidan},
    {"よ", "る", 0, kIchidan},
    {"ながら", "る", 0, kIchidan},
    {"そう", "る", 0, kIchidan},
    {"すぎる", "る", kIchidan, kIchidan},
    {"なさい", "る", 0, kIchidan},
    {"しない", "する", kAdjective, kSuru},
    {"せず", "する", 0, kSuru},
    {"します", "する", kMasuForm, kSuru},
    {"したい", "する", kAdjective, kSuru},
    {"した", "する", 0, kSuru},
    {"したら", "する", 0, kSuru},
    {"したり", "する", 0, kSuru},
    {"して", "する", kTeForm, kSuru},
    {"される", "する", kIchidan, kSuru},
    {"させる", "する", kIchidan, kSuru},
    {"しよう", "する", 0, kSuru},
    {"すれば", "する", 0, kSuru},
    {"しろ", "する", 0, kSuru},
    {"せよ", "する", 0, kSuru},
    {"しながら", "する", 0, kSuru},
    {"しそう", "する", 0, kSuru},
    {"しすぎる", "する", kIchidan, kSuru},
    {"しなさい", "する", 0, kSuru},
    {"する", "", kSuru, kNominal},
    {"来ない", "来る", kAdjective, kKuru},
    {"こない", "くる", kAdjective, kKuru},
    {"来ます", "来る", kMasuForm, kKuru},
    {"きます", "くる", kMasuForm, kKuru},
    {"来たい", "来る", kAdjective, kKuru},
    {"きたい", "くる", kAdjective, kKuru},
    {"来た", "来る", 0, kKuru},
    {"きた", "くる", 0, kKuru},
    {"来たら", "来る", 0, kKuru},
    {"きたら", "くる", 0, kKuru},
    {"来て", "来る", kTeForm, kKuru},
    {"きて", "くる", kTeForm, kKuru},
    {"来られる", "来る", kIchidan, kKuru},
    {"こられる", "くる", kIchidan, kKuru},
    {"来させる", "来る", kIchidan, kKuru},
    {"こさせる", "くる", kIchidan, kKuru},
    {"来よう", "来る", 0, kKuru},
    {"こよう", "くる", 0, kKuru},
    {"来れば", "来る", 0, kKuru},
    {"くれば", "くる", 0, kKuru},
    {"来い", "来る", 0, kKuru},
    {"こい", "くる", 0, kKuru},
    {"ました", "ます", 0, kMasuForm},
    {"ません", "ます", 0, kMasuForm},
    {"ませんでした", "ます", 0, kMasuForm},
    {"ましょう", "ます", 0, kMasuForm},
    {"まして", "ます", 0, kMasuForm},
    {"ましたら", "ます", 0, kMasuForm},
    {"かった", "い", 0, kAdjective},
    {"かったら", "い", 0, kAdjective},
    {"くて", "い", 0, kAdjective},
    {"く", "い", 0, kAdjective},
    {"くない", "い", kAdjective, kAdjective},
    {"くなる", "い", kGodan, kAdjective},
    {"ければ", "い", 0, kAdjective},
    {"さ", "い", 0, kAdjective},
    {"そう", "い", 0, kAdjective},
    {"すぎる", "い", kIchidan, kAdjective},
    {"ている", "て", kIchidan, kTeForm},
    {"でいる", "で", kIchidan, kTeForm},
    {"てる", "て", kIchidan, kTeForm},
    {"でる", "で", kIchidan, kTeForm},
    {"てしまう", "て", kGodan, kTeForm},
    {"でしまう", "で", kGodan, kTeForm},
    {"ちゃう", "て", kGodan, kTeForm},
    {"じゃう", "で", kGodan, kTeForm},
    {"ておく", "て", kGodan, kTeForm},
    {"でおく", "で", kGodan, kTeForm},
    {"とく", "て", kGodan, kTeForm},
    {"どく", "で", kGodan, kTeForm},
    {"てある", "て", kGodan, kTeForm},
    {"である", "で", kGodan, kTeForm},
    {"てみる", "て", kIchidan, kTeForm},
    {"でみる", "で", kIchidan, kTeForm},
    {"ていく", "て", kGodan, kTeForm},
    {"でいく", "で", kGodan, kTeForm},
    {"てくる", "て", kKuru, kTeForm},
    {"でくる", "で", kKuru, kTeForm},
    {"てくれる", "て", kIchidan, kTeForm},
    {"でくれる", "で", kIchidan, kTeForm},
    {"てあげる", "て", kIchidan, kTeForm},
    {"であげる", "で", kIchidan, kTeForm},
    {"てもらう", "て", kGodan, kTeForm},
    {"でもらう", "で", kGodan, kTeForm},
    {"てください", "て", 0, kTeForm},
    {"でください", "で", 0, kTeForm},
    {"ても", "て", 0, kTeForm},
    {"でも", "で", 0, kTeForm},
    {"ては", "て", 0, kTeForm},
    {"では", "で", 0, kTeForm},
    {"てから", "て", 0, kTeForm},
    {"でから", "で", 0, kTeForm},
    {"な", "", 0, kNominal},
    {"だ", "", 0, kNominal},
    {"だった", "", 0, kNominal},
    {"です", "", 0, kNominal},
    {"でした", "", 0, kNominal},
    {"じゃない", "", kAdjective, kNominal},
    {"ではない", "", kAdjective, kNominal},
    {"だろう", "", 0, kNominal},
    {"でしょう", "", 0, kNominal},
};

std::string_view stem_of(const GodanClass& c, Stem stem) {
  switch (stem) {
    case Stem::A:
      return c.a_row;
    case Stem::I:
      return c.i_row;
    case Stem::E:
      return c.e_row;
    case Stem::O:
      return c.o_row;
    case Stem::Te:
      return c.te_form;
    case Stem::Ta:
      return c.ta_form;
  }
  return {};
}

std::vector<JapaneseInflection> build_table() {
  std::vector<JapaneseInflection> rules;
  rules.reserve(kGodanClasses.size() * kGodanPatterns.size() + std::size(kFixedRules));
  for (const auto& c : kGodanClasses) {
    for (const auto& p : kGodanPatterns) {
      rules.push_back(JapaneseInflection{std::string(stem_of(c, p.stem)) + std::string(p.tail),
                                         std::string(c.ending), p.input_kinds, kGodan});
    }
  }
  for (const auto& r : kFixedRules) {
    rules.push_back(JapaneseInflection{std::string(r.suffix), std::string(r.replacement),
                                       r.input_kinds, r.output_kind});
  }
  return rules;
}

// The table in code points, as the search compares it.
struct CompiledRule {
  std::u32string suffix;
  std::u32string replacement;
  std::uint16_t input_kinds;
  std::uint16_t output_kind;
};

struct Table {
  std::vector<JapaneseInflection> rules;
  std::vector<CompiledRule> compiled;
};

const Table& table() {
  // A function-local static: built by the first caller, concurrent first callers wait for it.
  static const Table instance = [] {
    Table t{build_table(), {}};
    t.compiled.reserve(t.rules.size());
    for (const auto& r : t.rules) {
      t.compiled.push_back(CompiledRule{text::decode(r.suffix), text::decode(r.replacement),
                                        r.input_kinds, r.output_kind});
    }
    return t;
  }();
  return instance;
}

constexpr int kMaxPasses = 6;
constexpr std::size_t kMaxResults = 32;

struct Form {
  std::u32string text;
  std::uint16_t kind;
};

}  // namespace

std::span<const JapaneseInflection> japanese_inflections() {
  return table().rules;
}

std::vector<std::string> japanese_base_forms(std::string_view input_text) {
  const auto& rules = table().compiled;
  const auto input = text::decode(input_text);
  std::vector<Form> results;
  std::vector<Form> frontier{Form{input, 0}};

  bool full = false;
  for (int pass = 0; pass < kMaxPasses && !full; ++pass) {
    std::vector<Form> next;
    for (const auto& item : frontier) {
      for (const auto& rule : rules) {
        if (pass > 0 && (item.kind & rule.input_kinds) == 0) continue;
        if (!item.text.ends_with(rule.suffix)) continue;
        if (item.text.size() == rule.suffix.size() && rule.replacement.size() < 2) continue;
        auto produced = item.text.substr(0, item.text.size() - rule.suffix.size());
        produced += rule.replacement;
        if (produced == input) continue;
        const bool known = std::any_of(results.begin(), results.end(), [&](const Form& f) {
          return f.kind == rule.output_kind && f.text == produced;
        });
        if (known) continue;
        results.push_back(Form{produced, rule.output_kind});
        next.push_back(Form{std::move(produced), rule.output_kind});
        if (results.size() >= kMaxResults) {
          full = true;
          break;
        }
      }
      if (full) break;
    }
    if (next.empty()) break;
    frontier = std::move(next);
  }

  std::vector<std::string> forms;
  std::vector<const std::u32string*> kept;
  for (const auto& r : results) {
    if ((r.kind & kDictionaryKinds) == 0) continue;
    const bool repeated = std::any_of(kept.begin(), kept.end(),
                                      [&](const std::u32string* k) { return *k == r.text; });
    if (repeated) continue;
    kept.push_back(&r.text);
    forms.push_back(text::encode(r.text));
  }
  return forms;
}

}  // namespace gm_term_selection::term_options
