#include "pack-builder/sense_corpus.hpp"

#include "pack-builder/inflection.hpp"
#include "pack-builder/words.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

namespace gm_pack_builder {
namespace {

constexpr std::uint32_t kNoWord = std::numeric_limits<std::uint32_t>::max();
// A word written fewer times than this in the corpus and the glosses together tells nothing of
// either.
constexpr double kMinDomainSightings = 20;
// Words on each side of a word that count as written round it: near, for its neighbours; wide,
// for the signatures of its senses.
constexpr std::size_t kWindow = 5;
constexpr std::size_t kWideWindow = 20;
// A sense's signature keeps its most telling words, so a sense with hundreds of narrower terms
// does not win by its size alone.
constexpr std::size_t kSignatureWords = 80;
// A word seen round a lemma fewer times than this says nothing of it.
constexpr double kMinSightings = 3;
char pos_letter(PartOfSpeech pos) {
  switch (pos) {
    case PartOfSpeech::Noun:
      return 'n';
    case PartOfSpeech::Verb:
      return 'v';
    case PartOfSpeech::Adjective:
      return 'a';
    case PartOfSpeech::Adverb:
      return 'r';
  }
  return 'n';
}

std::optional<PartOfSpeech> pos_of_letter(char c) {
  switch (c) {
    case 'n':
      return PartOfSpeech::Noun;
    case 'v':
      return PartOfSpeech::Verb;
    case 'a':
      return PartOfSpeech::Adjective;
    case 'r':
      return PartOfSpeech::Adverb;
    default:
      return std::nullopt;
  }
}

// Skips one roff escape starting after its backslash; returns the text it stands for.
std::string_view roff_escape(std::string_view line, std::size_t& i) {
  if (i >= line.size()) return {};
  char c = line[i++];
  auto skip_name = [&] {
    if (i >= line.size()) return;
    if (line[i] == '(') {
      i = std::min(line.size(), i + 3);
    } else if (line[i] == '[') {
      auto close = line.find(']', i);
      i = close == std::string_view::npos ? line.size() : close + 1;
    } else {
      ++i;
    }
  };
  switch (c) {
    case '"':  // a comment to the end of the line
      i = line.size();
      return {};
    case 'f':
    case '*':
    case 'n':
    case 'g':
    case 'k':
    case 'F':
    case 'm':
    case 'M':
    case 'Y':
      skip_name();
      return {};
    case '(':
      i = std::min(line.size(), i + 2);
      return " ";
    case '[': {
      auto close = line.find(']', i);
      i = close == std::string_view::npos ? line.size() : close + 1;
      return " ";
    }
    case 's':
      if (i < line.size() && (line[i] == '+' || line[i] == '-')) ++i;
      if (i < line.size() && (line[i] == '(' || line[i] == '[')) {
        skip_name();
      } else {
        while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
      }
      return {};
    case 'h':
    case 'v':
    case 'w':
    case 'l':
    case 'L':
    case 'D':
    case 'o':
    case 'X':
    case 'x':
    case 'b':
    case 'A':
    case 'Z':
    case 'R':
    case 'N':
    case 'C':
      // A quoted argument follows.
      if (i < line.size()) {
        char quote = line[i];
        auto close = line.find(quote, i + 1);
        i = close == std::string_view::npos ? line.size() : close + 1;
      }
      return " ";
    case '-':
      return "-";
    case ' ':
    case '~':
    case '0':
      return " ";
    default:
      return {};  // \& \| \^ \% \: \c \e and the rest stand for nothing a word needs
  }
}

}  // namespace

std::string strip_roff(std::string_view roff) {
  std::string out;
  out.reserve(roff.size());
  std::size_t start = 0;
  while (start < roff.size()) {
    auto end = roff.find('\n', start);
    if (end == std::string_view::npos) end = roff.size();
    std::string_view line = roff.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && (line.front() == '.' || line.front() == '\'')) {
      // A request: its name goes, its arguments stay ("B", "SH", "IP" …).
      auto space = line.find_first_of(" \t");
      if (line.size() > 1 && line[1] == '\\' && line.size() > 2 && line[2] == '"') continue;
      if (space == std::string_view::npos) continue;
      line.remove_prefix(space + 1);
    }
    for (std::size_t i = 0; i < line.size();) {
      char c = line[i++];
      if (c == '\\') {
        out += roff_escape(line, i);
      } else if (c == '"') {
        out += ' ';
      } else {
        out += c;
      }
    }
    out += '\n';
  }
  return out;
}

