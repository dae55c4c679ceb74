#include "pack-builder/context_terms.hpp"

#include "pack-builder/inflection.hpp"
#include "pack-builder/words.hpp"

#include <gm-dictionary/search_key.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace gm_pack_builder {
namespace {

using gm_dictionary::DictionaryContextTerm;
using gm_dictionary::SearchKey;

constexpr std::string_view kLanguage = "en";
// The stop words that never become context tokens, so never useful as terms.
constexpr std::array<std::string_view, 12> kStopWords = {"a",   "an", "and", "as", "at",  "by",
                                                         "for", "in", "of",  "or", "the", "to"};
// Function words of English that WordNet also lists, as a month ("may"), a wish ("will") or a
// container ("can"): they occur in any text, so they say nothing about a sense.
constexpr std::array<std::string_view, 36> kFunctionWords = {
    "will", "may",   "must",  "can",     "might", "shall", "would", "could",  "should",
    "each", "every", "other", "another", "such",  "much",  "many",  "more",   "most",
    "less", "least", "very",  "also",    "well",  "about", "under", "over",   "into",
    "up",   "out",   "one",   "some",    "any",   "being", "been",  "having", "done"};

constexpr int kFormsPerWord = 2;
// Narrower terms of a broad sense can run into hundreds; the first ones are enough.
constexpr std::size_t kMaxNarrowerSynsets = 40;

std::uint64_t synset_key(PartOfSpeech pos, std::uint32_t offset) {
  return (static_cast<std::uint64_t>(pos) << 32) | offset;
}

// The words of a gloss worth a term: two letters at least.
template <class F>
void for_each_word(std::string_view text, F&& f) {
  gm_pack_builder::for_each_word(text, 2, std::forward<F>(f));
}

// WordNet's own detachment rules for regular forms, tried in order.
struct Detachment {
  std::string_view suffix;
  std::string_view ending;
};
constexpr std::array<Detachment, 20> kDetachments = {{
    {"ses", "s"},   {"xes", "x"}, {"zes", "z"}, {"ches", "ch"}, {"shes", "sh"},
    {"men", "man"}, {"ies", "y"}, {"s", ""},    {"es", "e"},    {"es", ""},
    {"ed", "e"},    {"ed", ""},   {"ing", "e"}, {"ing", ""},    {"er", ""},
    {"est", ""},    {"er", "e"},  {"est", "e"}, {"ied", "y"},   {"ier", "y"},
}};

double relevance_of(std::string_view symbol, PartOfSpeech pos) {
  if (symbol == ";c" || symbol == ";u") return TermRelevance::domain;
  if (symbol == "@" || symbol == "@i") return TermRelevance::broader;
  if (symbol == "~" || symbol == "~i") return TermRelevance::narrower;
  if (symbol == "+") return TermRelevance::derived;
  if (symbol == "&" && pos == PartOfSpeech::Adjective) return TermRelevance::broader;
  if (symbol == "\\" && pos == PartOfSpeech::Adverb) return TermRelevance::broader;
  if (symbol == "=" || symbol == "^" || symbol == "$" || symbol == "*" || symbol == ">" ||
      symbol == "<" || symbol == "&" || symbol == "\\" || symbol.starts_with("#") ||
      symbol.starts_with("%")) {
    return TermRelevance::related;
  }
  return 0;  // antonyms, regions, the reverse domain pointers
}

class TermList {
 public:
  explicit TermList(KeySet taken) : used_(std::move(taken)) {}

  bool full() const { return terms_.size() >= kMaxContextTerms; }

  // Adds the term unless any of its keys is already taken (by the entry itself or an earlier
  // term), so no two terms overlap after normalisation.
  bool offer(const std::string& text, std::uint8_t weight) {
    if (full()) return false;
    auto keys = SearchKey::from_term(kLanguage, text);
    if (keys.empty()) return false;
    for (const auto& key : keys) {
      if (used_.contains(key.text)) return false;
    }
    for (auto& key : keys) used_.insert(std::move(key.text));
    terms_.push_back({text, weight});
    return true;
  }

  std::vector<DictionaryContextTerm> take() { return std::move(terms_); }

 private:
  KeySet used_;
  std::vector<DictionaryContextTerm> terms_;
};

}  // namespace

