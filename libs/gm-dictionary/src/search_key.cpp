/*
 * Turns dictionary terms into normalised lookup keys, in four tiers that fold progressively more.
 * SearchKey::from_term makes the exact key first through canonical_text, derives the typographic
 * key from it, then lowercases both, so each later step can rely on text that is already composed
 * and has its white space folded. ASCII text takes shortcuts that skip ICU; other text ends in
 * canonical_of whenever a step has changed it. ContextTokenSet collects the texts of such keys
 * without their tiers, so its lookups compare plain strings. The only shared state is the set of
 * ICU normalisers.
 */
#include "gm-dictionary/search_key.hpp"

#include "gm-dictionary/language.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace gm_dictionary {
namespace {

// Borrowed pointers: ICU owns these singletons, so nothing here may delete them.
struct Normalizers {
  const icu::Normalizer2* nfc = nullptr;
  const icu::Normalizer2* nfd = nullptr;
  const icu::Normalizer2* nfkc = nullptr;
};

// The static local is filled on the first call, and the language makes that initialisation
// thread-safe.
const Normalizers& normalizers() {
  static const Normalizers instances = [] {
    UErrorCode status = U_ZERO_ERROR;
    Normalizers n;
    // ICU calls return at once when status already holds a failure, so one check after the three
    // covers them all.
    n.nfc = icu::Normalizer2::getNFCInstance(status);
    n.nfd = icu::Normalizer2::getNFDInstance(status);
    n.nfkc = icu::Normalizer2::getNFKCInstance(status);
    // ICU's normalisation data is linked in; without it no key could ever match a pack.
    if (U_FAILURE(status)) std::abort();
    return n;
  }();
  return instances;
}

// Conjoining jamo and compatibility ideographs pass through canonical text untouched.
bool is_nfc_exception(UChar32 c) {
  // Plain NFC would change these: U+F900 would become U+8C48, and the jamo pair U+1100 U+1161
  // would merge into U+AC00.
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0xA960 && c <= 0xA97F) ||
         (c >= 0xD7B0 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x2F800 && c <= 0x2FA1F);
}

// The full-width and half-width forms that the CJK languages fold by NFKC.
bool is_width_form(UChar32 c) {
  // NFKC turns U+FF21 into "A" and U+3000 into an ordinary space, which fold_whitespace can then
  // collapse or trim.
  return c == 0x3000 || (c >= 0xFF01 && c <= 0xFFDC) || (c >= 0xFFE0 && c <= 0xFFE6) ||
         (c >= 0xFFE8 && c <= 0xFFEE);
}

bool is_cjk_language(std::string_view language) {
  return language == "ja" || language == "ko" || language == "zh-Hans" || language == "zh-Hant";
}

bool is_case_folding_language(std::string_view language) {
  return language == "de" || language == "en" || language == "es" || language == "fr" ||
         language == "it" || language == "pt" || language == "ru";
}