std::unordered_map<std::string, std::string> lemma_forms(const WordNet& wordnet) {
  std::unordered_map<std::string, std::string> out;
  for (auto pos : kPartsOfSpeech) {
    for (const auto& entry : wordnet.index(pos)) {
      if (entry.lemma.find(' ') == std::string::npos) out.emplace(entry.lemma, entry.lemma);
    }
  }
  // A lemma stays itself ("left"); an inflection is its lemma's only where it is no lemma.
  for (auto pos : kPartsOfSpeech) {
    for (const auto& entry : wordnet.index(pos)) {
      if (entry.lemma.find(' ') != std::string::npos) continue;
      for (auto& form : inflect(wordnet, entry.lemma, pos, false)) {
        out.emplace(std::move(form.text), entry.lemma);
      }
    }
  }
  return out;
}

namespace {

// Single-word lemmas of several senses that `counted` admits, each with its parts of speech.
using LemmaParts = std::vector<std::pair<std::string, std::vector<const IndexEntry*>>>;
template <class F>
LemmaParts polysemous_lemmas(const WordNet& wordnet, F&& counted) {
  std::map<std::string, std::vector<const IndexEntry*>> by_text;
  for (auto pos : kPartsOfSpeech) {
    for (const auto& entry : wordnet.index(pos)) {
      if (counted(entry.lemma)) by_text[entry.lemma].push_back(&entry);
    }
  }
  LemmaParts out;
  for (auto& [text, parts] : by_text) {
    std::size_t senses = 0;
    for (const auto* part : parts) senses += part->offsets.size();
    if (senses >= 2) out.emplace_back(text, std::move(parts));
  }
  return out;
}

// Calls f(i) for every i below n, spread over at most four threads.
template <class F>
void in_parallel(std::size_t n, F&& f) {
  unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::jthread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (std::size_t i = w; i < n; i += workers) f(i);
    });
  }
}

// Reads a table written by this tool: one "lemma<TAB>rest" per line, blank lines and '#'
// comments skipped; parse(lemma, rest) says whether the rest is well formed.
template <typename F>
std::expected<void, BuildError> read_lemma_lines(const std::filesystem::path& path,
                                                 std::string_view what, F&& parse) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(BuildError{fmt::format("cannot read {}", path.string())});
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line.front() == '#') continue;
    auto tab = line.find('\t');
    if (tab == std::string::npos || tab == 0 ||
        !parse(line.substr(0, tab), std::string_view(line).substr(tab + 1))) {
      return std::unexpected(
          BuildError{fmt::format("{} line {}: not {}", path.string(), number, what)});
    }
  }
  return {};
}

// Each line of the header as a comment line.
void write_header(std::ofstream& out, std::string_view header) {
  std::size_t start = 0;
  while (start < header.size()) {
    auto end = header.find('\n', start);
    if (end == std::string_view::npos) end = header.size();
    out << "# " << header.substr(start, end - start) << '\n';
    start = end + 1;
  }
}

// The words before a noun (or the adjective in front of it) and before a verb.
constexpr std::array<std::string_view, 11> kBeforeNoun = {
    "the", "a", "an", "this", "these", "those", "its", "their", "each", "every", "your"};
constexpr std::array<std::string_view, 11> kBeforeVerb = {
    "to", "will", "can", "must", "may", "should", "would", "could", "shall", "might", "cannot"};

// Lemmas that stand by nearly any word, so say nothing of one.
constexpr std::array<std::string_view, 36> kNoContext = {
    "be",    "have",  "do",     "not",   "will",  "can",  "may",  "must",  "shall",
    "would", "could", "should", "might", "one",   "also", "such", "other", "more",
    "most",  "many",  "much",   "very",  "well",  "any",  "some", "each",  "every",
    "no",    "all",   "only",   "then",  "there", "here", "now",  "see",   "use"};

}  // namespace

void count_lemmas(const std::unordered_map<std::string, std::string>& form_lemma,
                  std::string_view text, std::unordered_map<std::string, std::uint64_t>& into) {
  for_each_word(text, 1, [&](const std::string& word) {
    if (word.size() < 3) return;
    if (auto it = form_lemma.find(word); it != form_lemma.end()) ++into[it->second];
  });
}