std::vector<DictionaryContextTerm> with_leading_terms(const std::vector<std::string>& words,
                                                      std::uint8_t weight, std::size_t most,
                                                      std::vector<DictionaryContextTerm> own,
                                                      KeySet taken) {
  TermList list(std::move(taken));
  std::size_t added = 0;
  for (const auto& word : words) {
    if (added == most) break;
    if (list.offer(word, weight)) ++added;
  }
  for (auto& term : own) list.offer(term.text, term.weight);
  return list.take();
}

ContextTermModel::ContextTermModel(const WordNet& wordnet) : wordnet_(wordnet) {
  for (auto pos : kPartsOfSpeech) {
    for (const auto& entry : wordnet.index(pos)) {
      if (entry.lemma.find(' ') != std::string::npos) continue;
      auto& parts = lemmas_[entry.lemma];
      if (std::find(parts.begin(), parts.end(), pos) == parts.end()) parts.push_back(pos);
    }
  }
  for (auto pos : kPartsOfSpeech) {
    for (const auto& [lemma, parts] : lemmas_) {
      for (const auto& form : wordnet.exceptions(pos, lemma)) irregular_.emplace(form, lemma);
    }
  }
  // Every lemma's written forms, worked out once for all the senses that use it.
  for (const auto& [lemma, parts] : lemmas_) {
    auto& forms = forms_[lemma];
    forms.push_back(lemma);
    for (auto pos : parts) {
      for (auto& form : inflect(wordnet, lemma, pos, false)) {
        if (std::find(forms.begin(), forms.end(), form.text) == forms.end()) {
          forms.push_back(std::move(form.text));
        }
      }
    }
  }
  std::unordered_map<std::string, std::array<std::uint64_t, 4>> use_by_part;
  for (auto pos : kPartsOfSpeech) {
    for (const auto& entry : wordnet.index(pos)) {
      if (entry.lemma.find(' ') != std::string::npos) continue;
      // Tagged uses, and a little for every sense so that untagged words still have a part.
      use_by_part[entry.lemma][static_cast<std::size_t>(pos)] +=
          std::uint64_t{entry.tagged_senses} * 100 + entry.offsets.size();
    }
  }
  for (const auto& [lemma, uses] : use_by_part) {
    auto most = std::max_element(uses.begin(), uses.end()) - uses.begin();
    if (most == static_cast<std::ptrdiff_t>(PartOfSpeech::Noun) ||
        most == static_cast<std::ptrdiff_t>(PartOfSpeech::Verb)) {
      naming_.insert(lemma);
    }
  }
  for (auto word : kFunctionWords) naming_.erase(std::string(word));

  // The lemma of every word that glosses and synsets write, found once: the senses ask for
  // them again and again.
  wordnet.for_each_synset([&](const Synset& synset) {
    auto remember = [&](const std::string& word) {
      if (!known_lemmas_.contains(word)) known_lemmas_.emplace(word, find_lemma(word));
    };
    for_each_word(synset.gloss, remember);
    for (const auto& word : synset.words) for_each_word(word, remember);
  });

  std::size_t synsets = 0;
  std::unordered_set<std::string> seen;
  std::unordered_set<std::string> seen_forms;
  wordnet.for_each_synset([&](const Synset& synset) {
    ++synsets;
    seen.clear();
    seen_forms.clear();
    for_each_word(synset.gloss, [&](const std::string& word) {
      ++form_count_[word];
      if (seen_forms.insert(word).second) ++form_glosses_[word];
      auto lemma = lemma_of(word);
      if (!lemma.empty() && seen.insert(lemma).second) ++glosses_[lemma];
    });
  });
  synsets_ = static_cast<double>(std::max<std::size_t>(synsets, 2));

  // A domain's signature: the words that its members are named by and that their glosses use,
  // counted over all members and weighed by their IDF, so the domain's own vocabulary comes
  // first ("program", "file", "data" for computer science; "court", "legal", "property" for law).
  wordnet.for_each_synset([&](const Synset& domain) {
    std::unordered_map<std::string, double> members;
    for (const auto& pointer : domain.pointers) {
      if (pointer.symbol != "-c" && pointer.symbol != "-u") continue;
      const Synset* member = wordnet.synset(pointer.pos, pointer.offset);
      if (member == nullptr) continue;
      seen.clear();
      auto count = [&](const std::string& piece) {
        auto lemma = lemma_of(piece);
        if (lemma.empty() || !naming_.contains(lemma) || !seen.insert(lemma).second) return;
        members[lemma] += weight(lemma, 1.0);
      };
      for (const auto& word : member->words) for_each_word(word, count);
      for_each_word(member->gloss, count);
    }
    // Words of the domain's own name: "computer", "science".
    for (const auto& word : domain.words) {
      for_each_word(word, [&](const std::string& piece) {
        auto lemma = lemma_of(piece);
        if (!lemma.empty() && naming_.contains(lemma)) members.erase(lemma);
      });
    }
    if (members.empty()) return;
    std::vector<std::pair<std::string, double>> ranked(members.begin(), members.end());
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    if (ranked.size() > kDomainWords) ranked.resize(kDomainWords);
    auto& words = domain_words_[synset_key(domain.pos, domain.offset)];
    for (auto& [word, value] : ranked) words.push_back(std::move(word));
  });
}

