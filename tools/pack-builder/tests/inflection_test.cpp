#include "pack-builder/inflection.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace gm_pack_builder {
namespace {

using Pos = PartOfSpeech;

TEST(InflectionTest, RegularSpellingChanges) {
  struct Case {
    std::string word;
    std::string s;  // plural or third person (as a verb)
    std::string ed;
    std::string ing;
    std::string er;
    std::string est;
  };
  const std::vector<Case> cases = {
      {"run", "runs", "runned", "running", "runner", "runnest"},
      {"stop", "stops", "stopped", "stopping", "stopper", "stoppest"},
      {"make", "makes", "maked", "making", "maker", "makest"},
      {"die", "dies", "died", "dying", "dier", "diest"},
      {"see", "sees", "seed", "seeing", "seer", "seest"},
      {"be", "bes", "bed", "being", "ber", "best"},
      {"carry", "carries", "carried", "carrying", "carrier", "carriest"},
      {"play", "plays", "played", "playing", "player", "playest"},
      {"box", "boxes", "boxed", "boxing", "boxer", "boxest"},
      {"watch", "watches", "watched", "watching", "watcher", "watchest"},
      {"go", "goes", "goed", "going", "goer", "goest"},
      // Two syllables: the stress is unknown, so nothing doubles.
      {"visit", "visits", "visited", "visiting", "visiter", "visitest"},
      {"beat", "beats", "beated", "beating", "beater", "beatest"},
      {"quit", "quits", "quitted", "quitting", "quitter", "quittest"},
      {"snow", "snows", "snowed", "snowing", "snower", "snowest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(with_s(c.word, Pos::Verb), c.s);
    EXPECT_EQ(with_ed(c.word), c.ed);
    EXPECT_EQ(with_ing(c.word), c.ing);
    EXPECT_EQ(with_er(c.word), c.er);
    EXPECT_EQ(with_est(c.word), c.est);
  }
  // Nouns in "-o" take "-s"; the others are irregular.
  EXPECT_EQ(with_s("piano", Pos::Noun), "pianos");
}

std::vector<std::string> texts(const std::vector<InflectedForm>& forms) {
  std::vector<std::string> out;
  for (const auto& form : forms) out.push_back(form.text + (form.irregular ? "!" : ""));
  return out;
}

TEST(InflectionTest, ExceptionsReplaceTheRegularFormOfTheirSlot) {
  auto wordnet = WordNet::load(std::getenv("PACK_BUILDER_FIXTURE"));
  ASSERT_TRUE(wordnet) << wordnet.error().display();
  struct Case {
    std::string lemma;
    Pos pos;
    bool proper;
    std::vector<std::string> expected;  // "!" marks an irregular form
  };
  const std::vector<Case> cases = {
      // "ran" takes the place of "runned"; "running" is listed and not repeated.
      {"run", Pos::Verb, false, {"ran!", "running!", "runs"}},
      {"mouse", Pos::Noun, false, {"mice!"}},
      {"field mouse", Pos::Noun, false, {"field mice!"}},
      {"look up", Pos::Verb, false, {"looks up", "looked up", "looking up"}},
      {"ice cream", Pos::Noun, false, {"ice creams"}},
      // Compounds of "man" take "men"; a word that only ends in "man" takes "-s".
      {"woman", Pos::Noun, false, {"women"}},
      {"goodman", Pos::Noun, false, {"goodmen"}},
      {"human", Pos::Noun, false, {"humans"}},
      {"good", Pos::Adjective, false, {"best!", "better!"}},
      {"big", Pos::Adjective, false, {"bigger!"}},
      {"well", Pos::Adjective, false, {"better!"}},
      {"happy", Pos::Adjective, false, {"happier", "happiest"}},
      {"large", Pos::Adjective, false, {"larger", "largest"}},
      {"simple", Pos::Adjective, false, {}},
      {"beautiful", Pos::Adjective, false, {}},
      {"well", Pos::Adverb, false, {"best!", "better!"}},
      {"city", Pos::Noun, false, {"cities"}},
      {"glass", Pos::Noun, false, {"glasses"}},
      // Names and words that are already plural take no plural.
      {"new york", Pos::Noun, true, {}},
      {"scissors", Pos::Noun, false, {}},
      {"news", Pos::Noun, false, {}},
      // Only plain lower-case words inflect regularly.
      {"a-one", Pos::Adjective, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lemma);
    EXPECT_EQ(texts(inflect(*wordnet, c.lemma, c.pos, c.proper)), c.expected);
  }
}

}  // namespace
}  // namespace gm_pack_builder
