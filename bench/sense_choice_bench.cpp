// Sense choice on real prose: for every labelled passage of bench/senses/cases.txt, the context
// tokens that the lookup flow makes from the passage (its OCR context) go with the word into the
// pack lookup, and the first ranked sense is checked against the senses the label says fit. Prints
// each miss, the share of cases whose first ranked sense fits, and the same share with no context
// at all (the prior alone), and the share when the lookup also has the weak tokens of the window
// the passage is read in (a terminal for technical text, a browser for web pages), which break the
// near-tie of a technical sense. With SENSE_CHOICE_VERBOSE set, each miss also shows which context
// terms of the sense ranked first the passage holds. With no cases path it runs the tuning set
// (cases.txt), the held-out set (held_out.txt), the fresh set (fresh.txt, labelled before any
// tuning and drawn from files the other two do not quote), the general prose sets (general.txt
// and general_held_out.txt) and the unseen general prose set (general_unseen.txt, looked at once
// and never tuned on) and gives the figures of each apart.
//
//   sense_choice_bench [pack-path] [cases-path]

#include "case_file.hpp"
#include "lookup/context_tokens.hpp"
#include "lookup/model.hpp"
#include "lookup/snapshot.hpp"

#include <gm-dictionary/pack.hpp>
#include <gm-source-context/source_context.hpp>
#include <velm/testing.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace {

struct Case {
  std::string source;
  std::string word;
  std::vector<std::string> fits;  // definition starts
  std::string text;
};

std::vector<Case> read_cases(const std::string& path) {
  std::vector<Case> cases;
  for (const auto& fields : bench_support::read_case_file(path)) {
    if (fields.get("word").empty()) continue;
    cases.push_back(
        {fields.get("source"), fields.get("word"), fields.all("fits"), fields.get("text")});
  }
  return cases;
}

// The window a passage is read in, as the foreground tracker names it: technical text (a manual
// page, a file of /usr/share) in a terminal, the title naming the page or the file; web pages in
// a browser, whose titles the cases do not keep.
std::optional<gm_source_context::SourceContext> reading_window(const Case& c) {
  if (c.source.starts_with("man ") || c.source.starts_with("/")) {
    auto slash = c.source.rfind('/');
    std::string title = slash == std::string::npos ? c.source : c.source.substr(slash + 1);
    return gm_source_context::SourceContext::make("gnome-terminal-server", "gnome-terminal-server",
                                                  title);
  }
  return gm_source_context::SourceContext::make("firefox", "firefox", std::nullopt);
}

// The context tokens the lookup flow makes when the passage is the chosen word's OCR context
// (strong) and it is read in its window (weak).
glimmary::lookup::flow::ContextTokens context_tokens(const Case& c) {
  velm::TestApp t;
  glimmary::lookup::snapshot::LookupSnapshot snapshot;
  snapshot.recognition =
      glimmary::lookup::snapshot::RecognitionOutcome::make(c.word, "Local CPU OCR (English)");
  snapshot.recognition.set_ocr_context(c.text);
  snapshot.source_context = reading_window(c);
  glimmary::lookup::model::LookupRun run(glimmary::lookup::model::LookupTrigger::Hotkey,
                                         std::move(snapshot), t.app.clock());
  return glimmary::lookup::flow::build_context_tokens(run, "en");
}

struct Choice {
  bool found = false;
  std::string definition;          // of the first ranked sense
  std::vector<std::string> terms;  // its context terms
};

Choice first_sense(const std::string& pack, const std::string& word,
                   std::vector<std::string> tokens, std::vector<std::string> weak = {}) {
  gm_dictionary::PackLookupJob job{"glimmary-en-en", "bench", "en", "en", pack, {word, {}, {}}};
  job.request.strong_tokens = std::move(tokens);
  job.request.weak_tokens = std::move(weak);
  auto outcome = gm_dictionary::DictionaryPack::lookup(std::move(job));
  const auto* found = std::get_if<gm_dictionary::PackLookupOutcome::Found>(&outcome.result);
  if (found == nullptr || found->lookup.ranked_senses.empty()) return {};
  const auto& top = found->lookup.ranked_senses.front();
  for (const auto& entry : found->lookup.entries) {
    if (entry.id != top.entry_id) continue;
    for (const auto& sense : entry.article.senses) {
      if (sense.id == top.sense_id && !sense.definitions.empty()) {
        Choice choice{true, sense.definitions.front().text, {}};
        for (const auto& term : sense.context_terms) choice.terms.push_back(term.text);
        return choice;
      }
    }
  }
  return {true, {}, {}};
}