void count_part_cues(const std::unordered_map<std::string, std::string>& form_lemma,
                     std::string_view text, std::unordered_map<std::string, PartCues>& into) {
  std::string before;
  for_each_word(text, 1, [&](const std::string& word) {
    if (word.size() >= 3) {
      if (auto it = form_lemma.find(word); it != form_lemma.end() && it->second == word) {
        auto& cues = into[word];
        ++cues.base;
        if (std::find(kBeforeNoun.begin(), kBeforeNoun.end(), before) != kBeforeNoun.end()) {
          ++cues.after_determiner;
        } else if (std::find(kBeforeVerb.begin(), kBeforeVerb.end(), before) != kBeforeVerb.end()) {
          ++cues.after_verb_cue;
        }
      }
    }
    before = word;
  });
}

PartShareTable noun_shares(const WordNet& wordnet,
                           const std::unordered_map<std::string, PartCues>& cues,
                           std::uint64_t min_uses) {
  std::unordered_map<std::string, std::array<bool, 4>> parts;
  for (auto pos : kPartsOfSpeech) {
    for (const auto& entry : wordnet.index(pos)) {
      parts[entry.lemma][static_cast<std::size_t>(pos)] = true;
    }
  }
  auto is = [](const std::array<bool, 4>& p, PartOfSpeech pos) {
    return p[static_cast<std::size_t>(pos)];
  };
  // The cue rates of words that are only nouns, and only verbs.
  double noun_uses = 0, noun_det = 0, noun_verb = 0;
  double verb_uses = 0, verb_det = 0, verb_verb = 0;
  for (const auto& [lemma, c] : cues) {
    auto it = parts.find(lemma);
    if (it == parts.end()) continue;
    bool noun = is(it->second, PartOfSpeech::Noun);
    bool verb = is(it->second, PartOfSpeech::Verb);
    bool other = is(it->second, PartOfSpeech::Adjective) || is(it->second, PartOfSpeech::Adverb);
    if (other || noun == verb) continue;
    auto& uses = noun ? noun_uses : verb_uses;
    uses += static_cast<double>(c.base);
    (noun ? noun_det : verb_det) += static_cast<double>(c.after_determiner);
    (noun ? noun_verb : verb_verb) += static_cast<double>(c.after_verb_cue);
  }
  PartShareTable table;
  if (noun_uses == 0 || verb_uses == 0) return table;
  const double nd = noun_det / noun_uses, nv = noun_verb / noun_uses;
  const double vd = verb_det / verb_uses, vv = verb_verb / verb_uses;
  // Least squares of share s in: det = s nd + (1 - s) vd, verb = s nv + (1 - s) vv.
  const double ad = nd - vd, av = nv - vv;
  if (ad * ad + av * av == 0) return table;
  for (const auto& [lemma, c] : cues) {
    // Only a word that is a noun and a verb and nothing else: "the" and "a" come before
    // adjectives too ("a brief note"), so they would count an adjective as a noun.
    auto it = parts.find(lemma);
    if (it == parts.end() || c.base < min_uses || !is(it->second, PartOfSpeech::Noun) ||
        !is(it->second, PartOfSpeech::Verb) || is(it->second, PartOfSpeech::Adjective) ||
        is(it->second, PartOfSpeech::Adverb)) {
      continue;
    }
    double d = static_cast<double>(c.after_determiner) / static_cast<double>(c.base);
    double v = static_cast<double>(c.after_verb_cue) / static_cast<double>(c.base);
    double share = ((d - vd) * ad + (v - vv) * av) / (ad * ad + av * av);
    table[lemma] = static_cast<std::uint32_t>(std::lround(1000 * std::clamp(share, 0.0, 1.0)));
  }
  return table;
}

std::expected<void, BuildError> write_part_shares(const std::filesystem::path& path,
                                                  std::string_view header,
                                                  const PartShareTable& table) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(BuildError{fmt::format("cannot write {}", path.string())});
  write_header(out, header);
  std::map<std::string, std::uint32_t> sorted(table.begin(), table.end());
  for (const auto& [lemma, share] : sorted) out << lemma << '\t' << share << '\n';
  out.flush();
  if (!out) return std::unexpected(BuildError{fmt::format("cannot write {}", path.string())});
  return {};
}

std::expected<PartShareTable, BuildError> read_part_shares(const std::filesystem::path& path) {
  PartShareTable table;
  auto read = read_lemma_lines(
      path, "a lemma and its noun share", [&](std::string lemma, std::string_view rest) {
        std::uint32_t share = 0;
        const char* end = rest.data() + rest.size();
        if (rest.empty() || std::from_chars(rest.data(), end, share).ptr != end || share > 1000) {
          return false;
        }
        table[std::move(lemma)] = share;
        return true;
      });
  if (!read) return std::unexpected(read.error());
  return table;
}