std::string ContextTermModel::lemma_of(std::string_view word) const {
  std::string text(word);
  if (auto known = known_lemmas_.find(text); known != known_lemmas_.end()) return known->second;
  return find_lemma(text);
}

std::string ContextTermModel::find_lemma(const std::string& text) const {
  if (lemmas_.contains(text)) return text;
  if (auto it = irregular_.find(text); it != irregular_.end()) return it->second;
  for (const auto& rule : kDetachments) {
    if (text.size() <= rule.suffix.size() + 1 || !text.ends_with(rule.suffix)) continue;
    std::string base = text.substr(0, text.size() - rule.suffix.size());
    base += rule.ending;
    if (lemmas_.contains(base)) return base;
  }
  return {};
}

std::uint32_t ContextTermModel::uses_in_glosses(const std::string& form) const {
  auto it = form_count_.find(form);
  return it == form_count_.end() ? 0 : it->second;
}

std::uint32_t ContextTermModel::glosses_with(const std::string& lemma) const {
  auto it = glosses_.find(lemma);
  return it == glosses_.end() ? 0 : it->second;
}

namespace {

std::uint8_t weight_for(std::uint32_t glosses, double synsets, double relevance) {
  if (glosses > kMaxTermGlosses) return 0;
  // An IDF scaled to 0..1: 1 for a word of one gloss, 0 for a word of every gloss.
  double idf = std::log(synsets / std::max<double>(glosses, 1)) / std::log(synsets);
  auto weight = static_cast<int>(std::lround(100 * relevance * idf));
  if (weight < kMinTermWeight) return 0;
  return static_cast<std::uint8_t>(std::min(weight, 100));
}

}  // namespace

double ContextTermModel::idf(const std::string& lemma) const {
  auto glosses = glosses_with(lemma);
  if (glosses > kMaxTermGlosses) return 0;
  return std::log(synsets_ / std::max<double>(glosses, 1)) / std::log(synsets_);
}

std::uint8_t ContextTermModel::weight(const std::string& lemma, double relevance) const {
  return weight_for(glosses_with(lemma), synsets_, relevance);
}

std::uint8_t ContextTermModel::form_weight(const std::string& form, double relevance) const {
  auto it = form_glosses_.find(form);
  std::uint32_t glosses = it == form_glosses_.end() ? 0 : it->second;
  return weight_for(std::max(glosses, 1u), synsets_, relevance);
}

std::vector<DictionaryContextTerm> ContextTermModel::terms(const Synset& synset,
                                                           std::string_view lemma, KeySet taken,
                                                           const WordSet* confirmed) const {
  auto found = signature(synset, lemma);
  if (confirmed != nullptr) {
    for (const auto& word : *confirmed) {
      auto it = found.relevance.find(word);
      if (it != found.relevance.end()) it->second = std::max(it->second, TermRelevance::definition);
    }
  }
  return choose(std::move(found.relevance), lemma, std::move(taken), found.vocabulary);
}