bool fits(const Case& c, const Choice& choice) {
  if (!choice.found) return false;
  for (const auto& start : c.fits) {
    if (choice.definition.starts_with(start)) return true;
  }
  return false;
}

// Runs one labelled set and prints its misses and figures.
struct Baseline {
  std::string name;
  std::string pack;
};

bool run_set(const std::string& pack, const std::vector<Baseline>& baselines,
             const std::string& cases_path, bool verbose) {
  auto cases = read_cases(cases_path);
  if (cases.empty()) {
    fmt::print(stderr, "sense_choice_bench: no cases in {}\n", cases_path);
    return false;
  }
  fmt::print("{}:\n", cases_path);
  std::size_t with_context = 0;
  std::size_t prior_alone = 0;
  std::size_t lost = 0;
  std::size_t in_window = 0;
  std::vector<std::size_t> baseline_fits(baselines.size());
  for (const auto& c : cases) {
    for (std::size_t b = 0; b < baselines.size(); ++b) {
      if (fits(c, first_sense(baselines[b].pack, c.word, {}))) ++baseline_fits[b];
    }
    auto tokens = context_tokens(c);
    auto chosen = first_sense(pack, c.word, tokens.strong);
    if (fits(c, first_sense(pack, c.word, tokens.strong, tokens.weak))) ++in_window;
    bool prior_fits = fits(c, first_sense(pack, c.word, {}));
    bool context_fits = fits(c, chosen);
    if (prior_fits) ++prior_alone;
    if (context_fits) ++with_context;
    if (!context_fits) {
      if (prior_fits) ++lost;
      fmt::print("miss{}: \"{}\" ({}) ranked first: {}\n", prior_fits ? " (prior alone fits)" : "",
                 c.word, c.source,
                 chosen.found ? chosen.definition.substr(0, 90) : std::string("no entry"));
      if (verbose) {
        std::string matched;
        for (const auto& term : chosen.terms) {
          for (const auto& token : tokens.strong) {
            if (token.size() == term.size() &&
                std::equal(token.begin(), token.end(), term.begin(), [](char a, char b) {
                  return std::tolower(static_cast<unsigned char>(a)) ==
                         std::tolower(static_cast<unsigned char>(b));
                })) {
              matched += " " + term;
            }
          }
        }
        fmt::print("    matched:{}\n", matched);
      }
    }
  }
  auto share = [&](std::size_t n) { return 100.0 * static_cast<double>(n) / cases.size(); };
  fmt::print(
      "sense choice on {} passages: first ranked sense fits in {} ({:.1f} %); prior alone {} "
      "({:.1f} %); cases the context lost where the prior alone fits: {}\n",
      cases.size(), with_context, share(with_context), prior_alone, share(prior_alone), lost);
  fmt::print(
      "  read in its window (a terminal for technical text, a browser for web pages): {} "
      "({:.1f} %)\n",
      in_window, share(in_window));
  for (std::size_t b = 0; b < baselines.size(); ++b) {
    fmt::print("  WordNet's {}: {} ({:.1f} %)\n", baselines[b].name, baseline_fits[b],
               share(baseline_fits[b]));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pack = argc > 1 ? argv[1] : GLIMMARY_STARTER_PACK_PATH;
  std::vector<std::string> sets;
  for (int i = 2; i < argc; ++i) sets.emplace_back(argv[i]);
  if (sets.empty()) {
    sets = {GLIMMARY_SENSE_CASES_PATH,
            GLIMMARY_SENSE_HELD_OUT_PATH,
            GLIMMARY_SENSE_FRESH_PATH,
            GLIMMARY_SENSE_GENERAL_PATH,
            GLIMMARY_SENSE_GENERAL_HELD_OUT_PATH,
            GLIMMARY_SENSE_GENERAL_UNSEEN_PATH};
  }
  std::vector<Baseline> baselines;
#ifdef GLIMMARY_LISTING_PACK_PATH
  baselines.push_back({"listing order", GLIMMARY_LISTING_PACK_PATH});
  baselines.push_back({"order by tag counts", GLIMMARY_TAG_COUNTS_PACK_PATH});
#endif
  bool verbose = std::getenv("SENSE_CHOICE_VERBOSE") != nullptr;
  bool ok = true;
  for (const auto& set : sets) ok = run_set(pack, baselines, set, verbose) && ok;
  return ok ? 0 : 1;
}