std::expected<void, BuildError> write_documentation_terms(const std::filesystem::path& path,
                                                          std::string_view header,
                                                          const DocumentationTerms& table) {
  std::ofstream out(path, std::ios::binary);
  if (!out) return std::unexpected(BuildError{fmt::format("cannot write {}", path.string())});
  write_header(out, header);
  std::vector<const DocumentationTerms::value_type*> rows;
  for (const auto& row : table) rows.push_back(&row);
  std::sort(rows.begin(), rows.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* row : rows) {
    out << row->first << '\t';
    for (std::size_t i = 0; i < row->second.size(); ++i) out << (i ? " " : "") << row->second[i];
    out << '\n';
  }
  out.close();
  if (!out) return std::unexpected(BuildError{fmt::format("cannot write {}", path.string())});
  return {};
}

std::expected<DocumentationTerms, BuildError> read_documentation_terms(
    const std::filesystem::path& path) {
  DocumentationTerms table;
  auto read = read_lemma_lines(path, "a lemma and its words",
                               [&](std::string lemma, std::string_view rest) {
                                 std::vector<std::string> words;
                                 std::size_t start = 0;
                                 while (start <= rest.size()) {
                                   auto end = rest.find(' ', start);
                                   if (end == std::string_view::npos) end = rest.size();
                                   auto word = rest.substr(start, end - start);
                                   if (word.empty() || word.find('\t') != std::string_view::npos)
                                     return false;
                                   words.emplace_back(word);
                                   start = end + 1;
                                 }
                                 if (words.empty()) return false;
                                 table[std::move(lemma)] = std::move(words);
                                 return true;
                               });
  if (!read) return std::unexpected(read.error());
  return table;
}

SenseCounter::SenseCounter(const WordNet& wordnet, const std::vector<std::string>& frequent,
                           std::size_t contexts)
    : wordnet_(wordnet), names_(frequent), form_lemma_(lemma_forms(wordnet)) {
  contexts_ = std::min(contexts, frequent.size());
  for (std::size_t i = 0; i < frequent.size(); ++i) {
    ids_.emplace(frequent[i], static_cast<std::uint32_t>(i));
  }
}

std::string SenseCounter::lemma_of(std::string_view word) const {
  auto it = form_lemma_.find(std::string(word));
  return it == form_lemma_.end() ? std::string() : it->second;
}

std::unique_ptr<CoOccurrences> SenseCounter::empty_counts() const {
  auto owned = std::make_unique<CoOccurrences>();
  auto& counts = *owned;
  counts.lemmas = names_.size();
  counts.contexts = contexts_;
  counts.counts = std::make_unique<std::atomic<std::uint32_t>[]>(counts.lemmas * counts.contexts);
  counts.uses = std::make_unique<std::atomic<std::uint64_t>[]>(counts.lemmas);
  return owned;
}

void SenseCounter::count(std::string_view text, CoOccurrences& into) const {
  std::vector<std::uint32_t> ids;
  for_each_word(text, 1, [&](const std::string& word) {
    std::uint32_t id = kNoWord;
    if (word.size() >= 3) {
      if (auto form = form_lemma_.find(word); form != form_lemma_.end()) {
        if (auto it = ids_.find(form->second); it != ids_.end()) id = it->second;
      }
    }
    ids.push_back(id);
  });
  std::vector<bool> context(ids.size(), false);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    context[i] = ids[i] < contexts_ && std::find(kNoContext.begin(), kNoContext.end(),
                                                 names_[ids[i]]) == kNoContext.end();
  }
  std::uint64_t pairs = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == kNoWord) continue;
    into.uses[ids[i]].fetch_add(1, std::memory_order_relaxed);
    std::size_t from = i > kWindow ? i - kWindow : 0;
    std::size_t to = std::min(ids.size(), i + kWindow + 1);
    auto* row = &into.counts[static_cast<std::size_t>(ids[i]) * into.contexts];
    for (std::size_t j = from; j < to; ++j) {
      if (j == i || !context[j] || ids[j] == ids[i]) continue;
      row[ids[j]].fetch_add(1, std::memory_order_relaxed);
      ++pairs;
    }
  }
  into.pairs.fetch_add(pairs, std::memory_order_relaxed);
  into.tokens.fetch_add(ids.size(), std::memory_order_relaxed);
  into.bytes.fetch_add(text.size(), std::memory_order_relaxed);
}

