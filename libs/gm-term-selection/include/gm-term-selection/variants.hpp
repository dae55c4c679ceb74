#pragma once

// Word variant rules for spaced scripts: the forms of the word under the pointer that a
// dictionary is more likely to list, each with the characters of the word it leaves out.

#include "gm-term-selection/types.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gm_term_selection::variants {

// The rule of the exact language code (if it has one; English also has the quote part), then
// the compound written solid and the hyphen part, in that order.
// pointer_char is the pointer's character index inside the word.
std::vector<WordVariant> word_variants(std::string_view language, std::string_view word,
                                       std::uint64_t pointer_char);

// Elided article or preposition prefixes of "fr" and "it"; empty for other codes.
std::span<const std::string_view> elision_prefixes(std::string_view language);

// English possessive ending: "'s", "’s", or the apostrophe after a plural "s".
std::optional<WordVariant> possessive(std::string_view word);

// Portuguese verb with hyphenated pronouns: the verb, then its infinitive when one follows.
std::vector<WordVariant> portuguese_pronouns(std::string_view word);

// Spanish attached pronouns, with gerunds and imperatives turned into infinitives.
std::vector<WordVariant> spanish_pronouns(std::string_view word);

// A hyphenated compound written solid ("non-exclusive" gives "nonexclusive"); nothing for a
// word without a hyphen or with an empty part.
std::optional<WordVariant> solid_form(std::string_view word);

// Whether the word starts with a negating prefix and a hyphen ("non-", "un-", "in-", "anti-",
// "dis-", ASCII case-insensitive): a part of it read alone may mean the opposite.
bool has_negating_prefix(std::string_view word);

// English: the verb of a negative contraction ("don't" gives "do", "can't" "can", "won't"
// "will"), covering the whole word.
std::optional<WordVariant> negated_verb(std::string_view word);

// English: the part of a word that holds the pointer character when the recogniser ran a quote
// mark into the next word ("harvest'and'preparing" gives "harvest" or "preparing"). A quote
// counts only between two parts of two letters or more, the second not a contraction's ending,
// so "don't", "we'll" and "o'clock" give nothing.
std::optional<WordVariant> quote_part(std::string_view word, std::uint64_t pointer_char);

// English: whether the word is a particle or preposition that follows a verb ("up", "over",
// "upon", "alone"). Two words whose second is one make no candidate: "took over the castle" is
// read as "took", not as the phrase "take over", unless the pointer is on the phrase written as
// one word.
bool is_particle(std::string_view language, std::string_view word);

// English: whether a verb and the particle after it read as one phrasal verb ("were put up in
// hotels", "gave up."): the particle is one that is only ever an adverb ("away", "back"), or a
// preposition or the end of a clause follows it. Before anything else the particle may be a
// preposition with an object of its own ("lay in a hill", "took over the castle"), and the verb
// is read alone. `next` is the word after the particle (empty when there is none) and
// `clause_ends` says punctuation stands between them.
bool particle_makes_phrase(std::string_view language, std::string_view particle,
                           std::string_view next, bool clause_ends);

// The words next to the word under the pointer, in reading order; empty where there is none.
struct Neighbours {
  std::string_view second_before;
  std::string_view before;
  std::string_view after;
};

// English: the dictionary forms the words round a word make it read as, each covering the whole
// word, to be tried before the word itself:
// - a plural noun's singular after a determiner, a preposition, a number or an "-ing" word
//   ("falling leaves", "the leaves": "leaf", not the verb "leave");
// - a past participle's verb after "have" ("had fallen": "fall"), after "be" or "get" when the
//   participle is irregular ("were torn": "tear"), or when "by", an adverbial particle or a
//   preposition of time follows ("was dismantled during"); an adverb may stand between ("was
//   partially dismantled"). Otherwise a participle may be an adjective ("was tired", "the fallen
//   tree"), which the dictionary's own order decides.
std::vector<WordVariant> reading_forms(std::string_view language, std::string_view word,
                                       const Neighbours& around);

// English: a compound of two words on screen written solid and hyphenated ("back yard":
// "backyard", "back-yard"), as a dictionary may spell it. Nothing when a part is shorter than
// three letters, is not all letters, or is a function word ("any way" is not "anyway").
std::vector<std::string> compound_joins(std::string_view language, std::string_view first,
                                        std::string_view second);

// The hyphen-separated part that holds the pointer character (a hyphen belongs to the part
// before it).
std::optional<WordVariant> hyphen_part(std::string_view word, std::uint64_t pointer_char);

}  // namespace gm_term_selection::variants
