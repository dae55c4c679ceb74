#pragma once

// The context terms of a sense, drawn from everything WordNet says about its synset: the words of
// its gloss and examples, its synonyms, broader and narrower terms, its domain, its derivationally
// related words and its other relations. Context tokens are words of the text as written, so each
// term is a form that text uses ("file", "files"), chosen by how often WordNet's own glosses use
// that form. A term's weight says how much it tells: how close its relation to the sense is, times
// an IDF over the glosses, so a word found in the glosses of thousands of senses is never a term.
// A sense of a domain (computer science, law) also takes the words that the domain's other senses
// are named by and that text uses most ("software", "file", "program"), since those are the words
// round it in the prose of that domain. Where GCIDE defines the same sense, a word it uses that
// WordNet names only in passing (in an example, a narrower or related sense) counts as a word of
// the definition.
//
//   ContextTermModel model(wordnet);
//   auto terms = model.terms(*synset, "interface", own_keys);  // "computer", "user", "display" …

#include "pack-builder/wordnet.hpp"

#include <gm-dictionary/article.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace gm_pack_builder {

// The most context terms a sense may carry (the article rules of every reader).
inline constexpr std::size_t kMaxContextTerms = 8;
// A word in the glosses of more senses than this says too little to be a term at all.
inline constexpr std::uint32_t kMaxTermGlosses = 600;
// A word the tagged general prose of WordNet uses more often than this (its senses' counts
// together) is too common round any sense to be a term.
inline constexpr std::uint32_t kMaxTermUses = 80;
// The words of a domain's members that its senses take as terms: the ones text uses most.
inline constexpr std::size_t kDomainWords = 24;
// How many of a sense's terms are its domain's most written words.
inline constexpr std::size_t kDomainTerms = 3;
// Terms weighing less than this are left out. Any one term found in the text puts its sense
// before every sense without one, so a term must be rare and close to the sense (a synonym, a
// definition's rare word); a word only an example says never reaches it.
inline constexpr std::uint8_t kMinTermWeight = 40;

// How much more a definition of the other dictionary must share with one sense than with the next
// to be given to it, and how much it must share at least (the closeness times the IDF of each
// shared word): unclear alignments are left out.
inline constexpr double kAlignmentMargin = 1.5;
inline constexpr double kMinAlignment = 0.8;

// How close each source of a term is to the sense (1 = a synonym).
struct TermRelevance {
  static constexpr double synonym = 1.0;
  static constexpr double domain = 0.9;
  static constexpr double definition = 0.8;
  static constexpr double broader = 0.7;
  static constexpr double derived = 0.7;
  static constexpr double narrower = 0.6;
  static constexpr double narrower_kind = 0.5;  // a kind of a narrower term
  static constexpr double related = 0.5;
  static constexpr double domain_member = 0.5;  // a word of another sense of the same domain
  static constexpr double example = 0.3;
};

using KeySet = std::unordered_set<std::string>;
using WordSet = std::unordered_set<std::string>;  // lemmas

// Everything WordNet says about one sense as words: each lemma with the closeness of its best
// source (a TermRelevance), and its domain's most telling words, the most telling first.
struct SenseSignature {
  std::unordered_map<std::string, double> relevance;
  std::vector<const std::string*> vocabulary;
};

// `words` first (at most `most` of them, each of `weight`), then the terms of `own`, as many as a
// sense may carry; none uses a key in `taken` (the entry's own forms), and no two share a key.
std::vector<gm_dictionary::DictionaryContextTerm> with_leading_terms(
    const std::vector<std::string>& words, std::uint8_t weight, std::size_t most,
    std::vector<gm_dictionary::DictionaryContextTerm> own, KeySet taken);

class ContextTermModel {
 public:
  // Reads the statistics of the whole database once: the lemmas, the inflected forms of the
  // exception lists, and how often each word and each written form occurs in the glosses.
  explicit ContextTermModel(const WordNet& wordnet);

  // At most kMaxContextTerms terms for the sense of `lemma` that `synset` is, the most telling
  // first; none uses a search key in `taken` (the entry's own written and inflected forms), and
  // no two share a key. A word of `confirmed` (from confirmed_words) counts as a word of the
  // sense's definition.
  std::vector<gm_dictionary::DictionaryContextTerm> terms(const Synset& synset,
                                                          std::string_view lemma, KeySet taken,
                                                          const WordSet* confirmed = nullptr) const;

  // Another dictionary's definitions of `lemma` in one part of speech, each given to the sense of
  // `senses` (the lemma's synsets of that part, null for one that is missing) whose own words it
  // shares most, when it shares clearly more with that one than with any other. Per sense, the
  // words of its signature that a definition given to it uses too: WordNet may name them only in
  // an example or a related sense ("Christmas" of a present as a gift), while the other
  // dictionary's definition says them outright.
  std::vector<WordSet> confirmed_words(const std::vector<const Synset*>& senses,
                                       std::string_view lemma,
                                       const std::vector<std::string>& definitions) const;

  // The words the terms of the sense of `lemma` that `synset` is are chosen from.
  SenseSignature signature(const Synset& synset, std::string_view lemma) const;
  // The IDF of a lemma over the glosses, from 0 (in every gloss) to 1 (in one); 0 for a word too
  // common to be a term.
  double idf(const std::string& lemma) const;

  // The WordNet lemma of a word as written in a gloss ("files" -> "file", "ran" -> "run"), or
  // nothing when the word is no single-word lemma.
  std::string lemma_of(std::string_view word) const;
  // How often the glosses use this written form (lower case).
  std::uint32_t uses_in_glosses(const std::string& form) const;
  // How many synsets' glosses use the lemma.
  std::uint32_t glosses_with(const std::string& lemma) const;
  // The weight a term of this relevance gets, or 0 when it is too common to be kept: by the
  // glosses that use the lemma, or with `form`, those that use that written form.
  std::uint8_t weight(const std::string& lemma, double relevance) const;
  std::uint8_t form_weight(const std::string& form, double relevance) const;

 private:
  // The best terms of the words found, each word with the closeness of its best source.
  std::vector<gm_dictionary::DictionaryContextTerm> choose(
      std::unordered_map<std::string, double> relevance, std::string_view lemma, KeySet taken,
      const std::vector<const std::string*>& vocabulary = {}) const;

  std::string find_lemma(const std::string& word) const;

  const WordNet& wordnet_;
  std::unordered_map<std::string, std::string> known_lemmas_;  // written word -> lemma or ""
  std::unordered_map<std::string, std::vector<PartOfSpeech>> lemmas_;
  // Lemmas used mostly as a noun or a verb in WordNet's tagged text: the words that name what a
  // text is about, where adjectives and adverbs ("different", "together") mostly do not.
  std::unordered_set<std::string> naming_;
  std::unordered_map<std::string, std::string> irregular_;           // form -> lemma
  std::unordered_map<std::string, std::vector<std::string>> forms_;  // lemma -> its forms
  std::unordered_map<std::string, std::uint32_t> glosses_;           // lemma -> synsets using it
  std::unordered_map<std::string, std::uint32_t> form_count_;        // written form -> occurrences
  std::unordered_map<std::string, std::uint32_t> form_glosses_;  // written form -> synsets using it
  double synsets_ = 1;
  // Per domain synset (topic or usage), the telling words of its members.
  std::unordered_map<std::uint64_t, std::vector<std::string>> domain_words_;
};

}  // namespace gm_pack_builder
