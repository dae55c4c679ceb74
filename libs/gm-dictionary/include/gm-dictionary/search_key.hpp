#pragma once

// Search keys: the up to four texts under which a term is matched against a pack. The pack builder
// writes its forms index with these same functions, so both sides always agree (normalization
// contract version 1).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace gm_dictionary {

struct SupportedLanguage;

// The numbers are those of the pack's forms.tier column; lower is a better match.
enum class SearchTier : std::uint8_t { Exact = 0, Typographic = 1, Case = 2, CaseTypographic = 3 };

// "Exact", "Typographic", "Case" or "CaseTypographic".
std::string_view search_tier_name(SearchTier tier);
std::optional<SearchTier> search_tier_from_name(std::string_view name);
// The tier of a forms.tier number; nothing outside 0..3.
std::optional<SearchTier> search_tier_from_number(std::int64_t number);

struct SearchKey {
  SearchTier tier = SearchTier::Exact;
  std::string text;  // never empty

  // The ordered keys of a UTF-8 term for a pack's source language code: at most four, with
  // pairwise different texts, none for a term that normalises to nothing. Never fails; invalid
  // UTF-8 is read as U+FFFD.
  static std::vector<SearchKey> from_term(std::string_view language, std::string_view term);
  static std::vector<SearchKey> from_term(const SupportedLanguage& language, std::string_view term);

  // NFC (leaving conjoining jamo and compatibility ideographs as they are), then ASCII white
  // space trimmed and inner runs folded to one space.
  static std::string canonical_text(std::string_view text);
  // Characters trimmed from both ends of a typographic key.
  static bool is_edge_punctuation(char32_t c);
  // Per-character full lower-case mapping for the case-folding languages, then canonical text;
  // the text unchanged for every other language.
  static std::string lowercase(std::string_view language, std::string_view text);

  friend bool operator==(const SearchKey&, const SearchKey&) = default;
};

// The key texts of a list of context tokens, for membership tests.
class ContextTokenSet {
 public:
  static ContextTokenSet build(std::string_view language, std::span<const std::string> tokens);

  bool contains(std::string_view text) const;
  bool empty() const { return texts_.empty(); }
  std::size_t size() const { return texts_.size(); }
  // Removes every text that `other` also holds.
  void remove_all_in(const ContextTokenSet& other);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> texts_;
};

}  // namespace gm_dictionary
