#include "pack-builder/sense_corpus.hpp"
#include "pack-builder/builder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace gm_pack_builder {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kRodent = 2100;  // "mouse": any of numerous small rodents
constexpr std::uint32_t kDevice = 2200;  // "mouse": a hand-operated electronic device

TEST(StripRoff, KeepsTheTextAndDropsRequestsEscapesAndComments) {
  struct Case {
    std::string roff;
    std::string text;
  };
  const std::vector<Case> cases = {
      {".TH LS 1\n", "LS 1\n"},
      {".SH DESCRIPTION\n", "DESCRIPTION\n"},
      {".\\\" a comment line\nplain\n", "plain\n"},
      {"list \\fBdirectory\\fR contents\n", "list directory contents\n"},
      {"\\f(CWcode\\fP and \\f[I]more\\f[]\n", "code and more\n"},
      {"a\\(emdash and \\[u2014]wide\n", "a dash and  wide\n"},
      {"\\-\\-all \\s-1SMALL\\s0 size\n", "--all SMALL size\n"},
      {"text \\\" trailing comment\n", "text \n"},
      {".B \"bold words\"\n", " bold words \n"},
      {"\\*(lqquoted\\*(rq\n", "quoted\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_roff(c.roff), c.text) << c.roff;
}

class SenseCountsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("sense-counts-" + std::to_string(::getpid()) + ".txt");
  }
  void TearDown() override { fs::remove(path_); }
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  fs::path path_;
};

TEST_F(SenseCountsFile, WritesAndReadsBackEveryLemmaWithItsHeader) {
  SenseCountTable table = {
      {"mouse", {{PartOfSpeech::Noun, kDevice, 3}, {PartOfSpeech::Noun, kRodent, 1}}},
      {"run", {{PartOfSpeech::Verb, 100100, 3}}},
      {"fast", {{PartOfSpeech::Adjective, 7, 2}, {PartOfSpeech::Adverb, 8, 1}}},
  };
  ASSERT_TRUE(write_sense_counts(path_, "first line\nsecond line", table));
  std::ifstream in(path_);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "# first line");
  auto read = read_sense_counts(path_);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, table);
}

TEST_F(SenseCountsFile, RejectsALineThatIsNotALemmaAndItsSenses) {
  for (const std::string line :
       {"mouse", "mouse\t", "\tn:00002200=3", "mouse\tx:00002200=3", "mouse\tn:00002200",
        "mouse\tn:=3", "mouse\tn:00002200=", "mouse\tn:2200=3x", "mouse\tn00002200=3"}) {
    write("# header\n" + line + "\n");
    auto read = read_sense_counts(path_);
    ASSERT_FALSE(read) << line;
    EXPECT_NE(read.error().display().find("line 2"), std::string::npos) << line;
  }
  EXPECT_FALSE(read_sense_counts(path_.string() + ".missing"));
}

TEST_F(SenseCountsFile, NounSharesGoThroughTheirFileAndABadLineIsRefused) {
  PartShareTable table = {{"run", 289}, {"file", 887}, {"boot", 1000}, {"use", 0}};
  ASSERT_TRUE(write_part_shares(path_, "header", table));
  auto read = read_part_shares(path_);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, table);
  for (const std::string line : {"run", "run\t", "\t500", "run\t1001", "run\t5x", "run\t-1"}) {
    write("# header\n" + line + "\n");
    auto bad = read_part_shares(path_);
    ASSERT_FALSE(bad) << line;
    EXPECT_NE(bad.error().display().find("line 2"), std::string::npos) << line;
  }
}

TEST_F(SenseCountsFile, DocumentationTermsGoThroughTheirFileAndABadLineIsRefused) {
  DocumentationTerms table = {{"window", {"display", "file", "xterm"}}, {"*", {"file"}}};
  ASSERT_TRUE(write_documentation_terms(path_, "header", table));
  auto read = read_documentation_terms(path_);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, table);
  for (const std::string line : {"window", "window\t", "\tfile", "window\tfile  display",
                                 "window\tfile ", "window\t file"}) {
    write("# header\n" + line + "\n");
    auto bad = read_documentation_terms(path_);
    ASSERT_FALSE(bad) << line;
    EXPECT_NE(bad.error().display().find("line 2"), std::string::npos) << line;
  }
}

TEST(AgreedSenses, KeepsOnlyTheLemmasWhoseBestSenseEveryTableShares) {
  SenseCountTable a = {
      {"mouse", {{PartOfSpeech::Noun, kRodent, 10}, {PartOfSpeech::Noun, kDevice, 90}}},
      {"china", {{PartOfSpeech::Noun, 3000, 50}, {PartOfSpeech::Noun, 3100, 40}}},
      {"run", {{PartOfSpeech::Noun, 2400, 5}}},
  };
  SenseCountTable b = {
      {"mouse", {{PartOfSpeech::Noun, kDevice, 700}}},
      {"china", {{PartOfSpeech::Noun, 3100, 60}, {PartOfSpeech::Noun, 3000, 10}}},
      {"run", {{PartOfSpeech::Noun, 2400, 1}}},
  };
  SenseCountTable c = {
      {"mouse", {{PartOfSpeech::Noun, kRodent, 400}, {PartOfSpeech::Noun, kDevice, 600}}},
      {"china", {{PartOfSpeech::Noun, 3000, 1}}},
  };
  auto agreed = agreed_senses({&a, &b, &c});
  // "china": the tables disagree; "run": the third has no word of it.
  ASSERT_EQ(agreed.size(), 1u);
  EXPECT_EQ(agreed.at("mouse"), (std::vector<SenseCount>{{PartOfSpeech::Noun, kDevice, 3}}));
}

