#include "gm-term-selection/variants.hpp"

#include "gm-term-selection/term_options.hpp"
#include "gm-term-selection/term_options/korean.hpp"
#include "text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace gm_term_selection::variants {
namespace {

constexpr std::array<std::string_view, 13> kFrenchPrefixes = {
    "jusqu", "lorsqu", "puisqu", "quoiqu", "qu", "l", "d", "j", "m", "n", "s", "t", "c"};

constexpr std::array<std::string_view, 21> kItalianPrefixes = {
    "dell", "nell", "all", "dall", "sull", "coll", "quest", "quell", "bell", "sant", "dov",
    "com",  "anch", "un",  "l",    "d",    "c",    "s",     "m",     "t",    "v"};

constexpr std::array<std::string_view, 18> kPortuguesePronouns = {
    "me", "te", "se", "lhe", "lhes", "nos", "vos", "o",  "a",
    "os", "as", "lo", "la",  "los",  "las", "no",  "na", "nas"};

std::vector<std::string_view> split_hyphens(std::string_view word) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = word.find('-', start);
    parts.push_back(word.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

char32_t unaccent(char32_t c) {
  switch (c) {
    case U'á':
      return U'a';
    case U'é':
      return U'e';
    case U'í':
      return U'i';
    case U'ó':
      return U'o';
    case U'ú':
      return U'u';
    default:
      return c;
  }
}

// Prefixes that turn a word's meaning round when written before it with a hyphen.
constexpr std::array<std::string_view, 5> kNegatingPrefixes = {"non", "un", "in", "anti", "dis"};

void push_whole(std::vector<WordVariant>& out, std::u32string_view form) {
  out.push_back(WordVariant{text::encode(form), 0, 0});
}

}  // namespace

std::span<const std::string_view> elision_prefixes(std::string_view language) {
  if (language == "fr") return kFrenchPrefixes;
  if (language == "it") return kItalianPrefixes;
  return {};
}

std::optional<WordVariant> possessive(std::string_view word) {
  auto cut = [&](std::string_view ending, std::uint64_t skip_end, std::size_t keep_bytes) {
    return WordVariant{std::string(word.substr(0, word.size() - ending.size() + keep_bytes)), 0,
                       skip_end};
  };
  auto longer_ending = [&](std::string_view ending) {
    return word.size() > ending.size() && word.ends_with(ending);
  };
  if (longer_ending("'s")) return cut("'s", 2, 0);
  if (longer_ending("\u2019s")) return cut("\u2019s", 2, 0);
  if (longer_ending("s'")) return cut("s'", 1, 1);
  if (longer_ending("s\u2019")) return cut("s\u2019", 1, 1);
  return std::nullopt;
}

std::vector<WordVariant> portuguese_pronouns(std::string_view word) {
  std::vector<WordVariant> out;
  const auto parts = split_hyphens(word);
  if (parts.size() < 2 || parts.front().empty()) return out;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto part = parts[i];
    const bool listed =
        part.size() <= 15 &&
        std::any_of(kPortuguesePronouns.begin(), kPortuguesePronouns.end(),
                    [&](std::string_view p) { return text::ascii_iequals(p, part); });
    if (!listed) return out;
  }
  const auto verb = text::decode(parts.front());
  const auto skip_end = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0,
      static_cast<std::int64_t>(text::char_count(word)) - static_cast<std::int64_t>(verb.size())));
  out.push_back(WordVariant{std::string(parts.front()), 0, skip_end});

  const auto last = parts.back();
  if (!last.starts_with('l') && !last.starts_with('n')) return out;
  std::u32string_view ending;
  switch (verb.back()) {
    case U'á':
      ending = U"ar";
      break;
    case U'é':
    case U'ê':
      ending = U"er";
      break;
    case U'i':
    case U'í':
      ending = U"ir";
      break;
    case U'ô':
      ending = U"or";
      break;
    default:
      return out;
  }
  auto infinitive = verb.substr(0, verb.size() - 1);
  infinitive += ending;
  out.push_back(WordVariant{text::encode(infinitive), 0, skip_end});
  return out;
}

