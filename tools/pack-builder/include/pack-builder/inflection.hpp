#pragma once

// Regular English inflection of a lemma, with the usual spelling changes, and the irregular forms
// of WordNet's exception lists taking the place of the regular form they replace.

#include "pack-builder/wordnet.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace gm_pack_builder {

struct InflectedForm {
  std::string text;
  bool irregular = false;  // from an exception list
  friend bool operator==(const InflectedForm&, const InflectedForm&) = default;
};

// Regular rules for one word: "-s" plural or third person, "-ed", "-ing", "-er" and "-est".
std::string with_s(std::string_view word, PartOfSpeech pos);
std::string with_ed(std::string_view word);
std::string with_ing(std::string_view word);
std::string with_er(std::string_view word);
std::string with_est(std::string_view word);

// The inflected forms of a lemma as one part of speech, without the lemma itself and without
// repeats. `proper` marks a name (no plural). Noun phrases inflect their last word, verb phrases
// their first ("look up" gives "looked up"); adjectives only when short enough to take -er.
// A regular comparison is made only where English makes it: not when the form is a word of its
// own that the tagged corpus uses at least as often as the adjective ("layer" is no comparative
// of "lay", "number" none of "numb"; "longer" is one of "long").
std::vector<InflectedForm> inflect(const WordNet& wordnet, std::string_view lemma, PartOfSpeech pos,
                                   bool proper);

// Whether `form` is a verb's past participle that is not also its past ("fallen" of "fall",
// "torn" of "tear", "begun" of "begin"; not "won" or "found"). English uses such a form as the
// verb only after "have" or "be", and otherwise as an adjective ("the fallen tree"). Phrases
// inflect their first word.
bool participle_only(const WordNet& wordnet, std::string_view lemma, std::string_view form);

// The share of a lemma's uses (as one part of speech) written in its base form: what the lemma's
// own spelling reads as.
double base_share(PartOfSpeech pos);

// The share of a lemma's uses (as one part of speech) written as `form`, one of its inflections:
// a noun's plural, a verb's third person, past ("rose" of "rise"; a past that is also the
// participle, as "left", counts twice) or "-ing" form, an adjective's comparative or superlative.
// Phrases inflect their first word (verbs) or last word (nouns), as inflect makes them.
double inflection_share(const WordNet& wordnet, std::string_view lemma, PartOfSpeech pos,
                        std::string_view form);

}  // namespace gm_pack_builder