TEST(PredominantFirst, MovesOnlyTheListedSenseToTheFront) {
  const std::vector<std::pair<PartOfSpeech, std::uint32_t>> synsets = {
      {PartOfSpeech::Noun, 10}, {PartOfSpeech::Noun, 20}, {PartOfSpeech::Verb, 10}};
  const std::vector<std::size_t> order = {0, 1, 2};
  using Result = std::vector<std::size_t>;
  EXPECT_EQ(predominant_first(order, synsets, {{PartOfSpeech::Verb, 10, 3}}), (Result{2, 0, 1}));
  EXPECT_EQ(predominant_first(order, synsets, {{PartOfSpeech::Noun, 20, 3}}), (Result{1, 0, 2}));
  EXPECT_EQ(predominant_first(order, synsets, {{PartOfSpeech::Noun, 10, 3}}), order);
  // A sense of another part of speech with the same offset, or one the entry lacks, moves nothing.
  EXPECT_EQ(predominant_first(order, synsets, {{PartOfSpeech::Adjective, 10, 3}}), order);
  EXPECT_EQ(predominant_first(order, synsets, {}), order);
}

// A small corpus in which "mouse" keeps the company of one of its senses' words ("device" or
// "animal") and the words round that one ("good", "run", "city"), while the other keeps other
// company.
std::string corpus_of(const std::string& mouse_is, const std::string& other) {
  std::string text;
  // Wider than any window, so each line is its own company.
  std::string gap = " ";
  for (int i = 0; i < 25; ++i) gap += "zz ";
  for (int i = 0; i < 24; ++i) {
    text += "the mouse " + mouse_is + " good run city" + gap;
    text += "a " + mouse_is + " good run city scissors" + gap;
    text += "one " + other + " china serendipity entity" + gap;
  }
  return text;
}

class CorpusMeasures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto loaded = WordNet::load(std::getenv("PACK_BUILDER_FIXTURE"));
    ASSERT_TRUE(loaded) << loaded.error().display();
    wordnet_ = std::make_unique<WordNet>(std::move(*loaded));
    terms_ = std::make_unique<ContextTermModel>(*wordnet_);
  }
  static void TearDownTestSuite() {
    terms_.reset();
    wordnet_.reset();
  }

  static SenseCount best(const SenseCountTable& table, const std::string& lemma) {
    auto it = table.find(lemma);
    if (it == table.end() || it->second.empty()) {
      ADD_FAILURE() << lemma << " has no fitted sense";
      return {};
    }
    return *std::max_element(it->second.begin(), it->second.end(),
                             [](const auto& a, const auto& b) { return a.count < b.count; });
  }

  static inline std::unique_ptr<WordNet> wordnet_;
  static inline std::unique_ptr<ContextTermModel> terms_;
};

TEST_F(CorpusMeasures, AllThreeFindTheSenseTheCorpusWritesAndAgreeOnIt) {
  struct Case {
    std::string mouse_is;
    std::string other;
    std::uint32_t sense;
  };
  for (const auto& c : {Case{"device", "animal", kDevice}, Case{"animal", "device", kRodent}}) {
    SCOPED_TRACE(c.mouse_is);
    auto text = corpus_of(c.mouse_is, c.other);
    std::unordered_map<std::string, std::uint64_t> uses;
    count_lemmas(lemma_forms(*wordnet_), text, uses);
    EXPECT_EQ(uses["mouse"], 24u);
    std::vector<std::string> counted;
    for (const auto& [lemma, n] : uses) counted.push_back(lemma);
    std::sort(counted.begin(), counted.end(),
              [&](const auto& a, const auto& b) { return uses[a] > uses[b]; });

    SenseCounter neighbours(*wordnet_, counted, counted.size());
    auto co = neighbours.empty_counts();
    neighbours.count(text, *co);
    auto by_neighbours = neighbours.results(*co, 20);

    SignatureCounter signatures(*wordnet_, *terms_, counted);
    SignatureCounts signature_counts;
    signatures.count(text, signature_counts);
    auto by_signatures = signatures.results(signature_counts, 20);

    auto by_domain = domain_fits(*wordnet_, *terms_, uses, 20);

    for (const auto* table : {&by_neighbours, &by_signatures, &by_domain}) {
      EXPECT_EQ(best(*table, "mouse").offset, c.sense);
    }
    auto agreed = agreed_senses({&by_neighbours, &by_signatures, &by_domain});
    ASSERT_TRUE(agreed.contains("mouse"));
    EXPECT_EQ(agreed.at("mouse"), (std::vector<SenseCount>{{PartOfSpeech::Noun, c.sense, 3}}));
    // Too few uses: no lemma is fitted at all.
    EXPECT_TRUE(neighbours.results(*co, 25).empty());
    EXPECT_TRUE(signatures.results(signature_counts, 25).empty());
    EXPECT_TRUE(domain_fits(*wordnet_, *terms_, uses, 25).empty());
  }
}

