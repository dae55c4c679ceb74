#include "pack-builder/wordnet.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace gm_pack_builder {
namespace {

TEST(WordNetTest, ParsesDataLines) {
  auto noun = parse_data_line(
      "02084071 05 n 03 dog 0 domestic_dog 0 Canis_familiaris 0 002 @ 02083346 n 0000 @i 01317541 "
      "n 0000 | a member of the genus Canis; \"the dog barked all night\"  ",
      PartOfSpeech::Noun);
  ASSERT_TRUE(noun) << noun.error();
  EXPECT_EQ(noun->offset, 2084071u);
  EXPECT_EQ(noun->words, (std::vector<std::string>{"dog", "domestic dog", "Canis familiaris"}));
  ASSERT_EQ(noun->pointers.size(), 2u);
  EXPECT_EQ(noun->pointers[1].symbol, "@i");
  EXPECT_EQ(noun->pointers[1].offset, 1317541u);
  EXPECT_EQ(noun->gloss, "a member of the genus Canis; \"the dog barked all night\"");

  // Satellites are adjectives; the word count is hexadecimal and position markers go.
  auto adjective = parse_data_line(
      "00001740 00 s 0b able(p) 0 a 1 b 0 c 0 d 0 e 0 f 0 g 0 h 0 i 0 galore(ip) 0 000 | x",
      PartOfSpeech::Adjective);
  ASSERT_TRUE(adjective) << adjective.error();
  ASSERT_EQ(adjective->words.size(), 11u);
  EXPECT_EQ(adjective->words.front(), "able");
  EXPECT_EQ(adjective->words.back(), "galore");

  for (const char* broken : {"", "0000x 05 n 01 dog 0 000 | g", "00000001 05 n 05 dog 0 000 | g",
                             "00000001 05 n 01 dog 0 001 @ 12 | g"}) {
    SCOPED_TRACE(broken);
    EXPECT_FALSE(parse_data_line(broken, PartOfSpeech::Noun));
  }
}

TEST(WordNetTest, ParsesIndexLines) {
  auto entry = parse_index_line("new_york n 2 2 @ %p 2 1 09119277 09117351  ", PartOfSpeech::Noun);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->lemma, "new york");
  EXPECT_EQ(entry->tagged_senses, 1u);
  EXPECT_EQ(entry->offsets, (std::vector<std::uint32_t>{9119277, 9117351}));
  EXPECT_FALSE(parse_index_line("dog n 2 0 2 1 02084071", PartOfSpeech::Noun));
}

TEST(WordNetTest, SplitsGlossesIntoDefinitionAndExamples) {
  struct Case {
    std::string gloss;
    Gloss expected;
  };
  const std::vector<Case> cases = {
      {"good luck in making discoveries", {"good luck in making discoveries", {}}},
      {"move fast; \"Don't run\"; \"run home\"", {"move fast", {"Don't run", "run home"}}},
      // A quote inside the definition stays there.
      {"progress (in the phrase \"make strides\"); \"big strides\"",
       {"progress (in the phrase \"make strides\")", {"big strides"}}},
      {"a summary list; as in e.g. \"a news roundup\"",
       {"a summary list; as in e.g. \"a news roundup\"", {}}},
      {"the act of putting: \"he sent Smith in\"", {"the act of putting", {"he sent Smith in"}}},
      // Attributions are dropped, unbalanced quotes tolerated.
      {"love; \"all's fair\" - Shakespeare; \"a notice of sale",
       {"love", {"all's fair", "a notice of sale"}}},
      {"utter; \"drop a hint\"; drop names\"", {"utter", {"drop a hint", "drop names"}}},
      {"a workplace; \"on the job\";", {"a workplace", {"on the job"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gloss);
    EXPECT_EQ(split_gloss(c.gloss), c.expected);
  }
}

TEST(WordNetTest, LoadsAFolder) {
  auto wordnet = WordNet::load(std::getenv("PACK_BUILDER_FIXTURE"));
  ASSERT_TRUE(wordnet) << wordnet.error().display();
  EXPECT_EQ(wordnet->index(PartOfSpeech::Noun).size(), 12u);  // the license lines are skipped
  const Synset* city = wordnet->synset(PartOfSpeech::Noun, 2500);
  ASSERT_NE(city, nullptr);
  EXPECT_EQ(city->words.front(), "New York");
  EXPECT_EQ(wordnet->exceptions(PartOfSpeech::Adjective, "good"),
            (std::vector<std::string>{"best", "better"}));
  EXPECT_EQ(wordnet->exceptions(PartOfSpeech::Adjective, "well"),
            (std::vector<std::string>{"better"}));
  EXPECT_TRUE(wordnet->exceptions(PartOfSpeech::Noun, "dog").empty());
  // The tagged corpus's count of each sense, by the sense's number in its index line; a line of
  // a lemma the index does not have is passed over.
  for (const auto& entry : wordnet->index(PartOfSpeech::Noun)) {
    if (entry.lemma == "mouse") {
      EXPECT_EQ(entry.tag_counts, (std::vector<std::uint32_t>{3, 7}));
    } else {
      EXPECT_EQ(entry.tag_counts, std::vector<std::uint32_t>(entry.offsets.size())) << entry.lemma;
    }
  }

  auto missing = WordNet::load("/nonexistent/wordnet");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "cannot read /nonexistent/wordnet/data.noun");
}

}  // namespace
}  // namespace gm_pack_builder
