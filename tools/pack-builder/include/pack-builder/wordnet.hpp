#pragma once

// Reading a WordNet 3.0 database folder (index.*, data.*, *.exc). Lemmas and words are given
// with spaces where WordNet writes underscores, and adjective position markers such as "(p)"
// removed, so every text here is ready for display.

#include "pack-builder/error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace gm_pack_builder {

enum class PartOfSpeech : std::uint8_t { Noun = 0, Verb = 1, Adjective = 2, Adverb = 3 };
inline constexpr std::array<PartOfSpeech, 4> kPartsOfSpeech = {
    PartOfSpeech::Noun, PartOfSpeech::Verb, PartOfSpeech::Adjective, PartOfSpeech::Adverb};

// "noun", "verb", "adjective", "adverb".
std::string_view part_of_speech_name(PartOfSpeech pos);

struct SynsetPointer {
  std::string symbol;  // "@" hypernym, "@i" instance hypernym, "&" similar to, ...
  std::uint32_t offset = 0;
  PartOfSpeech pos = PartOfSpeech::Noun;
  // For a lexical pointer, the word numbers (from 1) it links in the source and target synsets;
  // 0 and 0 for a pointer between whole synsets.
  std::uint8_t source = 0;
  std::uint8_t target = 0;
};

struct Synset {
  std::uint32_t offset = 0;
  PartOfSpeech pos = PartOfSpeech::Noun;  // satellites count as adjectives
  std::vector<std::string> words;         // as written, in synset order
  std::vector<SynsetPointer> pointers;
  std::string gloss;
};

struct IndexEntry {
  std::string lemma;  // lower case, as WordNet indexes it
  PartOfSpeech pos = PartOfSpeech::Noun;
  std::uint32_t tagged_senses = 0;     // senses seen in the tagged corpus
  std::vector<std::uint32_t> offsets;  // synsets, most frequent sense first
  // How often the tagged corpus (cntlist.rev) used each of those senses; zeros when the database
  // has no counts.
  std::vector<std::uint32_t> tag_counts;
};

// The definition and the quoted examples of a gloss.
struct Gloss {
  std::string definition;
  std::vector<std::string> examples;
  friend bool operator==(const Gloss&, const Gloss&) = default;
};

// A data.* line; the license header lines (starting with spaces) are not synsets.
std::expected<Synset, std::string> parse_data_line(std::string_view line, PartOfSpeech pos);
std::expected<IndexEntry, std::string> parse_index_line(std::string_view line, PartOfSpeech pos);
Gloss split_gloss(std::string_view gloss);

class WordNet {
 public:
  static std::expected<WordNet, BuildError> load(const std::filesystem::path& folder);

  const Synset* synset(PartOfSpeech pos, std::uint32_t offset) const;
  const std::vector<IndexEntry>& index(PartOfSpeech pos) const {
    return index_[static_cast<std::size_t>(pos)];
  }
  // Irregular forms of a lemma from the exception list of that part of speech, in file order.
  const std::vector<std::string>& exceptions(PartOfSpeech pos, const std::string& lemma) const;
  std::size_t synset_count() const;
  // How often the tagged corpus uses the lemma as that part of speech, all its senses and
  // inflections together (cntlist.rev; 0 for a database without that file).
  std::uint32_t tag_count(PartOfSpeech pos, const std::string& lemma) const;
  // The same over every part of speech.
  std::uint32_t tag_count(const std::string& lemma) const;
  // Whether the text is a lemma of any part of speech.
  bool has_lemma(const std::string& text) const { return lemmas_.contains(text); }
  template <class F>
  void for_each_synset(F&& f) const {
    for (const auto& synsets : synsets_) {
      for (const auto& [offset, synset] : synsets) f(synset);
    }
  }

 private:
  std::array<std::unordered_map<std::uint32_t, Synset>, 4> synsets_;
  std::array<std::vector<IndexEntry>, 4> index_;
  std::array<std::unordered_map<std::string, std::vector<std::string>>, 4> exceptions_;
  std::unordered_set<std::string> lemmas_;
  std::array<std::unordered_map<std::string, std::uint32_t>, 4> tag_counts_;
};

}  // namespace gm_pack_builder
