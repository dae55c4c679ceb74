#pragma once

// Which sense of a word the text users read means most often, found from untagged text. Three
// measures each fit every sense of a lemma to the corpus:
// - neighbours: each lemma gets a vector of the words written within a few words of it
//   (positive pointwise mutual information); a sense fits as well as the words WordNet relates to
//   it (synonyms, broader, narrower, sibling and derived words) are distributionally like the
//   lemma: in manual pages "version" is written where "release" and "edition" are;
// - signatures: how much more often than chance the words WordNet says about the sense (its
//   signature, weighed by closeness times IDF) are written in a wider window round the lemma;
// - domain: how much more typical of the corpus than of WordNet's glosses the signature's words
//   are, wherever the lemma is written.
// Each alone is often wrong; the sense all three fit best is the lemma's predominant sense. They
// are written as a small text file the pack build reads, so the build itself needs no corpus.
//
//   SenseCounter neighbours(wordnet, counted, 5000);
//   auto counts = neighbours.empty_counts();
//   neighbours.count(strip_roff(page), *counts);  // every file, from any thread
//   auto agreed = agreed_senses({&a, &b, &c});
//   write_sense_counts(path, header, agreed);

#include "pack-builder/context_terms.hpp"
#include "pack-builder/error.hpp"
#include "pack-builder/wordnet.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace gm_pack_builder {

// The text of a manual page in roff: requests and macro names left out, their arguments kept,
// escapes (fonts, special characters, sizes) removed.
std::string strip_roff(std::string_view roff);

// How well one sense of a lemma fits the corpus (the count field, 0 to 1000).
struct SenseCount {
  PartOfSpeech pos = PartOfSpeech::Noun;
  std::uint32_t offset = 0;
  std::uint32_t count = 0;
  friend bool operator==(const SenseCount&, const SenseCount&) = default;
};

// Per lemma, the counted senses.
using SenseCountTable = std::unordered_map<std::string, std::vector<SenseCount>>;

// The co-occurrence counts of one corpus: per counted lemma and context word, how often the
// word was written within the window of the lemma; shared by the counting threads.
struct CoOccurrences {
  std::size_t lemmas = 0;
  std::size_t contexts = 0;
  std::unique_ptr<std::atomic<std::uint32_t>[]> counts;  // lemmas x contexts
  std::unique_ptr<std::atomic<std::uint64_t>[]> uses;    // per lemma
  std::atomic<std::uint64_t> pairs{0};
  std::atomic<std::uint64_t> tokens{0};
  std::atomic<std::uint64_t> bytes{0};
};

// Per lemma, the sense that every table fits best, where they all agree (its count: how many
// tables agreed). Each measure alone is often wrong; where independent ones agree they mostly are
// not.
SenseCountTable agreed_senses(const std::vector<const SenseCountTable*>& tables);

class SenseCounter {
 public:
  // Counts the lemmas of WordNet that `frequent` names (the lemmas a first pass found often
  // enough), against the `contexts` most frequent of them.
  SenseCounter(const WordNet& wordnet, const std::vector<std::string>& frequent,
               std::size_t contexts);

  std::unique_ptr<CoOccurrences> empty_counts() const;
  // Counts the co-occurrences of one text (any character but a letter separates words).
  void count(std::string_view text, CoOccurrences& into) const;

  // Per lemma of several senses used at least `min_uses` times, each sense's fit (0 to 1000):
  // how like the lemma, by the words round them, the words WordNet relates to the sense are.
  SenseCountTable results(const CoOccurrences& counts, std::uint64_t min_uses) const;

  // The lemma of a written word for counting, by WordNet's rules, or "" for none.
  std::string lemma_of(std::string_view word) const;

 private:
  const WordNet& wordnet_;
  std::unordered_map<std::string, std::uint32_t> ids_;  // counted lemma -> id (frequent first)
  std::vector<std::string> names_;
  std::size_t contexts_ = 0;
  std::unordered_map<std::string, std::string> form_lemma_;  // written form -> lemma
};

// The second measure: per lemma, how often each word of its senses' signatures (the words
// WordNet says about the sense, weighed by closeness times IDF) is written within the wide window
// of it, against how often chance would put it there.
struct SignatureCounts {
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> by_lemma;  // per slot, then uses
  std::vector<std::uint64_t> words;  // per signature word, its uses anywhere
  std::uint64_t tokens = 0;
  void merge(const SignatureCounts& other);
};