namespace {

// A lemma's vector: positive PMI with each context word, unit length, as (context, value).
using Vector = std::vector<std::pair<std::uint32_t, float>>;

// How close each relation of WordNet puts a word to a sense.
constexpr double kSynonym = 1.0;
constexpr double kBroader = 0.8;
constexpr double kNarrower = 0.7;
constexpr double kDerived = 0.6;
constexpr double kSibling = 0.5;
constexpr std::size_t kMaxRelated = 40;  // synsets of one relation

}  // namespace

SenseCountTable SenseCounter::results(const CoOccurrences& counts, std::uint64_t min_uses) const {
  const std::size_t lemmas = counts.lemmas;
  const std::size_t contexts = counts.contexts;
  // Context sums, smoothed (to the power 0.75) so rare contexts do not win every PMI.
  std::vector<double> column(contexts, 0.0);
  std::vector<double> row(lemmas, 0.0);
  for (std::size_t l = 0; l < lemmas; ++l) {
    for (std::size_t c = 0; c < contexts; ++c) {
      double n = counts.counts[l * contexts + c].load(std::memory_order_relaxed);
      column[c] += n;
      row[l] += n;
    }
  }
  double column_total = 0;
  for (auto& c : column) {
    c = std::pow(c, 0.75);
    column_total += c;
  }
  double total = 0;
  for (auto r : row) total += r;
  std::vector<Vector> vectors(lemmas);
  in_parallel(lemmas, [&](std::size_t l) {
    if (row[l] == 0) return;
    auto& vector = vectors[l];
    double norm = 0;
    for (std::size_t c = 0; c < contexts; ++c) {
      double n = counts.counts[l * contexts + c].load(std::memory_order_relaxed);
      if (n < 2 || column[c] == 0) continue;
      double pmi = std::log((n / row[l]) / (column[c] / column_total));
      if (pmi <= 0) continue;
      vector.emplace_back(static_cast<std::uint32_t>(c), static_cast<float>(pmi));
      norm += pmi * pmi;
    }
    norm = std::sqrt(norm);
    for (auto& [c, v] : vector) v = static_cast<float>(v / norm);
  });

  auto related_of = [&](const Synset& synset, const std::string& lemma) {
    std::unordered_map<std::uint32_t, double> related;
    auto offer = [&](const std::string& word, double weight) {
      if (word.find(' ') != std::string::npos) return;
      std::string text;
      for (char c : word) text.push_back(lower(c));
      if (text == lemma) return;
      auto it = ids_.find(text);
      if (it == ids_.end()) return;
      auto& best = related[it->second];
      best = std::max(best, weight);
    };
    auto offer_synset = [&](const SynsetPointer& pointer, double weight) {
      if (const Synset* target = wordnet_.synset(pointer.pos, pointer.offset)) {
        for (const auto& word : target->words) offer(word, weight);
        return target;
      }
      return static_cast<const Synset*>(nullptr);
    };
    for (const auto& word : synset.words) offer(word, kSynonym);
    std::size_t narrower = 0;
    std::size_t siblings = 0;
    for (const auto& pointer : synset.pointers) {
      const auto& symbol = pointer.symbol;
      if (symbol == "@" || symbol == "@i" || symbol == "&" || symbol == "$") {
        const Synset* broader = offer_synset(pointer, kBroader);
        if (broader == nullptr || (symbol != "@" && symbol != "@i")) continue;
        for (const auto& down : broader->pointers) {
          if ((down.symbol == "~" || down.symbol == "~i") && down.offset != synset.offset &&
              ++siblings <= kMaxRelated) {
            offer_synset(down, kSibling);
          }
        }
      } else if ((symbol == "~" || symbol == "~i") && ++narrower <= kMaxRelated) {
        offer_synset(pointer, kNarrower);
      } else if (symbol == "+" || symbol == "\\") {
        offer_synset(pointer, kDerived);
      }
    }
    return related;
  };

  // The lemmas of several senses that the corpus uses often enough.
  auto work = polysemous_lemmas(wordnet_, [&](const std::string& lemma) {
    auto it = ids_.find(lemma);
    return it != ids_.end() && counts.uses[it->second].load() >= min_uses;
  });
  std::vector<std::vector<SenseCount>> found(work.size());
  in_parallel(work.size(), [&](std::size_t i) {
    const auto& [lemma, parts] = work[i];
    const auto& own = vectors[ids_.at(lemma)];
    if (own.empty()) return;
    std::vector<float> dense(contexts, 0.0F);
    for (const auto& [c, v] : own) dense[c] = v;
    for (const auto* part : parts) {
      for (auto offset : part->offsets) {
        const Synset* synset = wordnet_.synset(part->pos, offset);
        if (synset == nullptr) continue;
        // The best two related words: one odd neighbour alone does not make a sense.
        double first = 0;
        double second = 0;
        for (const auto& [id, weight] : related_of(*synset, lemma)) {
          double cosine = 0;
          for (const auto& [c, v] : vectors[id]) cosine += dense[c] * v;
          double value = weight * cosine;
          if (value > first) {
            second = first;
            first = value;
          } else if (value > second) {
            second = value;
          }
        }
        auto fit = static_cast<std::uint32_t>(std::lround(1000 * (first + second) / 2));
        if (fit > 0) found[i].push_back({part->pos, offset, std::min(fit, 1000u)});
      }
    }
  });
  SenseCountTable table;
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (!found[i].empty()) table[work[i].first] = std::move(found[i]);
  }
  return table;
}