std::vector<WordSet> ContextTermModel::confirmed_words(
    const std::vector<const Synset*>& senses, std::string_view lemma,
    const std::vector<std::string>& definitions) const {
  std::vector<WordSet> out(senses.size());
  std::vector<std::unordered_map<std::string, double>> own;
  own.reserve(senses.size());
  for (const Synset* synset : senses) {
    own.push_back(synset == nullptr ? std::unordered_map<std::string, double>{}
                                    : signature(*synset, lemma).relevance);
  }
  auto skipped = [&](const std::string& word) {
    return word == lemma ||
           std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end() ||
           std::find(kFunctionWords.begin(), kFunctionWords.end(), word) != kFunctionWords.end();
  };
  // Here a word of many glosses counts too ("bird", "fish"): what matters is which sense it
  // points to, not whether it could be a term.
  auto uncapped_idf = [&](const std::string& word) {
    return std::log(synsets_ / std::max<double>(glosses_with(word), 1)) / std::log(synsets_);
  };
  for (const auto& definition : definitions) {
    WordSet words;
    for_each_word(definition, [&](const std::string& word) {
      auto base = lemma_of(word);
      if (!base.empty() && !skipped(base)) words.insert(std::move(base));
    });
    double best = 0;
    double second = 0;
    std::size_t chosen = 0;
    for (std::size_t s = 0; s < senses.size(); ++s) {
      double score = 0;
      for (const auto& word : words) {
        if (auto it = own[s].find(word); it != own[s].end()) {
          score += it->second * uncapped_idf(word);
        }
      }
      if (score > best) {
        second = best;
        best = score;
        chosen = s;
      } else if (score > second) {
        second = score;
      }
    }
    if (best < kMinAlignment || best < kAlignmentMargin * second) continue;
    for (const auto& word : words) {
      if (own[chosen].contains(word)) out[chosen].insert(word);
    }
  }
  return out;
}

SenseSignature ContextTermModel::signature(const Synset& synset, std::string_view lemma) const {
  SenseSignature found;
  auto& relevance = found.relevance;
  auto offer_words = [&](std::string_view text, double value) {
    for_each_word(text, [&](const std::string& word) {
      auto base = lemma_of(word);
      // Only a synonym may be a word that mostly describes rather than names.
      if (base.empty() || (value < TermRelevance::synonym && !naming_.contains(base))) return;
      auto& best = relevance[base];
      best = std::max(best, value);
    });
  };
  auto is_lemma = [&](const std::string& word) {
    if (word.size() != lemma.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (lower(word[i]) != lemma[i]) return false;
    }
    return true;
  };

  for (const auto& word : synset.words) {
    if (!is_lemma(word)) offer_words(word, TermRelevance::synonym);
  }
  // A named individual ("Grant", the president) is told by its capital and its name's other
  // words, not by the topic of its gloss: war, army and service are in any history.
  bool instance = std::any_of(synset.pointers.begin(), synset.pointers.end(),
                              [](const SynsetPointer& p) { return p.symbol == "@i"; });
  if (instance) {
    for (const auto& pointer : synset.pointers) {
      if (pointer.symbol != "@i") continue;
      if (const Synset* kind = wordnet_.synset(pointer.pos, pointer.offset)) {
        for (const auto& word : kind->words) offer_words(word, TermRelevance::broader);
      }
    }
    return found;
  }
  Gloss gloss = split_gloss(synset.gloss);
  // A leading label names the sense's topic ("(computer science)"), which its domain's own
  // words already stand for; as terms its words would only take room.
  std::string_view definition = gloss.definition;
  if (definition.starts_with("(")) {
    if (auto close = definition.find(')'); close != std::string_view::npos) {
      definition.remove_prefix(close + 1);
    }
  }
  offer_words(definition, TermRelevance::definition);
  for (const auto& example : gloss.examples) offer_words(example, TermRelevance::example);

  auto& vocabulary = found.vocabulary;
  auto offer_domain = [&](const SynsetPointer& pointer) {
    auto it = domain_words_.find(synset_key(pointer.pos, pointer.offset));
    if (it == domain_words_.end()) return;
    for (const auto& word : it->second) {
      auto& best = relevance[word];
      best = std::max(best, TermRelevance::domain_member);
      vocabulary.push_back(&word);
    }
  };
  // A sense without a domain of its own takes that of its broader term ("directory" in
  // computing is a kind of "list", which has none; "cache" is a kind of "memory", which has).
  auto has_domain = [](const Synset& s) {
    return std::any_of(s.pointers.begin(), s.pointers.end(),
                       [](const SynsetPointer& p) { return p.symbol == ";c" || p.symbol == ";u"; });
  };
  if (!has_domain(synset)) {
    for (const auto& pointer : synset.pointers) {
      if (pointer.symbol != "@" && pointer.symbol != "@i") continue;
      const Synset* broader = wordnet_.synset(pointer.pos, pointer.offset);
      if (broader == nullptr) continue;
      for (const auto& up : broader->pointers) {
        if (up.symbol == ";c" || up.symbol == ";u") offer_domain(up);
      }
    }
  }

  std::size_t narrower = 0;
  for (const auto& pointer : synset.pointers) {
    double value = relevance_of(pointer.symbol, synset.pos);
    if (value == 0) continue;
    // A lexical pointer relates one word of the synset; only the entry's own word counts.
    if (pointer.source != 0 &&
        (pointer.source > synset.words.size() || !is_lemma(synset.words[pointer.source - 1]))) {
      continue;
    }
    if (value == TermRelevance::narrower && ++narrower > kMaxNarrowerSynsets) continue;
    const Synset* target = wordnet_.synset(pointer.pos, pointer.offset);
    if (target == nullptr) continue;
    if (value == TermRelevance::domain) offer_domain(pointer);
    if (pointer.target != 0) {
      if (pointer.target <= target->words.size()) {
        offer_words(target->words[pointer.target - 1], value);
      }
      continue;
    }
    for (const auto& word : target->words) offer_words(word, value);
    // One level further down too: the kinds of a kind are named by the phrases text uses round
    // the word ("text file" is a "computer file", a kind of "file").
    if (value == TermRelevance::narrower) {
      for (const auto& down : target->pointers) {
        if (down.symbol != "~" && down.symbol != "~i") continue;
        if (++narrower > kMaxNarrowerSynsets) break;
        if (const Synset* deeper = wordnet_.synset(down.pos, down.offset)) {
          for (const auto& word : deeper->words) offer_words(word, TermRelevance::narrower_kind);
        }
      }
    }
  }
  return found;
}