std::vector<WordVariant> spanish_pronouns(std::string_view word) {
  static constexpr std::array<std::u32string_view, 4> kLong = {U"nos", U"los", U"las", U"les"};
  static constexpr std::array<std::u32string_view, 7> kShort = {U"me", U"te", U"se", U"os",
                                                                U"lo", U"la", U"le"};
  struct Imperative {
    std::u32string_view stem;
    std::u32string_view infinitive;
  };
  static constexpr std::array<Imperative, 9> kImperatives = {{
      {U"haz", U"hacer"},
      {U"pon", U"poner"},
      {U"ven", U"venir"},
      {U"ten", U"tener"},
      {U"sal", U"salir"},
      {U"da", U"dar"},
      {U"de", U"dar"},
      {U"di", U"decir"},
      {U"ve", U"ir"},
  }};

  std::vector<WordVariant> out;
  auto stem = text::to_lower(text::decode(word));
  for (int round = 0; round < 2; ++round) {
    auto strip = [&](std::span<const std::u32string_view> pronouns) {
      for (auto p : pronouns) {
        if (stem.ends_with(p)) {
          stem.resize(stem.size() - p.size());
          return true;
        }
      }
      return false;
    };
    if (!strip(kLong) && !strip(kShort)) break;
    if (stem.size() < 2) break;

    std::u32string plain = stem;
    std::transform(plain.begin(), plain.end(), plain.begin(), unaccent);
    push_whole(out, plain);

    auto gerund = [&](std::u32string_view suffix, std::u32string_view infinitive) {
      if (!plain.ends_with(suffix)) return;
      auto form = plain.substr(0, plain.size() - suffix.size());
      form += infinitive;
      push_whole(out, form);
    };
    gerund(U"ando", U"ar");
    gerund(U"iendo", U"er");
    gerund(U"iendo", U"ir");
    gerund(U"yendo", U"er");
    gerund(U"yendo", U"ir");

    for (const auto& imperative : kImperatives) {
      if (plain == imperative.stem) push_whole(out, imperative.infinitive);
    }
  }
  return out;
}

std::optional<WordVariant> negated_verb(std::string_view word) {
  struct Irregular {
    std::string_view stem;
    std::string_view verb;
  };
  static constexpr std::array<Irregular, 3> kIrregular = {
      {{"ca", "can"}, {"wo", "will"}, {"sha", "shall"}}};
  std::string_view stem;
  for (std::string_view ending : {"n't", "n\u2019t"}) {
    if (word.size() > ending.size() + 1 && word.ends_with(ending)) {
      stem = word.substr(0, word.size() - ending.size());
    }
  }
  if (stem.empty()) return std::nullopt;
  for (const auto& irregular : kIrregular) {
    if (text::ascii_iequals(stem, irregular.stem)) {
      return WordVariant{std::string(irregular.verb), 0, 0};
    }
  }
  return WordVariant{std::string(stem), 0, 0};
}

std::optional<WordVariant> quote_part(std::string_view word, std::uint64_t pointer_char) {
  static constexpr std::array<std::u32string_view, 7> kContractions = {U"s",  U"t",  U"d", U"m",
                                                                       U"ll", U"re", U"ve"};
  const auto chars = text::decode(word);
  auto is_quote = [](char32_t c) { return c == U'\'' || c == U'\u2019' || c == U'\u2018'; };
  // The parts between the quotes that split the word, each as [start, end).
  std::vector<std::pair<std::size_t, std::size_t>> parts;
  std::size_t start = 0;
  std::size_t piece = 0;  // where the text since the last quote starts
  for (std::size_t i = 0; i <= chars.size(); ++i) {
    if (i < chars.size() && !is_quote(chars[i])) continue;
    if (i == chars.size()) {
      parts.emplace_back(start, i);
      break;
    }
    std::size_t next = i + 1;
    while (next < chars.size() && !is_quote(chars[next])) ++next;
    const auto after = std::u32string_view(chars).substr(i + 1, next - i - 1);
    auto lowered = text::to_lower(after);
    const bool contraction =
        std::find(kContractions.begin(), kContractions.end(), lowered) != kContractions.end();
    const bool splits = i - piece >= 2 && after.size() >= 2 && !contraction;
    piece = i + 1;
    if (splits) {
      parts.emplace_back(start, i);
      start = i + 1;
    }
  }
  if (parts.size() < 2) return std::nullopt;
  for (const auto& [first, last] : parts) {
    // A quote belongs to the part before it, as a hyphen does.
    if (pointer_char >= first && pointer_char <= last) {
      return WordVariant{text::encode(std::u32string_view(chars).substr(first, last - first)),
                         first, chars.size() - last};
    }
  }
  return std::nullopt;
}