SenseCountTable agreed_senses(const std::vector<const SenseCountTable*>& tables) {
  auto best_of = [](const std::vector<SenseCount>& senses) {
    return *std::max_element(senses.begin(), senses.end(),
                             [](const auto& a, const auto& b) { return a.count < b.count; });
  };
  SenseCountTable agreed;
  if (tables.empty()) return agreed;
  for (const auto& [lemma, senses] : *tables.front()) {
    auto best = best_of(senses);
    bool all = true;
    for (std::size_t t = 1; t < tables.size() && all; ++t) {
      auto other = tables[t]->find(lemma);
      if (other == tables[t]->end()) {
        all = false;
        continue;
      }
      auto theirs = best_of(other->second);
      all = theirs.pos == best.pos && theirs.offset == best.offset;
    }
    if (all) agreed[lemma] = {{best.pos, best.offset, static_cast<std::uint32_t>(tables.size())}};
  }
  return agreed;
}

SignatureCounter::SignatureCounter(const WordNet& wordnet, const ContextTermModel& terms,
                                   const std::vector<std::string>& counted)
    : terms_(terms) {
  std::unordered_set<std::string> wanted(counted.begin(), counted.end());
  struct Pending {
    std::string text;
    std::vector<std::pair<PartOfSpeech, std::uint32_t>> senses;
    std::vector<std::vector<std::pair<std::string, float>>> words;  // per sense
  };
  std::vector<Pending> pending;
  for (const auto& [text, parts] : polysemous_lemmas(
           wordnet, [&](const std::string& lemma) { return wanted.contains(lemma); })) {
    Pending lemma{text, {}, {}};
    for (const IndexEntry* part : parts) {
      for (auto offset : part->offsets) lemma.senses.emplace_back(part->pos, offset);
    }
    pending.push_back(std::move(lemma));
  }
  // Each sense's words by closeness times IDF, the best kept.
  in_parallel(pending.size(), [&](std::size_t i) {
    auto& lemma = pending[i];
    for (const auto& [pos, offset] : lemma.senses) {
      auto& words = lemma.words.emplace_back();
      const Synset* synset = wordnet.synset(pos, offset);
      if (synset == nullptr) continue;
      for (const auto& [word, relevance] : terms.signature(*synset, lemma.text).relevance) {
        if (word == lemma.text) continue;
        auto weight = static_cast<float>(relevance * terms.idf(word));
        if (weight > 0) words.emplace_back(word, weight);
      }
      std::sort(words.begin(), words.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
      });
      if (words.size() > kSignatureWords) words.resize(kSignatureWords);
    }
  });
  auto forms = lemma_forms(wordnet);
  for (auto& lemma : pending) {
    auto index = static_cast<std::uint32_t>(lemmas_.size());
    auto& out = lemmas_.emplace_back();
    out.text = lemma.text;
    out.senses = lemma.senses;
    for (std::size_t s = 0; s < lemma.words.size(); ++s) {
      for (const auto& [word, weight] : lemma.words[s]) {
        auto id =
            word_ids_.emplace(word, static_cast<std::uint32_t>(word_ids_.size())).first->second;
        auto [slot, added] =
            out.slot_of.emplace(id, static_cast<std::uint32_t>(out.slot_word.size()));
        if (added) {
          out.slot_word.push_back(id);
          out.slots.emplace_back();
        }
        out.slots[slot->second].emplace_back(static_cast<std::uint16_t>(s), weight);
      }
    }
    lemma_index_.emplace(lemma.text, index);
  }
  for (auto& [form, lemma] : forms) {
    if (auto it = lemma_index_.find(lemma); it != lemma_index_.end()) {
      form_index_.emplace(form, it->second);
    }
  }
}

