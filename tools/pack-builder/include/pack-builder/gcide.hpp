#pragma once

// Reading the GNU Collaborative International Dictionary of English as the dict-gcide package
// installs it: a dictd index (headword, offset and length of its entry in base 64, one a line)
// and the data file, gzip-compressed (dictzip). The starter pack takes from it the words WordNet
// lacks, most of all the function words of English ("the", "with", "which", "should").
//
//   auto gcide = Gcide::load("/usr/share/dictd/gcide.index", "/usr/share/dictd/gcide.dict.dz");
//   for (const auto& entry : gcide->entries("which")) ...  // "pronoun": "A interrogative pronoun…"

#include "pack-builder/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gm_pack_builder {

// One entry of one headword and part of speech.
struct GcideEntry {
  std::string part_of_speech;  // "pronoun", "preposition", "conjunction and adverb" …
  bool closed_class = false;  // pronoun, preposition, conjunction, article, interjection, auxiliary
  std::vector<std::string> definitions;  // current senses only, obsolete ones left out
  friend bool operator==(const GcideEntry&, const GcideEntry&) = default;
};

// One entry's text as the data file holds it, for the lower-case headword `word`. Nothing when
// the entry is of another headword (the index also lists words that an entry only mentions),
// or when it has no current sense of its own (obsolete, or only a pointer to another entry).
std::optional<GcideEntry> parse_gcide_entry(std::string_view text, std::string_view word);

// Decodes one dictd base-64 number ("BbmF").
std::optional<std::uint64_t> dictd_number(std::string_view text);

class Gcide {
 public:
  static std::expected<Gcide, BuildError> load(const std::filesystem::path& index,
                                               const std::filesystem::path& data);

  // Every lower-case headword of the index, in byte order.
  std::vector<std::string> headwords() const;
  // The entries of a lower-case headword, in the order of the data file.
  std::vector<GcideEntry> entries(const std::string& word) const;

 private:
  std::string data_;
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>> index_;
};

}  // namespace gm_pack_builder
