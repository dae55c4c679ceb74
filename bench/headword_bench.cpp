// The headword a reader sees first, on real text: every labelled passage of
// bench/headwords/cases.txt is laid out as recognised lines (one line per part between line
// breaks, a box per character, the words cut by the OCR library's own word rules), the pointer
// goes on the middle of the [[ ]] token, the real term selection picks the term against the
// pack, the real pack lookup ranks its entries with the passage's context tokens, and the
// headword the lookup window heads its article with is compared with the label. Prints each
// miss and the share of right headwords per kind of text and in all.
//
//   headword_bench [cases-path ...]      (default: bench/headwords/cases.txt)
//   HEADWORD_BENCH_PACK=path             (default: the starter pack of the build)

#include "dictionary/runtime/term_selection.hpp"
#include "lookup/context_tokens.hpp"
#include "lookup/model.hpp"
#include "lookup/presentation.hpp"
#include "lookup/snapshot.hpp"

#include <gm-dictionary/pack.hpp>
#include <gm-ocr/recognize.hpp>
#include <gm-ocr/text.hpp>
#include <gm-screen-text/screen_text.hpp>
#include <velm/testing.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace runtime = glimmary::dictionary::runtime;

struct Case {
  std::string source;
  std::string kind;
  std::string word;
  std::string headword;
  std::string text;
};

std::vector<Case> read_cases(const std::string& path) {
  std::ifstream in(path);
  std::vector<Case> cases;
  Case current;
  std::string line;
  auto flush = [&] {
    if (!current.text.empty()) cases.push_back(std::move(current));
    current = Case{};
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush();
      continue;
    }
    if (line.starts_with("#")) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto key = line.substr(0, colon);
    auto value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.erase(0, 1);
    if (key == "source") {
      current.source = value;
    } else if (key == "kind") {
      current.kind = value;
    } else if (key == "word") {
      current.word = value;
    } else if (key == "headword") {
      current.headword = value;
    } else if (key == "text") {
      current.text = value;
    }
  }
  flush();
  return cases;
}

// Character geometry of the laid-out passage: a fixed advance, one row per line.
constexpr float kAdvance = 9.0F;
constexpr float kRowHeight = 18.0F;
constexpr float kLinePitch = 27.0F;
constexpr float kMargin = 12.0F;

// One recognised character: its scalar value and its UTF-8 bytes.
struct Scalar {
  char32_t ch = 0;
  std::string bytes;
  bool operator==(char32_t other) const { return ch == other; }
};

std::vector<Scalar> scalars(const std::string& text) {
  std::vector<Scalar> out;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back({cp, text.substr(i, n)});
    i += n;
  }
  return out;
}

struct Layout {
  std::optional<gm_screen_text::ScreenTextObservation> observation;
  double pointer_x = 0;
  double pointer_y = 0;
  std::string error;
};

// The passage as the recogniser would hand it over: each part between line breaks one line, the
// [[ ]] marks taken out and the pointer on the middle of what they held.
Layout lay_out(const std::string& passage) {
  Layout layout;
  std::vector<std::string> lines;
  constexpr std::string_view kBreak = " \\n ";
  for (std::size_t start = 0;;) {
    auto at = passage.find(kBreak, start);
    lines.push_back(passage.substr(start, at == std::string::npos ? at : at - start));
    if (at == std::string::npos) break;
    start = at + kBreak.size();
  }
  // The pointed line and the character range [[ ]] held on it.
  std::optional<std::pair<std::size_t, std::pair<std::size_t, std::size_t>>> pointed;
  std::vector<std::vector<Scalar>> clean(lines.size());
  for (std::size_t l = 0; l < lines.size(); ++l) {
    auto open = lines[l].find("[[");
    auto close = open == std::string::npos ? open : lines[l].find("]]", open);
    if (close == std::string::npos) {
      clean[l] = scalars(lines[l]);
      continue;
    }
    clean[l] = scalars(lines[l].substr(0, open));
    std::size_t begin = clean[l].size();
    for (auto& c : scalars(lines[l].substr(open + 2, close - open - 2))) clean[l].push_back(c);
    std::size_t end = clean[l].size();
    while (end > begin && clean[l][end - 1] == U'-') --end;
    for (auto& c : scalars(lines[l].substr(close + 2))) clean[l].push_back(c);
    pointed = {l, {begin, end}};
  }
  if (!pointed) {
    layout.error = "no [[ ]] token";
    return layout;
  }
  std::size_t longest = 0;
  for (const auto& line : clean) longest = std::max(longest, line.size());
  const auto width = static_cast<std::uint32_t>(2 * kMargin + kAdvance * (longest + 1));
  const auto height = static_cast<std::uint32_t>(2 * kMargin + kLinePitch * clean.size());
  std::vector<gm_screen_text::ObservedWord> words;
  for (std::size_t l = 0; l < clean.size(); ++l) {
    gm_ocr::recognize::RecognizedLine line;
    const float y = kMargin + kLinePitch * static_cast<float>(l);
    for (std::size_t i = 0; i < clean[l].size(); ++i) {
      line.text += clean[l][i].bytes;
      line.chars.push_back({clean[l][i].ch, 0.95F, kMargin + kAdvance * static_cast<float>(i), y,
                            kAdvance, kRowHeight});
    }
    const float right = kMargin + kAdvance * static_cast<float>(clean[l].size());
    line.quad = {{{kMargin, y}, {right, y}, {right, y + kRowHeight}, {kMargin, y + kRowHeight}}};
    line.confidence = 0.95F;
    if (auto built = gm_ocr::text::observed_words(line, l, width, height, words); !built) {
      layout.error = built.error().display();
      return layout;
    }
  }
  auto observation = gm_screen_text::ScreenTextObservation::create(width, height, words);
  if (!observation) {
    layout.error = observation.error().display();
    return layout;
  }
  layout.observation = std::move(*observation);
  const auto& [l, range] = *pointed;
  const double middle = (static_cast<double>(range.first) + static_cast<double>(range.second)) / 2;
  layout.pointer_x = kMargin + kAdvance * middle;
  layout.pointer_y = kMargin + kLinePitch * static_cast<double>(l) + kRowHeight / 2;
  return layout;
}