void SignatureCounter::tokenize(std::string_view text, std::vector<std::string>& tokens,
                                std::vector<std::uint32_t>& ids) const {
  for_each_word(text, 1, [&](const std::string& word) { tokens.push_back(word); });
  ids.assign(tokens.size(), kNoWord);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].size() < 2) continue;
    auto lemma = terms_.lemma_of(tokens[i]);
    if (lemma.empty()) continue;
    if (auto it = word_ids_.find(lemma); it != word_ids_.end()) ids[i] = it->second;
  }
}

void SignatureCounts::merge(const SignatureCounts& other) {
  for (const auto& [lemma, counts] : other.by_lemma) {
    auto& mine = by_lemma[lemma];
    if (mine.size() < counts.size()) mine.resize(counts.size());
    for (std::size_t s = 0; s < counts.size(); ++s) mine[s] += counts[s];
  }
  if (words.size() < other.words.size()) words.resize(other.words.size());
  for (std::size_t w = 0; w < other.words.size(); ++w) words[w] += other.words[w];
  tokens += other.tokens;
}

void SignatureCounter::count(std::string_view text, SignatureCounts& into) const {
  std::vector<std::string> tokens;
  std::vector<std::uint32_t> ids;
  tokenize(text, tokens, ids);
  into.words.resize(word_ids_.size());
  into.tokens += tokens.size();
  for (auto id : ids) {
    if (id != kNoWord) ++into.words[id];
  }
  std::vector<std::uint32_t> seen;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].size() < 3) continue;
    auto found = form_index_.find(tokens[i]);
    if (found == form_index_.end()) continue;
    const auto& lemma = lemmas_[found->second];
    auto& counts = into.by_lemma[found->second];
    if (counts.empty()) counts.resize(lemma.slots.size() + 1);
    ++counts.back();
    seen.clear();
    std::size_t from = i > kWideWindow ? i - kWideWindow : 0;
    std::size_t to = std::min(tokens.size(), i + kWideWindow + 1);
    for (std::size_t j = from; j < to; ++j) {
      if (j == i || ids[j] == kNoWord) continue;
      if (std::find(seen.begin(), seen.end(), ids[j]) != seen.end()) continue;
      seen.push_back(ids[j]);
      auto slot = lemma.slot_of.find(ids[j]);
      if (slot != lemma.slot_of.end()) ++counts[slot->second];
    }
  }
}

SenseCountTable SignatureCounter::results(const SignatureCounts& counts,
                                          std::uint64_t min_uses) const {
  SenseCountTable table;
  if (counts.tokens == 0) return table;
  auto tokens = static_cast<double>(counts.tokens);
  auto in_window = [&](std::uint32_t word) {
    double share = word < counts.words.size()
                       ? std::min(static_cast<double>(counts.words[word]) / tokens, 1.0)
                       : 0.0;
    return 1.0 - std::pow(1.0 - share, 2.0 * kWideWindow);
  };
  for (const auto& [index, per_slot] : counts.by_lemma) {
    if (per_slot.back() < min_uses) continue;
    auto uses = static_cast<double>(per_slot.back());
    const auto& lemma = lemmas_[index];
    std::vector<double> fit(lemma.senses.size(), 0.0);
    std::vector<double> norm(lemma.senses.size(), 0.0);
    for (std::size_t slot = 0; slot < lemma.slots.size(); ++slot) {
      double expected = uses * in_window(lemma.slot_word[slot]);
      double observed = per_slot[slot];
      // Positive PMI, and only on a few sightings: one odd window proves nothing.
      double pmi = observed >= kMinSightings && expected > 0
                       ? std::max(0.0, std::log(observed / expected))
                       : 0.0;
      for (const auto& [sense, weight] : lemma.slots[slot]) {
        fit[sense] += weight * pmi;
        norm[sense] += static_cast<double>(weight) * weight;
      }
    }
    std::vector<SenseCount> out;
    for (std::size_t s = 0; s < fit.size(); ++s) {
      if (norm[s] == 0 || fit[s] <= 0) continue;
      auto score = std::lround(100.0 * fit[s] / std::sqrt(norm[s]));
      if (score > 0) {
        out.push_back({lemma.senses[s].first, lemma.senses[s].second,
                       static_cast<std::uint32_t>(std::min(score, 1000L))});
      }
    }
    if (!out.empty()) table[lemma.text] = std::move(out);
  }
  return table;
}