std::vector<DictionaryContextTerm> ContextTermModel::choose(
    std::unordered_map<std::string, double> relevance, std::string_view lemma, KeySet taken,
    const std::vector<const std::string*>& vocabulary) const {
  relevance.erase(std::string(lemma));
  for (auto stop : kStopWords) relevance.erase(std::string(stop));
  for (auto word : kFunctionWords) relevance.erase(std::string(word));

  // Every written form of every kept word, valued by its weight times how often the glosses
  // write that form: the words and forms that text is likely to show come first.
  struct Candidate {
    double value;
    std::string text;
    std::uint8_t weight;
    const std::string* word;
  };
  std::vector<Candidate> candidates;
  // A word general prose writes everywhere ("go", "said", "need", "top") is as likely round any
  // other sense, and one found puts its sense first: it is no term.
  auto common = [&](const std::string& word) { return wordnet_.tag_count(word) > kMaxTermUses; };
  for (const auto& [word, value] : relevance) {
    if (common(word)) continue;
    auto weight = this->weight(word, value);
    if (weight == 0) continue;
    auto forms = forms_.find(word);
    if (forms == forms_.end()) continue;
    // Each form is weighed by the glosses that write it: "used" is in thousands, "use" is not.
    for (const auto& form : forms->second) {
      auto form_weight = std::min(weight, this->form_weight(form, value));
      if (form_weight == 0) continue;
      // And by how often general prose writes the word: a word no tagged text ever used ("neb",
      // "oriflamme") seldom stands round the sense either.
      double worth = form_weight * std::log(2.0 + uses_in_glosses(form)) *
                     std::sqrt(std::log(2.0 + wordnet_.tag_count(word)));
      candidates.push_back({worth, form, form_weight, &word});
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.value != b.value) return a.value > b.value;
    return a.text < b.text;
  });
  TermList list(std::move(taken));
  // The first room goes to the words text of the sense's domain writes most ("file", "data"
  // for computing), in the form the glosses write most: a passage of that domain nearly always
  // holds one, so the sense is not passed over for another that one word of its gloss names.
  std::size_t reserved = 0;
  for (const std::string* word : vocabulary) {
    if (reserved == kDomainTerms) break;
    // Not the entry's own word, a stop word, nor a word of thousands of glosses.
    if (relevance.find(*word) == relevance.end() || glosses_with(*word) > kMaxTermGlosses) continue;
    if (common(*word)) continue;
    auto forms = forms_.find(*word);
    if (forms == forms_.end()) continue;
    const std::string* best = &forms->second.front();
    for (const auto& form : forms->second) {
      if (uses_in_glosses(form) > uses_in_glosses(*best)) best = &form;
    }
    // As telling as the least kept term: enough to stand by the sense, too little to lift it
    // over one its own words name.
    auto weight = kMinTermWeight;
    if (list.offer(*best, weight)) ++reserved;
  }
  // At most two forms of one word, so that the room goes to more words.
  std::unordered_map<const std::string*, int> forms_of;
  for (const auto& candidate : candidates) {
    if (list.full()) break;
    if (forms_of[candidate.word] >= kFormsPerWord) continue;
    if (list.offer(candidate.text, candidate.weight)) ++forms_of[candidate.word];
  }
  return list.take();
}
}  // namespace gm_pack_builder