class SignatureCounter {
 public:
  // For the lemmas of several senses among `counted`.
  SignatureCounter(const WordNet& wordnet, const ContextTermModel& terms,
                   const std::vector<std::string>& counted);
  void count(std::string_view text, SignatureCounts& into) const;
  // Per lemma used at least `min_uses` times, each sense's fit (0 to 1000): the signature's
  // positive PMI with the lemma, weighed and normalised by the signature's size.
  SenseCountTable results(const SignatureCounts& counts, std::uint64_t min_uses) const;

 private:
  struct LemmaSenses {
    std::string text;
    std::vector<std::pair<PartOfSpeech, std::uint32_t>> senses;
    // Signature word id -> its slot; per slot, the word and its (sense index, weight) pairs.
    std::unordered_map<std::uint32_t, std::uint32_t> slot_of;
    std::vector<std::uint32_t> slot_word;
    std::vector<std::vector<std::pair<std::uint16_t, float>>> slots;
  };
  void tokenize(std::string_view text, std::vector<std::string>& tokens,
                std::vector<std::uint32_t>& ids) const;

  const ContextTermModel& terms_;
  std::vector<LemmaSenses> lemmas_;
  std::unordered_map<std::string, std::uint32_t> word_ids_;     // signature lemma -> id
  std::unordered_map<std::string, std::uint32_t> lemma_index_;  // lemma -> index
  std::unordered_map<std::string, std::uint32_t> form_index_;   // written form -> lemma index
};

// Every written word of a text that is a WordNet lemma or a form of one, by lemma: the first pass
// that picks the lemmas to count.
void count_lemmas(const std::unordered_map<std::string, std::string>& form_lemma,
                  std::string_view text, std::unordered_map<std::string, std::uint64_t>& into);
// Per lemma of several senses written at least `min_uses` times, each sense's fit to the kind
// of text counted (0 to 1000, 500 for text like WordNet's own glosses): how much more often than
// the glosses the corpus writes the words WordNet says about the sense. A sense of the corpus's
// domain is told by that domain's words ("sequence", "character", "symbol" for the string that
// programs handle), wherever the lemma itself is written.
SenseCountTable domain_fits(const WordNet& wordnet, const ContextTermModel& terms,
                            const std::unordered_map<std::string, std::uint64_t>& uses,
                            std::uint64_t min_uses);

// How often a lemma is written as itself (its base form), and of those how often right after a
// word that comes before nouns ("the", "a", "this") and after one that comes before verbs ("to",
// "must", "will").
struct PartCues {
  std::uint64_t base = 0;
  std::uint64_t after_determiner = 0;
  std::uint64_t after_verb_cue = 0;
};
void count_part_cues(const std::unordered_map<std::string, std::string>& form_lemma,
                     std::string_view text, std::unordered_map<std::string, PartCues>& into);

// Per lemma that is a noun and a verb in WordNet (and no adjective or adverb) and written as
// itself at least `min_uses` times, the share of its uses that are the noun (0 to 1000). The rates
// at which each cue comes before a noun and before a verb are measured on the lemmas that are only
// one of them; a lemma's share is the mix of the two that best gives its own rates.
using PartShareTable = std::unordered_map<std::string, std::uint32_t>;
PartShareTable noun_shares(const WordNet& wordnet,
                           const std::unordered_map<std::string, PartCues>& cues,
                           std::uint64_t min_uses);
// The shares file: "#" comment lines, then a lemma, a tab and its noun share per line.
std::expected<void, BuildError> write_part_shares(const std::filesystem::path& path,
                                                  std::string_view header,
                                                  const PartShareTable& table);
std::expected<PartShareTable, BuildError> read_part_shares(const std::filesystem::path& path);

// Per lemma, the words that mark technical text and that it is written round there, the most
// telling first; the lemma "*" holds the words for a lemma the corpus had too few uses of.
using DocumentationTerms = std::unordered_map<std::string, std::vector<std::string>>;
// The terms file: "#" comment lines, then a lemma, a tab and its words separated by spaces.
std::expected<void, BuildError> write_documentation_terms(const std::filesystem::path& path,
                                                          std::string_view header,
                                                          const DocumentationTerms& table);
std::expected<DocumentationTerms, BuildError> read_documentation_terms(
    const std::filesystem::path& path);

// Written form -> lemma for every single-word lemma of WordNet and its inflections.
std::unordered_map<std::string, std::string> lemma_forms(const WordNet& wordnet);

// The counts file: comment lines start with "#"; every other line is a lemma, a tab, and its
// senses as "n:OFFSET=COUNT" (n, v, a, r) separated by spaces.
std::expected<void, BuildError> write_sense_counts(const std::filesystem::path& path,
                                                   std::string_view header,
                                                   const SenseCountTable& table);
std::expected<SenseCountTable, BuildError> read_sense_counts(const std::filesystem::path& path);

}  // namespace gm_pack_builder