bool is_ascii(std::string_view text) {
  // The cast matters where char is signed: byte 0xE6 would be negative there and pass as less than
  // 0x80.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_fold_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Only U+0009..U+000D and U+0020 count here, so the fold works on UTF-8 bytes directly.
std::string fold_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (char c : text) {
    if (is_fold_space(c)) {
      // A space is only noted here and written before the next kept character, so trailing space
      // is never written; with out still empty, leading space is dropped. "  a \t b " gives "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Composes the runs between excepted characters one at a time and copies the excepted ones across
// as they are, so nothing composes over the boundary between them. White space is folded last, on
// the UTF-8 result.
std::string canonical_of(const icu::UnicodeString& source) {
  const icu::Normalizer2& nfc = *normalizers().nfc;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString composed;
  const auto flush = [&](std::int32_t begin, std::int32_t end) {
    // Two excepted characters in a row, or one at the very start, leave an empty run.
    if (end <= begin) return;
    icu::UnicodeString part;
    // The temporary substring aliases the buffer of source without copying, which holds because
    // source outlives the call.
    nfc.normalize(source.tempSubStringBetween(begin, end), part, status);
    composed.append(part);
  };
  std::int32_t run_start = 0;
  std::int32_t i = 0;
  const std::int32_t length = source.length();
  while (i < length) {
    const UChar32 c = source.char32At(i);
    const std::int32_t next = i + U16_LENGTH(c);
    if (is_nfc_exception(c)) {
      flush(run_start, i);
      composed.append(c);
      run_start = next;
    }
    i = next;
  }
  // The tail after the last excepted character is still waiting; text with none goes through here
  // as a single run.
  flush(run_start, length);
  return fold_whitespace(to_utf8(composed));
}

icu::UnicodeString from_utf8(std::string_view text) {
  // ICU replaces ill-formed bytes with U+FFFD, so bad input yields a key and not an error.
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

template <typename Predicate>
void for_each_code_point(const icu::UnicodeString& text, Predicate&& visit) {
  // Indexes count UTF-16 units, so a character above U+FFFF advances by two and its surrogates are
  // visited as one code point.
  std::int32_t i = 0;
  while (i < text.length()) {
    const UChar32 c = text.char32At(i);
    visit(c);
    i += U16_LENGTH(c);
  }
}

// Steps 2 and 3 of the typographic key: apostrophes, width forms, Russian stress marks.
icu::UnicodeString typographic_working_text(std::string_view language, std::string_view exact) {
  const Normalizers& n = normalizers();
  const bool cjk = is_cjk_language(language);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString work;
  for_each_code_point(from_utf8(exact), [&](UChar32 c) {
    // Tested before the width forms so that U+FF07 becomes a plain apostrophe in every language,
    // not just the CJK ones.
    if (c == 0x2018 || c == 0x2019 || c == 0xFF07) {
      work.append(static_cast<UChar>(0x27));
    } else if (cjk && is_width_form(c)) {
      icu::UnicodeString folded;
      n.nfkc->normalize(icu::UnicodeString(c), folded, status);
      work.append(folded);
    } else {
      work.append(c);
    }
  });
  // NFD splits accented letters, so removing U+0301 also catches a stress mark inside a
  // precomposed letter. Other marks survive: the breve of U+0439 is split off and then joined
  // again by NFC.
  if (language == "ru") {
    icu::UnicodeString decomposed;
    // ICU does not normalise a string into itself, hence the separate decomposed buffer.
    n.nfd->normalize(work, decomposed, status);
    decomposed.findAndReplace(icu::UnicodeString(static_cast<UChar>(0x0301)), icu::UnicodeString());
    work.remove();
    n.nfc->normalize(decomposed, work, status);
  }
  return work;
}

// Strips punctuation from the two ends only, so "(e.g.)" gives "e.g". A term such as "?!" gives an
// empty key, which from_term drops.
std::string typographic_key(std::string_view language, std::string_view exact) {
  if (is_ascii(exact)) {
    // Nothing of steps 2 and 3 applies to ASCII text.
    std::size_t begin = 0;
    std::size_t end = exact.size();
    while (begin < end && SearchKey::is_edge_punctuation(static_cast<unsigned char>(exact[begin])))
      ++begin;
    while (end > begin &&
           SearchKey::is_edge_punctuation(static_cast<unsigned char>(exact[end - 1])))
      --end;
    // Stripping can expose spaces, so they are folded again: "( bank )" becomes " bank " and then
    // "bank".
    return fold_whitespace(exact.substr(begin, end - begin));
  }
  // Width folding has to precede the stripping: U+FF08 is not edge punctuation itself, but in
  // Japanese text it has become "(" by now and is removed.
  const icu::UnicodeString work = typographic_working_text(language, exact);
  std::int32_t begin = 0;
  std::int32_t end = work.length();
  while (begin < end) {
    const UChar32 c = work.char32At(begin);
    if (!SearchKey::is_edge_punctuation(static_cast<char32_t>(c))) break;
    begin += U16_LENGTH(c);
  }
  while (end > begin) {
    // When end - 1 falls on a trail surrogate, char32At still returns the whole code point, and
    // U16_LENGTH then steps back over both halves.
    const UChar32 c = work.char32At(end - 1);
    if (!SearchKey::is_edge_punctuation(static_cast<char32_t>(c))) break;
    end -= U16_LENGTH(c);
  }
  return canonical_of(work.tempSubStringBetween(begin, end));
}

void append_lowercase(icu::UnicodeString& out, UChar32 c) {
  // Characters above the last one with a lower-case mapping are kept as they are.
  if (c > 0x1E943) {
    out.append(c);
    return;
  }
  std::array<UChar, 2> source{};
  std::int32_t source_length = 0;
  UBool error = false;
  U16_APPEND(source.data(), source_length, 2, c, error);
  // Mapped alone, no neighbour can trigger a context rule (final sigma): only the unconditional
  // full mappings apply.
  std::array<UChar, 16> mapped{};
  UErrorCode status = U_ZERO_ERROR;
  // The root locale keeps language-specific rules out. One character can grow, as U+0130 becomes
  // "i" plus U+0307, so the result has its own length; a failed mapping keeps the character.
  const std::int32_t mapped_length =
      u_strToLower(mapped.data(), static_cast<std::int32_t>(mapped.size()), source.data(),
                   source_length, "root", &status);
  if (error || U_FAILURE(status)) {
    out.append(c);
    return;
  }
  out.append(mapped.data(), mapped_length);
}

}  // namespace

std::string_view search_tier_name(SearchTier tier) {
  switch (tier) {
    case SearchTier::Exact:
      return "Exact";
    case SearchTier::Typographic:
      return "Typographic";
    case SearchTier::Case:
      return "Case";
    case SearchTier::CaseTypographic:
      return "CaseTypographic";
  }
  // Reached only by a value outside the four enumerators.
  return "Exact";
}

// Compares against search_tier_name, so the two directions cannot disagree. The match is
// case-sensitive: "exact" gives nullopt.
std::optional<SearchTier> search_tier_from_name(std::string_view name) {
  for (SearchTier tier : {SearchTier::Exact, SearchTier::Typographic, SearchTier::Case,
                          SearchTier::CaseTypographic}) {
    if (search_tier_name(tier) == name) return tier;
  }
  return std::nullopt;
}

std::optional<SearchTier> search_tier_from_number(std::int64_t number) {
  // Checked before the cast, so -1 and 4 give nullopt. A new tier needs this bound raised, as well
  // as the list and the switch above.
  if (number < 0 || number > 3) return std::nullopt;
  return static_cast<SearchTier>(number);
}

std::string SearchKey::canonical_text(std::string_view text) {
  // ASCII is already in NFC and holds no excepted character.
  if (is_ascii(text)) return fold_whitespace(text);
  return canonical_of(from_utf8(text));
}

// The apostrophe and hyphen are absent, so "'tis" and "-ing" keep theirs.
bool SearchKey::is_edge_punctuation(char32_t c) {
  switch (c) {
    case U'!':
    case U'"':
    case U'(':
    case U')':
    case U',':
    case U'.':
    case U':':
    case U';':
    case U'?':
    case U'[':
    case U']':
    case U'{':
    case U'}':
    case 0x00AB:
    case 0x00BB:
    case 0x201C:
    case 0x201D:
    case 0x201E:
    case 0x2026:
    case 0x2039:
    case 0x203A:
    case 0x3001:
    case 0x3002:
    case 0xFF01:
    case 0xFF0C:
    case 0xFF1A:
    case 0xFF1B:
    case 0xFF1F:
      return true;
    default:
      return false;
  }
}

// For a language without case folding the text comes back unchanged, without even white space
// folding, so callers pass text that is already canonical.
std::string SearchKey::lowercase(std::string_view language, std::string_view text) {
  if (!is_case_folding_language(language)) return std::string(text);
  if (is_ascii(text)) {
    std::string lowered(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return fold_whitespace(lowered);
  }
  icu::UnicodeString lowered;
  for_each_code_point(from_utf8(text), [&](UChar32 c) { append_lowercase(lowered, c); });
  // Lowercasing can make a new composition possible: "J" plus U+030C has no composed capital, but
  // its lower-case form composes to U+01F0.
  return canonical_of(lowered);
}

// Returns at most four keys in tier order, and none for a blank term. English "(Bank)" gives
// "(Bank)", "Bank", "(bank)" and "bank"; plain "Bank" gives only an Exact "Bank" and a Case
// "bank".
std::vector<SearchKey> SearchKey::from_term(std::string_view language, std::string_view term) {
  std::vector<SearchKey> keys;
  keys.reserve(4);
  std::string exact = canonical_text(term);
  if (exact.empty()) return keys;
  std::string typographic = typographic_key(language, exact);
  std::string case_key = lowercase(language, exact);
  std::string case_typographic = lowercase(language, typographic);

  const auto add = [&keys](SearchTier tier, std::string text) {
    if (text.empty()) return;
    for (const SearchKey& key : keys) {
      // The earliest tier keeps a repeated text, so a key's tier is the least folding that
      // produces it.
      if (key.text == text) return;
    }
    keys.push_back(SearchKey{tier, std::move(text)});
  };
  // All four texts must exist before this first move, since the others are derived from exact and
  // typographic.
  add(SearchTier::Exact, std::move(exact));
  add(SearchTier::Typographic, std::move(typographic));
  add(SearchTier::Case, std::move(case_key));
  add(SearchTier::CaseTypographic, std::move(case_typographic));
  return keys;
}

std::vector<SearchKey> SearchKey::from_term(const SupportedLanguage& language,
                                            std::string_view term) {
  return from_term(language.code, term);
}

ContextTokenSet ContextTokenSet::build(std::string_view language,
                                       std::span<const std::string> tokens) {
  ContextTokenSet set;
  for (const std::string& token : tokens) {
    for (SearchKey& key : SearchKey::from_term(language, token)) {
      set.texts_.insert(std::move(key.text));
    }
  }
  return set;
}

// The text is compared as given, so the caller must normalise it: a set built from English "Bank"
// holds "Bank" and "bank" but not "BANK".
bool ContextTokenSet::contains(std::string_view text) const {
  return texts_.find(text) != texts_.end();
}

void ContextTokenSet::remove_all_in(const ContextTokenSet& other) {
  // Works text by text, not token by token: removing a set built from "bank" still leaves the
  // "Bank" that came from "Bank".
  std::erase_if(texts_, [&other](const std::string& text) { return other.contains(text); });
}

}  // namespace gm_dictionary
