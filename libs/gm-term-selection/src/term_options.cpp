/*
 * Works out which terms a pointer on a token could mean, best guess first. build_options joins
 * neighbouring tokens into one run of characters, finds the character under the pointer with
 * pointer_char, ranks the spans around it and hands each to push_option, which drops blanks and
 * repeats and enforces the size cap. The other public functions inspect single words or a pair of
 * tokens: articles, hyphenated line breaks, elided prefixes and parts of compounds. Nothing is
 * kept between calls; the option list belongs to the caller and its order is the ranking.
 */
#include "gm-term-selection/term_options.hpp"

#include "text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

namespace gm_term_selection::term_options {
namespace {

// One character of a joined run: where it comes from and its bytes in that token's text.
struct RunChar {
  std::size_t token;
  std::int64_t position;
  // A view into the token's text, so the tokens must outlive the run.
  std::string_view bytes;
};

// Offsets count characters of the joined run, not of a single token.
struct Span {
  std::int64_t start;
  std::int64_t end;  // exclusive
};

bool contains(const std::vector<std::int64_t>& set, std::int64_t value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

bool is_ascii_letter(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

struct ArticleList {
  std::string_view language;
  // Sized for the longest list, German; shorter lists are padded with empty views, which
  // is_article has to skip.
  std::array<std::string_view, 11> words;
};

constexpr std::array<ArticleList, 6> kArticles = {{
    {"en", {"a", "an", "the"}},
    {"de", {"der", "die", "das", "den", "dem", "des", "ein", "eine", "einen", "einem", "einer"}},
    {"es", {"el", "la", "los", "las", "un", "una", "unos", "unas"}},
    {"fr", {"le", "la", "les", "un", "une", "des"}},
    {"it", {"il", "lo", "la", "i", "gli", "le", "un", "uno", "una"}},
    {"pt", {"o", "a", "os", "as", "um", "uma"}},
}};

}  // namespace

// Insertion order is rank: when the same text comes again, the earlier entry keeps its place and
// its span.
void push_option(std::vector<TermOption>& options, std::string text, TermSpan span) {
  const auto chars = text::decode(text);
  if (std::all_of(chars.begin(), chars.end(), text::is_white_space)) return;  // also empty
  if (options.size() >= kMaxOptions) return;
  for (const auto& option : options) {
    if (option.text == text) return;
  }
  options.push_back(TermOption{std::move(text), span});
}

// Assumes characters of equal width along the token's reading axis. With x 100, width 50 and five
// characters, a cursor at 135 gives 0.7 * 5 = 3.5, so index 3.
std::uint64_t pointer_char(const LineToken& token, double cursor_coordinate) {
  const auto n = static_cast<std::int64_t>(text::char_count(token.text));
  const double origin = token.vertical ? token.y : token.x;
  const double extent = token.vertical ? token.height : token.width;
  // Written as a negation so that a NaN extent is caught as well as zero and negative ones.
  if (!(extent > 0.0) || n == 0) return 0;
  double fraction = (cursor_coordinate - origin) / extent;
  // clamp would let NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(fraction)) fraction = 0.0;
  fraction = std::clamp(fraction, 0.0, 1.0);
  const auto index = static_cast<std::int64_t>(std::floor(static_cast<double>(n) * fraction));
  // A cursor at or past the far edge gives fraction 1.0 and index n, one too many.
  return static_cast<std::uint64_t>(std::min(n - 1, index));
}

void build_options(std::vector<TermOption>& options, std::span<const LineToken> tokens,
                   std::size_t cursor_token, double cursor_coordinate, std::size_t max_len,
                   const VariantsFn& variants) {
  text::expects(cursor_token < tokens.size(), "build_options: cursor token out of range");

  // The run: consecutive joined tokens of the cursor token's line.
  std::size_t first = cursor_token;
  // joined ties a token to the one before it, so the walk left tests the current token and the
  // walk right tests the next one.
  while (first > 0 && tokens[first].joined && tokens[first].line == tokens[first - 1].line) {
    --first;
  }
  std::size_t last = cursor_token;
  while (last + 1 < tokens.size() && tokens[last + 1].joined &&
         tokens[last + 1].line == tokens[last].line) {
    ++last;
  }

  std::vector<RunChar> chars;
  // Run offsets where tokens begin or end; tokens "ab" and "cd" give 0, 2, 4.
  std::vector<std::int64_t> boundaries{0};
  std::vector<std::int64_t> token_lengths(tokens.size(), 0);
  std::int64_t cursor_offset = 0;
  for (std::size_t t = first; t <= last; ++t) {
    if (t == cursor_token) cursor_offset = static_cast<std::int64_t>(chars.size());
    const std::string_view word = tokens[t].text;
    const auto offsets = text::char_offsets(word);
    for (std::size_t c = 0; c + 1 < offsets.size(); ++c) {
      chars.push_back(RunChar{t, static_cast<std::int64_t>(c),
                              word.substr(offsets[c], offsets[c + 1] - offsets[c])});
    }
    token_lengths[t] = static_cast<std::int64_t>(offsets.size() - 1);
    boundaries.push_back(static_cast<std::int64_t>(chars.size()));
  }
  const auto total = static_cast<std::int64_t>(chars.size());
  const auto cursor_char = cursor_offset + static_cast<std::int64_t>(pointer_char(
                                               tokens[cursor_token], cursor_coordinate));
  // The cap keeps k + longest far from overflow; a max_len of 0 yields no spans.
  const auto longest = static_cast<std::int64_t>(std::min<std::size_t>(max_len, INT32_MAX));

  std::vector<Span> spans;
  // Lists every span of at most longest characters that holds cursor_char. With cursor_char 4 and
  // longest 3, starts run from 2 to 4.
  for (std::int64_t k = std::max<std::int64_t>(0, cursor_char - longest + 1); k <= cursor_char;
       ++k) {
    for (std::int64_t m = cursor_char + 1; m <= std::min(k + longest, total); ++m) {
      spans.push_back(Span{k, m});
    }
  }

  auto on_boundaries = [&](const Span& s) {
    return contains(boundaries, s.start) && contains(boundaries, s.end);
  };
  // Whole-token spans come first, then longer ones, then those starting nearest the cursor token.
  // For "ab" + "cd" with the pointer on c and max_len 4 the order is abcd, cd, bcd, abc, bc, c.
  std::stable_sort(spans.begin(), spans.end(), [&](const Span& a, const Span& b) {
    const bool a_whole = on_boundaries(a);
    const bool b_whole = on_boundaries(b);
    if (a_whole != b_whole) return a_whole;
    const auto a_length = a.end - a.start;
    const auto b_length = b.end - b.start;
    if (a_length != b_length) return a_length > b_length;
    return std::abs(a.start - cursor_offset) < std::abs(b.start - cursor_offset);
  });

  for (const auto& s : spans) {
    if (options.size() >= kMaxOptions) return;
    std::string term;
    for (std::int64_t i = s.start; i < s.end; ++i) term += chars[static_cast<std::size_t>(i)].bytes;
    const auto& head = chars[static_cast<std::size_t>(s.start)];
    const auto& tail = chars[static_cast<std::size_t>(s.end - 1)];
    // The last two values count the characters left out at the start of the first token and at the
    // end of the last.
    const TermSpan span{head.token, tail.token, static_cast<std::uint64_t>(head.position),
                        static_cast<std::uint64_t>(token_lengths[tail.token] - 1 - tail.position)};
    std::vector<std::string> derived;
    // Must run before term is moved from below. Spans starting inside a token get no variants, and
    // the derived forms share the span of their source.
    if (variants && contains(boundaries, s.start)) derived = variants(term);
    push_option(options, std::move(term), span);
    for (auto& form : derived) push_option(options, std::move(form), span);
  }
}

// The language must match a two-letter lower-case code exactly, so "en-US" or "EN" finds no
// article.
bool is_article(std::string_view language, std::string_view word) {
  if (text::char_count(language) != 2) return false;
  for (const auto& list : kArticles) {
    if (list.language != language) continue;
    return std::any_of(list.words.begin(), list.words.end(), [&](std::string_view article) {
      return !article.empty() && text::ascii_iequals(article, word);
    });
  }
  return false;
}

bool starts_lower(std::string_view word) {
  const auto head = text::decode(word);
  // Below 0xAA only a to z count; text::is_lowercase decides from there up.
  return !head.empty() &&
         ((head[0] >= U'a' && head[0] <= U'z') || (head[0] >= 0xAA && text::is_lowercase(head[0])));
}

// Returns the following index even when the answer is no, and never one beyond tokens.size().
Continuation continues_on_next_line(std::span<const LineToken> tokens, std::size_t index) {
  if (index >= tokens.size()) return {false, tokens.size()};
  const std::size_t next = index + 1;
  if (next >= tokens.size()) return {false, next};
  const auto& t = tokens[index];
  const auto& u = tokens[next];
  // The next token must start between 0.5 and 2.5 heights lower: for y 100 and height 20, strictly
  // between 110 and 150.
  const bool continues = u.y > t.y + 0.5 * t.height && t.ends_with_hyphen && u.line != t.line &&
                         u.y < t.y + 2.5 * t.height && starts_lower(u.text);
  return {continues, next};
}

std::optional<WordVariant> split_elision(std::string_view word,
                                         std::span<const std::string_view> prefixes) {
  constexpr std::string_view kTypographic = "\u2019";
  const auto ascii = word.find('\'');
  const auto typographic = word.find(kTypographic);
  // npos is the largest value, so min picks the first apostrophe of either kind, or npos if there
  // is none.
  const auto at = std::min(ascii, typographic);
  if (at == std::string_view::npos) return std::nullopt;
  const auto after = at + (at == ascii ? 1 : kTypographic.size());
  if (after >= word.size()) return std::nullopt;
  const auto prefix = word.substr(0, at);
  const bool listed = std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) {
    return text::ascii_iequals(p, prefix);
  });
  if (!listed) return std::nullopt;
  // The skipped count includes the apostrophe: "l'eau" with "l" listed gives "eau", 2, 0.
  return WordVariant{std::string(word.substr(after)), text::char_count(prefix) + 1, 0};
}

std::vector<WordVariant> compound_candidates(std::string_view word, std::uint64_t cursor_char) {
  static constexpr std::array<std::u32string_view, 4> kLinks = {U"s", U"es", U"n", U"en"};
  std::vector<WordVariant> result;
  const auto chars = text::decode(word);
  const auto n = static_cast<std::int64_t>(chars.size());
  if (n < 7) return result;
  for (char32_t c : chars) {
    if (!is_ascii_letter(c) && !(c >= 0xAA && text::is_alphabetic(c))) return result;
  }
  if (cursor_char >= static_cast<std::uint64_t>(n)) return result;  // no part can hold it
  const auto cursor = static_cast<std::int64_t>(cursor_char);
  const std::u32string_view all(chars);
  // Longest parts first, each containing the cursor character.
  for (std::int64_t length = n - 1; length >= 3; --length) {
    const auto k_last = std::min(n - length, cursor);
    for (std::int64_t k = std::max<std::int64_t>(0, cursor - length + 1); k <= k_last; ++k) {
      if (result.size() >= kMaxOptions) return result;
      // Three-letter parts count only at the word's end, as "Tür" in "Haustür".
      if (length == 3 && k != n - 3) continue;
      const auto part = all.substr(static_cast<std::size_t>(k), static_cast<std::size_t>(length));
      const auto skip_start = static_cast<std::uint64_t>(k);
      const auto skip_end = static_cast<std::uint64_t>(n - (k + length));
      result.push_back(WordVariant{span_text(part), skip_start, skip_end});
      if (k + length >= n) continue;
      // Also offers the part without its linking letters if at least four remain: "arbeits" in
      // "Arbeitszimmer" adds "Arbeit". The skip counts stay those of the unshortened part.
      for (auto link : kLinks) {
        if (part.ends_with(link) && length - static_cast<std::int64_t>(link.size()) >= 4) {
          result.push_back(WordVariant{span_text(part.substr(0, part.size() - link.size())),
                                       skip_start, skip_end});
        }
      }
    }
  }
  return result;
}

// Gives noun-style casing, so "zimmer" becomes "Zimmer".
std::string span_text(std::u32string_view chars) {
  if (chars.empty()) return {};
  auto lower = text::to_lower(chars);
  if (lower.empty()) return {};
  auto head = text::to_upper(std::u32string_view(lower).substr(0, 1));
  return text::encode(head) + text::encode(std::u32string_view(lower).substr(1));
}

}  // namespace gm_term_selection::term_options
