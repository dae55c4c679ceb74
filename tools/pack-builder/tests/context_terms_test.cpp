#include "pack-builder/context_terms.hpp"

#include <gm-dictionary/search_key.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace gm_pack_builder {
namespace {

class ContextTermsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto loaded = WordNet::load(std::getenv("PACK_BUILDER_FIXTURE"));
    ASSERT_TRUE(loaded) << loaded.error().display();
    wordnet_ = std::make_unique<WordNet>(std::move(*loaded));
    model_ = std::make_unique<ContextTermModel>(*wordnet_);
  }
  static void TearDownTestSuite() {
    model_.reset();
    wordnet_.reset();
  }

  // The terms of one sense as text -> weight, with the entry's own forms taken.
  static std::map<std::string, int> terms(std::uint32_t offset, PartOfSpeech pos,
                                          const std::string& lemma,
                                          const std::vector<std::string>& own) {
    KeySet taken;
    for (const auto& form : own) {
      for (auto& key : gm_dictionary::SearchKey::from_term("en", form)) taken.insert(key.text);
    }
    const Synset* synset = wordnet_->synset(pos, offset);
    EXPECT_NE(synset, nullptr);
    std::map<std::string, int> out;
    if (synset == nullptr) return out;
    auto list = model_->terms(*synset, lemma, taken);
    EXPECT_LE(list.size(), kMaxContextTerms);
    for (const auto& term : list) {
      EXPECT_GE(term.weight, 1);
      EXPECT_LE(term.weight, 100);
      out.emplace(term.text, term.weight);
    }
    EXPECT_EQ(out.size(), list.size()) << "a term is repeated";
    return out;
  }

  static inline std::unique_ptr<WordNet> wordnet_;
  static inline std::unique_ptr<ContextTermModel> model_;
};

TEST_F(ContextTermsTest, WordsOfGlossesAreLemmatisedAsWordNetDoes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mice", "mouse"},  {"devices", "device"}, {"ran", "run"}, {"moved", "move"},
      {"cities", "city"}, {"moving", "move"},    {"went", "go"}, {"device", "device"},
      {"xyzzy", ""},      {"xyzzies", ""},
  };
  for (const auto& [word, lemma] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(model_->lemma_of(word), lemma);
  }
}

TEST_F(ContextTermsTest, ASenseTakesTheFormsTextUsesOfWhatItsGlossAndRelationsSay) {
  // "a hand-operated electronic device that controls the cursor; "he clicked the mouse"; "move
  // the mouse"", a kind of "device".
  auto device_mouse = terms(2200, PartOfSpeech::Noun, "mouse", {"mouse", "mice"});
  EXPECT_TRUE(device_mouse.contains("device"));
  EXPECT_TRUE(device_mouse.contains("devices"));  // context tokens are not lemmatised
  // A word only an example says tells too little to be kept: it would lift the sense in any
  // text that has it.
  EXPECT_FALSE(device_mouse.contains("move"));
  // The entry's own forms are never terms: the looked-up word is in every context.
  EXPECT_FALSE(device_mouse.contains("mouse"));
  EXPECT_FALSE(device_mouse.contains("mice"));

  // The rodent: its broader term in its forms, not the verb of its example.
  auto rodent = terms(2100, PartOfSpeech::Noun, "mouse", {"mouse", "mice"});
  EXPECT_TRUE(rodent.contains("animal"));
  EXPECT_TRUE(rodent.contains("animals"));
  EXPECT_FALSE(rodent.contains("run") || rodent.contains("ran"));
  EXPECT_FALSE(rodent.contains("device"));
}

TEST_F(ContextTermsTest, ANamedIndividualIsToldByItsNameAndKindOnly) {
  // "the largest city in New York State; "she moved to New York"": no term from the example.
  auto new_york = terms(2500, PartOfSpeech::Noun, "new york", {"new york", "New York"});
  EXPECT_TRUE(new_york.contains("city"));
  EXPECT_TRUE(new_york.contains("cities"));
  EXPECT_FALSE(new_york.contains("move"));
  EXPECT_FALSE(new_york.contains("moved"));
}

TEST_F(ContextTermsTest, WeightsFallWithTheGlossesThatUseAWordAndWithDistance) {
  // "device" is in more glosses of the fixture than "serendipity" is in.
  EXPECT_GT(model_->glosses_with("device"), model_->glosses_with("serendipity"));
  EXPECT_GE(model_->weight("serendipity", TermRelevance::synonym),
            model_->weight("device", TermRelevance::synonym));
  EXPECT_GT(model_->weight("device", TermRelevance::synonym),
            model_->weight("device", TermRelevance::example));
  // A relevance too small for the minimum weight keeps nothing.
  EXPECT_EQ(model_->weight("device", 0.01), 0);
}

TEST_F(ContextTermsTest, TheOtherDictionarysDefinitionOfASenseConfirmsWhatWordNetSaysInPassing) {
  const Synset* rodent = wordnet_->synset(PartOfSpeech::Noun, 2100);
  const Synset* device = wordnet_->synset(PartOfSpeech::Noun, 2200);
  ASSERT_NE(rodent, nullptr);
  ASSERT_NE(device, nullptr);
  auto confirmed = model_->confirmed_words({rodent, device, nullptr}, "mouse",
                                           {
                                               "A small animal that runs about houses.",
                                               "A device one moves by hand to point on a screen.",
                                               // As much of the one as of the other: unclear.
                                               "An animal or a device.",
                                               "A word of the sea.",
                                           });
  ASSERT_EQ(confirmed.size(), 3u);
  // Only the sense's own words, and none of a definition given to the other sense.
  EXPECT_EQ(confirmed[0], (WordSet{"animal", "run"}));
  EXPECT_EQ(confirmed[1], (WordSet{"device", "move"}));
  EXPECT_TRUE(confirmed[2].empty());

  // "move" is only in an example of the device, so no term; confirmed, it counts as a word of
  // the definition.
  KeySet taken;
  for (const auto* form : {"mouse", "mice"}) {
    for (auto& key : gm_dictionary::SearchKey::from_term("en", form)) taken.insert(key.text);
  }
  auto has_move = [](const std::vector<gm_dictionary::DictionaryContextTerm>& list) {
    return std::any_of(list.begin(), list.end(), [](const auto& t) { return t.text == "move"; });
  };
  EXPECT_FALSE(has_move(model_->terms(*device, "mouse", taken)));
  EXPECT_TRUE(has_move(model_->terms(*device, "mouse", taken, &confirmed[1])));
}

}  // namespace
}  // namespace gm_pack_builder