struct Outcome {
  std::string term;
  std::optional<std::string> headword;  // the article's heading; none for no entry
  std::string note;
};

Outcome look_up(const Case& c, const std::filesystem::path& pack) {
  Outcome outcome;
  auto layout = lay_out(c.text);
  if (!layout.observation) {
    outcome.note = layout.error;
    return outcome;
  }
  runtime::ProbePacks probe;
  std::vector<std::filesystem::path> paths{pack};
  probe.packs = runtime::open_probe_packs(paths, probe.skipped);
  auto selected = runtime::select_lookup_term(*layout.observation, layout.pointer_x,
                                              layout.pointer_y, "en", std::move(probe));
  if (!selected) {
    outcome.note = selected.error().display();
    return outcome;
  }
  if (!*selected) {
    outcome.note = "No readable word was found under the cursor";
    return outcome;
  }
  const auto& selection = **selected;
  outcome.term = selection.term;

  velm::TestApp t;
  glimmary::lookup::snapshot::LookupSnapshot snapshot;
  snapshot.recognition =
      glimmary::lookup::snapshot::RecognitionOutcome::make(selection.term, "Local CPU OCR (English)");
  snapshot.recognition.set_ocr_context(selection.ocr_context);
  glimmary::lookup::model::LookupRun run(glimmary::lookup::model::LookupTrigger::Hotkey,
                                         std::move(snapshot), t.app.clock());
  auto tokens = glimmary::lookup::flow::build_context_tokens(run, "en");

  gm_dictionary::PackLookupJob job{"glimmary-en-en", "bench", "en", "en", pack.string(),
                                   {selection.term, tokens.strong, tokens.weak}};
  auto found = gm_dictionary::DictionaryPack::lookup(std::move(job));
  if (const auto* hit = std::get_if<gm_dictionary::PackLookupOutcome::Found>(&found.result)) {
    auto article = glimmary::lookup::presentation::select_article_senses(hit->lookup, "en", "en");
    if (article) outcome.headword = article->headword;
    if (!hit->lookup.entries.empty() && (!article || hit->lookup.entries.front().headword !=
                                                         article->headword)) {
      outcome.note = fmt::format("first entry {}", hit->lookup.entries.front().headword);
    }
  } else if (const auto* failed =
                 std::get_if<gm_dictionary::PackLookupOutcome::Failed>(&found.result)) {
    outcome.note = failed->message;
  } else {
    outcome.note = fmt::format("No match for {}", selection.term);
  }
  return outcome;
}

// A label of "-" means no entry is the right answer (the passage's word is not in the pack).
bool right(const Case& c, const Outcome& outcome) {
  if (c.headword == "-") return !outcome.headword.has_value();
  return outcome.headword && *outcome.headword == c.headword;
}

struct Tally {
  std::size_t right = 0;
  std::size_t total = 0;
};

bool run_set(const std::string& path, const std::filesystem::path& pack) {
  auto cases = read_cases(path);
  if (cases.empty()) {
    fmt::print(stderr, "headword_bench: no cases in {}\n", path);
    return false;
  }
  fmt::print("{}:\n", path);
  std::map<std::string, Tally> kinds;
  Tally all;
  for (const auto& c : cases) {
    auto outcome = look_up(c, pack);
    bool ok = right(c, outcome);
    auto& kind = kinds[c.kind.empty() ? std::string("(none)") : c.kind];
    ++kind.total;
    ++all.total;
    if (ok) {
      ++kind.right;
      ++all.right;
      continue;
    }
    fmt::print("miss [{}] \"{}\" expected {}, term \"{}\", heading {}{} ({})\n", c.kind, c.word,
               c.headword, outcome.term, outcome.headword ? *outcome.headword : "(none)",
               outcome.note.empty() ? "" : "; " + outcome.note, c.source);
  }
  auto share = [](const Tally& t) {
    return t.total == 0 ? 0.0 : 100.0 * static_cast<double>(t.right) / static_cast<double>(t.total);
  };
  for (const auto& [kind, tally] : kinds) {
    fmt::print("  {}: {} of {} right ({:.1f} %)\n", kind, tally.right, tally.total, share(tally));
  }
  fmt::print("headword first on {} cases: {} right ({:.1f} %)\n", all.total, all.right,
             share(all));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* pack_env = std::getenv("HEADWORD_BENCH_PACK");
  std::filesystem::path pack = pack_env != nullptr ? pack_env : GLIMMARY_STARTER_PACK_PATH;
  std::vector<std::string> sets;
  for (int i = 1; i < argc; ++i) sets.emplace_back(argv[i]);
  if (sets.empty()) sets.emplace_back(GLIMMARY_HEADWORD_CASES_PATH);
  bool ok = true;
  for (const auto& set : sets) ok = run_set(set, pack) && ok;
  return ok ? 0 : 1;
}
