// Random recognised words through every operation: nothing may crash, hang or hand back a
// character range outside the words it was built from.

#include "gm-term-selection/ocr.hpp"
#include "gm-term-selection/term_options.hpp"
#include "gm-term-selection/term_options/korean.hpp"
#include "gm-term-selection/variants.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using gm_term_selection::LineToken;
using gm_term_selection::TermOption;
namespace ocr = gm_term_selection::ocr;
namespace to = gm_term_selection::term_options;

std::size_t chars_of(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  std::string word() {
    // Pieces the rules look for, mixed with arbitrary scalars of every plane.
    static const std::array<const char*, 24> kPieces = {
        "'",  "’",  "-",    "s",    "lo",   "me", "iendo", "ando", "었", "어요", "에서", "다",
        "하", "た", "って", "ない", "する", "来", "ん",    "で",   "ß",  "ǆ",    "İ",    " "};
    std::string out;
    const int length = pick(0, 12);
    for (int i = 0; i < length; ++i) {
      switch (pick(0, 3)) {
        case 0:
          out += kPieces[static_cast<std::size_t>(pick(0, kPieces.size() - 1))];
          break;
        case 1:
          append_utf8(out, static_cast<char32_t>(pick('a', 'z')));
          break;
        case 2:
          append_utf8(out, static_cast<char32_t>(pick(0xAC00, 0xD7A3)));
          break;
        default: {
          char32_t c;
          do c = static_cast<char32_t>(pick(1, 0x10FFFF));
          while (c >= 0xD800 && c <= 0xDFFF);
          append_utf8(out, c);
        }
      }
    }
    return out;
  }

  double number() {
    switch (pick(0, 9)) {
      case 0:
        return std::numeric_limits<double>::quiet_NaN();
      case 1:
        return std::numeric_limits<double>::infinity();
      case 2:
        return -std::numeric_limits<double>::infinity();
      case 3:
        return 0.0;
      case 4:
        return -static_cast<double>(pick(0, 100));
      default:
        return static_cast<double>(pick(0, 400)) / 2.0;
    }
  }

  std::vector<LineToken> tokens() {
    std::vector<LineToken> out(static_cast<std::size_t>(pick(1, 8)));
    std::uint64_t line = 0;
    for (auto& t : out) {
      t.text = word();
      t.x = number();
      t.y = number();
      t.width = number();
      t.height = number();
      if (pick(0, 3) == 0) ++line;
      t.line = line;
      t.vertical = pick(0, 4) == 0;
      t.joined = pick(0, 2) != 0;
      t.ends_with_hyphen = pick(0, 3) == 0;
    }
    return out;
  }

  int pick(std::int64_t low, std::int64_t high) {
    return static_cast<int>(std::uniform_int_distribution<std::int64_t>(low, high)(rng_));
  }

 private:
  std::mt19937 rng_;
};

// The text a span covers, rebuilt from the words with word_span.
std::string covered(const std::vector<LineToken>& tokens, const TermOption& o) {
  std::string out;
  for (auto i = o.span.first_token; i <= o.span.last_token; ++i) {
    const auto& text = tokens[i].text;
    const auto n = chars_of(text);
    const auto start = i == o.span.first_token ? o.span.skip_start : 0;
    const auto end = i == o.span.last_token ? n - o.span.skip_end : n;
    out += ocr::word_span(text, start, end);
  }
  return out;
}

TEST(Fuzz, SpanCandidatesStayInsideTheirWords) {
  Generator gen(20240613);
  for (int round = 0; round < 3000; ++round) {
    const auto tokens = gen.tokens();
    const auto cursor = static_cast<std::size_t>(gen.pick(0, tokens.size() - 1));
    const bool japanese = gen.pick(0, 1) == 0;
    std::vector<TermOption> options;
    const to::VariantsFn forms = japanese
                                     ? to::VariantsFn(to::japanese_base_forms)
                                     : [](std::string_view) { return std::vector<std::string>{}; };
    to::build_options(options, tokens, cursor, gen.number(), japanese ? 16 : 8, forms);
    ASSERT_LE(options.size(), to::kMaxOptions);
    for (const auto& o : options) {
      SCOPED_TRACE(o.text);
      ASSERT_LE(o.span.first_token, o.span.last_token);
      ASSERT_LT(o.span.last_token, tokens.size());
      ASSERT_LT(o.span.skip_start, chars_of(tokens[o.span.first_token].text));
      ASSERT_LT(o.span.skip_end, chars_of(tokens[o.span.last_token].text));
      if (o.span.first_token == o.span.last_token) {
        ASSERT_LT(o.span.skip_start + o.span.skip_end, chars_of(tokens[o.span.first_token].text));
      }
      const auto rect = ocr::selection_rect(tokens, o.span, cursor);
      (void)rect;
    }
    // A span's own text is exactly what it covers; variants carry the span they came from.
    if (!japanese) {
      for (const auto& o : options) {
        ASSERT_EQ(o.text, covered(tokens, o));
      }
    }
  }
}

TEST(Fuzz, WordRulesStayInsideTheWord) {
  Generator gen(7);
  static const std::array<const char*, 11> kLanguages = {"en", "fr", "it", "pt", "es",     "de",
                                                         "ko", "ru", "xx", "",   "zh-Hans"};
  for (int round = 0; round < 3000; ++round) {
    const auto word = gen.word();
    const auto n = chars_of(word);
    const auto pointer = static_cast<std::uint64_t>(gen.pick(0, n + 2));
    for (const char* language : kLanguages) {
      for (const auto& v : gm_term_selection::variants::word_variants(language, word, pointer)) {
        SCOPED_TRACE(std::string(language) + " " + word + " -> " + v.text);
        ASSERT_LE(v.skip_start + v.skip_end, n);
      }
      (void)to::is_article(language, word);
    }
    for (const auto& form : gm_term_selection::term_options::korean::strip_sentence_ending(word)) {
      ASSERT_LE(form.skip_end, n);
    }
    ASSERT_LE(to::japanese_base_forms(word).size(), 32u);
    ASSERT_LE(to::compound_candidates(word, pointer).size(), 204u);
    const auto a = static_cast<std::uint64_t>(gen.pick(0, n + 3));
    const auto b = static_cast<std::uint64_t>(gen.pick(0, n + 3));
    const auto slice = ocr::word_span(word, std::min(a, b), std::max(a, b));
    ASSERT_LE(slice.size(), word.size());
  }
}

TEST(Fuzz, LineContinuationNeverReadsPastTheList) {
  Generator gen(99);
  for (int round = 0; round < 2000; ++round) {
    const auto tokens = gen.tokens();
    const auto index = static_cast<std::size_t>(gen.pick(0, tokens.size() + 1));
    const auto result = to::continues_on_next_line(tokens, index);
    ASSERT_LE(result.next, tokens.size());
    if (result.continues) {
      ASSERT_LT(index + 1, tokens.size());
    }
  }
}

}  // namespace