SenseCountTable domain_fits(const WordNet& wordnet, const ContextTermModel& terms,
                            const std::unordered_map<std::string, std::uint64_t>& uses,
                            std::uint64_t min_uses) {
  double corpus_total = 0;
  for (const auto& [lemma, n] : uses) corpus_total += static_cast<double>(n);
  double gloss_total = 0;
  for (const auto& [lemma, n] : uses) gloss_total += terms.glosses_with(lemma);
  if (corpus_total == 0 || gloss_total == 0) return {};
  // How much more typical of the corpus than of the glosses a word is, as a log ratio.
  auto typical = [&](const std::string& word) -> std::optional<double> {
    auto it = uses.find(word);
    double corpus = it == uses.end() ? 0.0 : static_cast<double>(it->second);
    double glosses = terms.glosses_with(word);
    if (corpus + glosses < kMinDomainSightings) return std::nullopt;
    return std::log(((corpus + 1) / corpus_total) / ((glosses + 1) / gloss_total));
  };
  auto work = polysemous_lemmas(wordnet, [&](const std::string& lemma) {
    auto it = uses.find(lemma);
    return it != uses.end() && it->second >= min_uses;
  });
  std::vector<std::vector<SenseCount>> found(work.size());
  in_parallel(work.size(), [&](std::size_t i) {
    const auto& [lemma, parts] = work[i];
    for (const auto* part : parts) {
      for (auto offset : part->offsets) {
        const Synset* synset = wordnet.synset(part->pos, offset);
        if (synset == nullptr) continue;
        double sum = 0;
        double weights = 0;
        for (const auto& [word, relevance] : terms.signature(*synset, lemma).relevance) {
          if (word == lemma) continue;
          double weight = relevance * terms.idf(word);
          auto ratio = typical(word);
          if (weight <= 0 || !ratio) continue;
          sum += weight * *ratio;
          weights += weight;
        }
        if (weights == 0) continue;
        auto fit = std::lround(500 + 100 * sum / weights);
        found[i].push_back(
            {part->pos, offset, static_cast<std::uint32_t>(std::clamp(fit, 1L, 1000L))});
      }
    }
  });
  SenseCountTable table;
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (found[i].size() >= 2) table[work[i].first] = std::move(found[i]);
  }
  return table;
}

std::expected<void, BuildError> write_sense_counts(const std::filesystem::path& path,
                                                   std::string_view header,
                                                   const SenseCountTable& table) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(BuildError{fmt::format("cannot write {}", path.string())});
  write_header(out, header);
  std::map<std::string, const std::vector<SenseCount>*> sorted;
  for (const auto& [lemma, senses] : table) sorted.emplace(lemma, &senses);
  for (const auto& [lemma, senses] : sorted) {
    out << lemma << '\t';
    for (std::size_t s = 0; s < senses->size(); ++s) {
      const auto& sense = (*senses)[s];
      out << fmt::format("{}{}:{:08}={}", s == 0 ? "" : " ", pos_letter(sense.pos), sense.offset,
                         sense.count);
    }
    out << '\n';
  }
  out.flush();
  if (!out) return std::unexpected(BuildError{fmt::format("cannot write {}", path.string())});
  return {};
}

std::expected<SenseCountTable, BuildError> read_sense_counts(const std::filesystem::path& path) {
  SenseCountTable table;
  auto parse = [&](std::string lemma, std::string_view rest) {
    auto& senses = table[std::move(lemma)];
    while (!rest.empty()) {
      auto space = rest.find(' ');
      auto item = rest.substr(0, space);
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      auto colon = item.find(':');
      auto equals = item.find('=');
      if (colon != 1 || equals == std::string_view::npos || equals < colon) return false;
      auto pos = pos_of_letter(item[0]);
      SenseCount sense;
      auto offset = item.substr(2, equals - 2);
      auto count = item.substr(equals + 1);
      if (!pos ||
          std::from_chars(offset.data(), offset.data() + offset.size(), sense.offset).ptr !=
              offset.data() + offset.size() ||
          std::from_chars(count.data(), count.data() + count.size(), sense.count).ptr !=
              count.data() + count.size() ||
          offset.empty() || count.empty()) {
        return false;
      }
      sense.pos = *pos;
      senses.push_back(sense);
    }
    return !senses.empty();
  };
  auto read = read_lemma_lines(path, "a lemma and its sense counts", parse);
  if (!read) return std::unexpected(read.error());
  return table;
}

}  // namespace gm_pack_builder