bool is_particle(std::string_view language, std::string_view word) {
  static constexpr std::array<std::string_view, 30> kParticles = {
      "about", "above",  "across", "after",   "against", "ahead", "alone",  "along",
      "apart", "around", "aside",  "at",      "away",    "back",  "behind", "by",
      "down",  "for",    "forth",  "from",    "in",      "into",  "of",     "off",
      "on",    "out",    "over",   "through", "up",      "upon"};
  if (language != "en") return false;
  return std::any_of(kParticles.begin(), kParticles.end(),
                     [&](std::string_view p) { return text::ascii_iequals(p, word); });
}

namespace {

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text::ascii_iequals(w, word); });
}

bool ascii_word(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

std::string ascii_lower(std::string_view word) {
  std::string out(word);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr std::array<std::string_view, 33> kPrepositions = {
    "about",   "above", "across",  "after",   "against", "among",  "around", "at",   "before",
    "behind",  "below", "beneath", "beside",  "between", "beyond", "by",     "down", "during",
    "for",     "from",  "in",      "inside",  "into",    "of",     "on",     "onto", "over",
    "through", "to",    "toward",  "towards", "under",   "with"};

// Particles that are never prepositions: what follows them is not their object.
constexpr std::array<std::string_view, 6> kAdverbParticles = {"ahead", "apart", "aside",
                                                              "away",  "back",  "forth"};

// Irregular past participles that are not also the past tense, with their verbs.
constexpr std::array<std::pair<std::string_view, std::string_view>, 58> kParticiples = {{
    {"arisen", "arise"},
    {"beaten", "beat"},
    {"begun", "begin"},
    {"bitten", "bite"},
    {"blown", "blow"},
    {"borne", "bear"},
    {"broken", "break"},
    {"chosen", "choose"},
    {"done", "do"},
    {"drawn", "draw"},
    {"driven", "drive"},
    {"drunk", "drink"},
    {"eaten", "eat"},
    {"fallen", "fall"},
    {"flown", "fly"},
    {"forbidden", "forbid"},
    {"forgiven", "forgive"},
    {"forgotten", "forget"},
    {"frozen", "freeze"},
    {"given", "give"},
    {"gone", "go"},
    {"gotten", "get"},
    {"grown", "grow"},
    {"hewn", "hew"},
    {"hidden", "hide"},
    {"known", "know"},
    {"lain", "lie"},
    {"mistaken", "mistake"},
    {"mown", "mow"},
    {"overtaken", "overtake"},
    {"proven", "prove"},
    {"ridden", "ride"},
    {"risen", "rise"},
    {"rung", "ring"},
    {"seen", "see"},
    {"sewn", "sew"},
    {"shaken", "shake"},
    {"shown", "show"},
    {"shrunk", "shrink"},
    {"slain", "slay"},
    {"sown", "sow"},
    {"spoken", "speak"},
    {"sprung", "spring"},
    {"stolen", "steal"},
    {"strewn", "strew"},
    {"stricken", "strike"},
    {"sung", "sing"},
    {"sunk", "sink"},
    {"sworn", "swear"},
    {"swollen", "swell"},
    {"taken", "take"},
    {"thrown", "throw"},
    {"torn", "tear"},
    {"trodden", "tread"},
    {"undertaken", "undertake"},
    {"woken", "wake"},
    {"worn", "wear"},
    {"written", "write"},
}};

bool is_adverb(std::string_view word) {
  static constexpr std::array<std::string_view, 8> kAdverbs = {"not",     "never", "also", "just",
                                                               "already", "still", "then", "all"};
  return (word.size() >= 4 && ascii_lower(word).ends_with("ly")) || one_of(kAdverbs, word);
}

// The singulars a plural may have, the likelier spelling first.
std::vector<std::string> singulars(const std::string& word) {
  std::vector<std::string> out;
  // Nouns whose plural is their singular.
  static constexpr std::array<std::string_view, 8> kInvariant = {
      "barracks", "crossroads", "gallows", "headquarters", "means", "news", "series", "species"};
  if (word.size() < 4 || !word.ends_with('s') || word.ends_with("ss") || word.ends_with("us") ||
      word.ends_with("is") || word.ends_with("ics") || one_of(kInvariant, word)) {
    return out;
  }
  const auto stem = [&](std::size_t cut) { return word.substr(0, word.size() - cut); };
  if (word.ends_with("ies")) out.push_back(stem(3) + "y");
  if (word.ends_with("ves")) {
    out.push_back(stem(3) + "f");
    out.push_back(stem(3) + "fe");
  }
  out.push_back(stem(1));
  // "-es" after a hissing sound or "o": "boxes", "churches", "potatoes".
  const std::string es = stem(2);
  if (word.ends_with("es") && (es.ends_with('s') || es.ends_with('x') || es.ends_with('z') ||
                               es.ends_with("ch") || es.ends_with("sh") || es.ends_with('o'))) {
    out.push_back(es);
  }
  return out;
}

// The verbs a past participle may be of, the likelier spelling first.
std::vector<std::string> participle_verbs(const std::string& word) {
  for (const auto& [participle, verb] : kParticiples) {
    if (participle == word) return {std::string(verb)};
  }
  std::vector<std::string> out;
  if (word.size() < 5 || !word.ends_with("ed")) return out;
  const auto stem = [&](std::size_t cut) { return word.substr(0, word.size() - cut); };
  if (word.ends_with("ied")) out.push_back(stem(3) + "y");
  out.push_back(stem(1));  // "dismantled"
  out.push_back(stem(2));  // "needed"
  const std::string doubled = stem(2);
  if (doubled.size() >= 3 && doubled.back() == doubled[doubled.size() - 2]) {
    out.push_back(stem(3));  // "stopped"
  }
  return out;
}

}  // namespace

bool particle_makes_phrase(std::string_view language, std::string_view particle,
                           std::string_view next, bool clause_ends) {
  if (language != "en") return false;
  if (one_of(kAdverbParticles, particle)) return true;
  if (next.empty()) return false;
  return clause_ends || one_of(kPrepositions, next);
}

std::vector<WordVariant> reading_forms(std::string_view language, std::string_view word,
                                       const Neighbours& around) {
  std::vector<WordVariant> out;
  if (language != "en" || !ascii_word(word)) return out;
  const std::string lower = ascii_lower(word);
  auto push = [&](std::vector<std::string> forms) {
    for (auto& form : forms) {
      if (form != lower) out.push_back(WordVariant{std::move(form), 0, 0});
    }
  };
  static constexpr std::array<std::string_view, 20> kDeterminers = {
      "the",  "these", "those", "my",  "your", "his",     "her",  "its",   "our", "their",
      "some", "many",  "few",   "all", "both", "several", "such", "other", "no",  "any"};
  const auto before = around.before;
  const bool number = !before.empty() && std::all_of(before.begin(), before.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
  const bool noun_place = one_of(kDeterminers, before) ||
                          (one_of(kPrepositions, before) && before != "to") || number ||
                          (before.size() >= 5 && ascii_lower(before).ends_with("ing") &&
                           !ascii_lower(before).ends_with("thing"));  // "nothing leaves" has a verb
  if (noun_place) push(singulars(lower));

  static constexpr std::array<std::string_view, 4> kHave = {"has", "have", "had", "having"};
  static constexpr std::array<std::string_view, 13> kBeOrGet = {
      "am",    "is",  "are",  "was", "were",    "be",    "been",
      "being", "get", "gets", "got", "getting", "gotten"};
  static constexpr std::array<std::string_view, 13> kPassiveFollowers = {
      "by",     "off",   "away",  "down",   "up",    "out",     "apart",
      "during", "until", "since", "before", "after", "together"};
  // After "be" an irregular participle is the passive ("were torn"), but for these, which
  // English uses there as adjectives ("he was drunk", "she is gone", "you are mistaken").
  static constexpr std::array<std::string_view, 3> kAdjectival = {"drunk", "gone", "mistaken"};
  const auto auxiliary = is_adverb(before) ? around.second_before : before;
  const bool irregular = std::any_of(kParticiples.begin(), kParticiples.end(),
                                     [&](const auto& p) { return p.first == lower; });
  if (one_of(kHave, auxiliary) ||
      (one_of(kBeOrGet, auxiliary) &&
       ((irregular && !one_of(kAdjectival, lower)) || one_of(kPassiveFollowers, around.after)))) {
    push(participle_verbs(lower));
  }
  return out;
}

std::vector<std::string> compound_joins(std::string_view language, std::string_view first,
                                        std::string_view second) {
  static constexpr std::array<std::string_view, 24> kFunctionWords = {
      "all", "and", "any", "are", "but",  "can",  "each", "every", "for",   "has", "her",  "his",
      "how", "its", "not", "our", "some", "that", "the",  "their", "there", "was", "what", "when"};
  auto plain = [](std::string_view part) {
    return part.size() >= 3 && std::all_of(part.begin(), part.end(), [](char c) {
             return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
  };
  auto function_word = [&](std::string_view part) {
    return std::any_of(kFunctionWords.begin(), kFunctionWords.end(),
                       [&](std::string_view w) { return text::ascii_iequals(w, part); });
  };
  if (language != "en" || !plain(first) || !plain(second) || function_word(first) ||
      function_word(second)) {
    return {};
  }
  std::string solid(first);
  solid += second;
  std::string hyphenated(first);
  hyphenated += '-';
  hyphenated += second;
  return {std::move(solid), std::move(hyphenated)};
}

std::optional<WordVariant> hyphen_part(std::string_view word, std::uint64_t pointer_char) {
  if (word.find('-') == std::string_view::npos) return std::nullopt;
  const auto length = static_cast<std::int64_t>(text::char_count(word));
  const auto pointer = pointer_char > static_cast<std::uint64_t>(INT64_MAX)
                           ? INT64_MAX
                           : static_cast<std::int64_t>(pointer_char);
  std::int64_t start = 0;
  for (auto part : split_hyphens(word)) {
    const auto end = start + static_cast<std::int64_t>(text::char_count(part));
    if (end > start && start <= pointer && pointer <= end) {
      return WordVariant{std::string(part), static_cast<std::uint64_t>(start),
                         static_cast<std::uint64_t>(length - end)};
    }
    start = end + 1;  // past the hyphen
  }
  return std::nullopt;
}

std::vector<WordVariant> word_variants(std::string_view language, std::string_view word,
                                       std::uint64_t pointer_char) {
  std::vector<WordVariant> out;
  if (language == "fr" || language == "it") {
    if (auto v = term_options::split_elision(word, elision_prefixes(language))) {
      out.push_back(std::move(*v));
    }
  } else if (language == "en") {
    if (auto v = possessive(word)) out.push_back(std::move(*v));
    if (auto v = negated_verb(word)) out.push_back(std::move(*v));
    if (auto v = quote_part(word, pointer_char)) out.push_back(std::move(*v));
  } else if (language == "pt") {
    out = portuguese_pronouns(word);
  } else if (language == "es") {
    out = spanish_pronouns(word);
  } else if (language == "de") {
    out = term_options::compound_candidates(word, pointer_char);
  } else if (language == "ko") {
    for (auto& form : term_options::korean::strip_sentence_ending(word)) {
      out.push_back(WordVariant{std::move(form.text), 0, form.skip_end});
    }
  }
  if (auto solid = solid_form(word)) out.push_back(std::move(*solid));
  if (auto part = hyphen_part(word, pointer_char)) out.push_back(std::move(*part));
  return out;
}

std::optional<WordVariant> solid_form(std::string_view word) {
  const auto parts = split_hyphens(word);
  if (parts.size() < 2 ||
      std::any_of(parts.begin(), parts.end(), [](std::string_view p) { return p.empty(); })) {
    return std::nullopt;
  }
  std::string solid;
  for (auto part : parts) solid += part;
  return WordVariant{std::move(solid), 0, 0};
}

bool has_negating_prefix(std::string_view word) {
  const auto hyphen = word.find('-');
  if (hyphen == std::string_view::npos || hyphen + 1 >= word.size()) return false;
  const auto prefix = word.substr(0, hyphen);
  return std::any_of(kNegatingPrefixes.begin(), kNegatingPrefixes.end(),
                     [&](std::string_view p) { return text::ascii_iequals(p, prefix); });
}

}  // namespace gm_term_selection::variants
