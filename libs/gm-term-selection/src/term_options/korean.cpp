#include "gm-term-selection/term_options/korean.hpp"

#include "text.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

namespace gm_term_selection::term_options::korean {
namespace {

// Hangul syllable arithmetic (conjoining jamo behaviour).
constexpr char32_t kSyllableBase = 0xAC00;
constexpr char32_t kSyllableLast = 0xD7A3;
constexpr int kVowelCount = 21;
constexpr int kFinalCount = 28;
constexpr int kPerInitial = kVowelCount * kFinalCount;  // 588

constexpr int kFinalNone = 0;
constexpr int kFinalN = 4;     // ㄴ
constexpr int kFinalL = 8;     // ㄹ
constexpr int kFinalB = 17;    // ㅂ
constexpr int kFinalSs = 20;   // ㅆ
constexpr int kInitialH = 18;  // ㅎ

struct Syllable {
  int initial;
  int vowel;
  int final_consonant;
};

std::optional<Syllable> split(char32_t c) {
  if (c < kSyllableBase || c > kSyllableLast) return std::nullopt;
  const int index = static_cast<int>(c - kSyllableBase);
  return Syllable{index / kPerInitial, (index % kPerInitial) / kFinalCount, index % kFinalCount};
}

char32_t compose(int initial, int vowel, int final_consonant) {
  return kSyllableBase +
         static_cast<char32_t>((initial * kVowelCount + vowel) * kFinalCount + final_consonant);
}

constexpr std::array<std::u32string_view, 56> kEndings = {
    U"었습니다", U"았습니다", U"겠습니다", U"으십시오", U"습니다", U"습니까", U"었어요", U"았어요",
    U"었지만",   U"았지만",   U"었는데",   U"았는데",   U"으세요", U"으니까", U"으려고", U"십시오",
    U"겠어요",   U"었다",     U"았다",     U"었고",     U"았고",   U"으면",   U"으러",   U"어요",
    U"아요",     U"어서",     U"아서",     U"어도",     U"아도",   U"어야",   U"아야",   U"세요",
    U"는다",     U"는데",     U"지만",     U"고요",     U"네요",   U"지요",   U"겠다",   U"면서",
    U"려고",     U"니까",     U"도록",     U"는",       U"고",     U"지",     U"게",     U"기",
    U"면",       U"죠",       U"던",       U"을",       U"은",     U"어",     U"아",     U"자",
};

struct DroppedFinal {
  std::u32string_view ending;
  std::array<int, 2> finals;  // -1 marks an unused slot
};

constexpr std::array<DroppedFinal, 6> kDroppedFinals = {{
    {U"니다", {kFinalB, -1}},
    {U"니까", {kFinalB, -1}},
    {U"다", {kFinalN, -1}},
    {U"까요", {kFinalL, -1}},
    {U"게요", {kFinalL, -1}},
    {U"", {kFinalN, kFinalL}},
}};

constexpr std::array<std::u32string_view, 6> kGroupA = {U"요", U"서", U"도", U"야", U"라", U""};
constexpr std::array<std::u32string_view, 9> kGroupB = {U"습니다", U"어요", U"는데", U"지만", U"다",
                                                        U"어",     U"고",   U"던",   U"을"};

constexpr std::array<std::u32string_view, 37> kParticles = {
    U"에서부터", U"으로부터", U"에게서", U"한테서", U"에서는", U"에서도", U"에게는", U"으로는",
    U"까지",     U"부터",     U"에서",   U"에게",   U"한테",   U"께서",   U"으로",   U"처럼",
    U"보다",     U"마다",     U"조차",   U"밖에",   U"이나",   U"이랑",   U"하고",   U"와",
    U"과",       U"을",       U"를",     U"이",     U"가",     U"은",     U"는",     U"에",
    U"의",       U"도",       U"로",     U"만",     U"랑",
};

// Replacement vowels for a contracted syllable, by its vowel (and initial for ㅐ).
std::vector<int> replacement_vowels(const Syllable& s) {
  switch (s.vowel) {
    case 0:
      return {0, 18};
    case 1:
      return {s.initial == kInitialH ? 0 : 1};
    case 4:
      return {4, 18};
    case 5:
      return {5};
    case 6:
      return {20};
    case 9:
      return {8};
    case 10:
    case 11:
      return {11};
    case 14:
      return {13};
    default:
      return {};
  }
}

// The word "ends with" an ending only when it is longer than it (the empty ending: not empty).
std::optional<std::u32string> prefix_before(const std::u32string& word,
                                            std::u32string_view ending) {
  if (word.size() <= ending.size() || !word.ends_with(ending)) return std::nullopt;
  return word.substr(0, word.size() - ending.size());
}

}  // namespace

std::vector<EndingForm> strip_sentence_ending(std::string_view word_text) {
  const auto word = text::decode(word_text);
  std::vector<std::u32string> stems;

  for (auto ending : kEndings) {
    if (auto prefix = prefix_before(word, ending)) stems.push_back(std::move(*prefix));
  }

  for (const auto& row : kDroppedFinals) {
    auto prefix = prefix_before(word, row.ending);
    if (!prefix) continue;
    const auto s = split(prefix->back());
    if (!s ||
        std::find(row.finals.begin(), row.finals.end(), s->final_consonant) == row.finals.end()) {
      continue;
    }
    prefix->back() = compose(s->initial, s->vowel, kFinalNone);
    stems.push_back(std::move(*prefix));
  }

  auto contract = [&](std::span<const std::u32string_view> endings, int required_final) {
    for (auto ending : endings) {
      const auto prefix = prefix_before(word, ending);
      if (!prefix) continue;
      const auto s = split(prefix->back());
      if (!s || s->final_consonant != required_final) continue;
      for (int vowel : replacement_vowels(*s)) {
        auto stem = *prefix;
        stem.back() = compose(s->initial, vowel, kFinalNone);
        stems.push_back(std::move(stem));
      }
    }
  };
  contract(kGroupA, kFinalNone);
  contract(kGroupB, kFinalSs);

  std::vector<EndingForm> result;
  std::vector<std::u32string> seen;
  auto add = [&](std::u32string form, std::uint64_t skip_end) {
    if (form == word || std::find(seen.begin(), seen.end(), form) != seen.end()) return;
    result.push_back(EndingForm{text::encode(form), skip_end});
    seen.push_back(std::move(form));
  };

  for (const auto& stem : stems) {
    add(stem + U"다", 0);
    if (auto noun = prefix_before(stem, U"하")) add(std::move(*noun), 0);
  }
  for (auto particle : kParticles) {
    if (auto prefix = prefix_before(word, particle)) add(std::move(*prefix), particle.size());
  }
  return result;
}

}  // namespace gm_term_selection::term_options::korean