TEST_F(CorpusMeasures, TheNounShareIsTheMixOfCueRatesThatTheWordShows) {
  // Nouns after "the"/"a", verbs after "to"/"must"; "run" as a noun three times in four.
  std::string text =
      "the animal a device the city the scissors to go must move to travel to search "
      "the run x the run x the run x to run x runs x ran";
  std::unordered_map<std::string, PartCues> cues;
  count_part_cues(lemma_forms(*wordnet_), text, cues);
  EXPECT_EQ(cues["run"].base, 4u);  // its forms are not itself
  EXPECT_EQ(cues["run"].after_determiner, 3u);
  EXPECT_EQ(cues["run"].after_verb_cue, 1u);
  auto shares = noun_shares(*wordnet_, cues, 4);
  EXPECT_EQ(shares, (PartShareTable{{"run", 750}}));  // nothing else is a noun and a verb
  EXPECT_TRUE(noun_shares(*wordnet_, cues, 5).empty());
}

// The part of speech of the sense that stands second at a near-tie with the first: the one
// documentation means, where it is another than the first.
std::optional<std::string> documentation_part(const BuiltEntry& entry) {
  for (const auto& sense : entry.article.senses) {
    if (sense.prior == 1000 - kNearTie) return sense.part_of_speech;
  }
  return std::nullopt;
}

TEST_F(CorpusMeasures, AClearNounShareChoosesTheDocumentationsPartNotTheFirst) {
  Lemma run{"run", {}};
  for (auto pos : {PartOfSpeech::Noun, PartOfSpeech::Verb}) {
    for (const auto& entry : wordnet_->index(pos)) {
      if (entry.lemma == "run") run.parts.push_back(&entry);
    }
  }
  ASSERT_EQ(run.parts.size(), 2u);
  auto built = [&](std::uint32_t share) {
    PartShareTable shares = {{"run", share}};
    return *build_entry(*wordnet_, *terms_, run, 1, {.noun_shares = &shares});
  };
  for (std::uint32_t share : {100u, 500u, 700u, 750u, 1000u}) {
    SCOPED_TRACE(share);
    // WordNet's listing stays first whatever the documentation writes.
    EXPECT_EQ(built(share).article.senses.front().part_of_speech, "noun");
  }
  // The verb, which the tagged text uses most, is the documentation's unless a clear share says
  // the noun; the noun is first already, so nothing then stands at the near-tie.
  EXPECT_EQ(documentation_part(built(500)), "verb");
  EXPECT_EQ(documentation_part(built(700)), "verb");
  EXPECT_EQ(documentation_part(built(100)), "verb");
  EXPECT_EQ(documentation_part(built(750)), std::nullopt);
  EXPECT_EQ(documentation_part(built(1000)), std::nullopt);
}

TEST_F(CorpusMeasures, ThePredominantSenseStandsSecondAtANearTieWithItsTerms) {
  Lemma mouse{"mouse", {}};
  for (const auto& entry : wordnet_->index(PartOfSpeech::Noun)) {
    if (entry.lemma == "mouse") mouse.parts.push_back(&entry);
  }
  ASSERT_EQ(mouse.parts.size(), 1u);
  auto plain = build_entry(*wordnet_, *terms_, mouse, 1);
  SenseCountTable predominant = {{"mouse", {{PartOfSpeech::Noun, kDevice, 3}}}};
  DocumentationTerms documentation = {{"mouse", {"click", "button", "mouse", "cursor"}},
                                      {"*", {"file"}}};
  auto ordered = build_entry(*wordnet_, *terms_, mouse, 1,
                             {.predominant = &predominant, .documentation_terms = &documentation});
  ASSERT_TRUE(plain && ordered);
  const auto& before = plain->article.senses;
  const auto& after = ordered->article.senses;
  ASSERT_EQ(after.size(), 2u);
  // The rodent stays first; the device follows a near-tie behind, in the article's own order too.
  EXPECT_EQ(after[0].definitions.at(0).text, before[0].definitions.at(0).text);
  EXPECT_EQ(after[0].prior, 1000);
  EXPECT_EQ(after[1].prior, 1000 - kNearTie);
  EXPECT_EQ(after[1].id, 2);
  // Its first terms are the words of technical text, at full weight; the entry's own word is not
  // one of them, and its own terms follow.
  ASSERT_GE(after[1].context_terms.size(), 3u);
  EXPECT_EQ(after[1].context_terms[0].text, "click");
  EXPECT_EQ(after[1].context_terms[1].text, "button");
  EXPECT_EQ(after[1].context_terms[2].text, "cursor");
  EXPECT_EQ(after[1].context_terms[0].weight, kDocumentationTermWeight);
  EXPECT_EQ(after[0].context_terms, before[0].context_terms);
}

}  // namespace
}  // namespace gm_pack_builder
