#include "pack-builder/gcide.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace gm_pack_builder {
namespace {

namespace fs = std::filesystem;

fs::path fixture() {
  return fs::path(std::getenv("PACK_BUILDER_GCIDE_FIXTURE"));
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class GcideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("gcide-test-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The fixture's data file as the package ships it, gzip-compressed.
  static fs::path data() { return fixture() / "gcide.dict.dz"; }

  fs::path folder_;
};

TEST(GcideEntryTest, ReadsPartOfSpeechAndCurrentSensesOfItsOwnHeadword) {
  auto data = read_all(fixture() / "gcide.dict");
  struct Case {
    std::size_t offset;  // in the fixture data file
    std::size_t length;
    std::string word;
    bool found;
    std::string part_of_speech;
    bool closed_class;
    std::vector<std::string> definitions_start;
  };
  const std::vector<Case> cases = {
      // An obsolete verb "the" (see "thee") has no current sense.
      {5563, 89, "the", false, "", false, {}},
      // The part of speech after a pronunciation running over two lines.
      {5652, 1094, "the", true, "definite article", true, {"A word placed before nouns"}},
      // A dash inside the definition stays; the quotation and its author go.
      {6746,
       542,
       "the",
       true,
       "adverb",
       false,
       {"By that; by how much; by so much; on that account; -- used before comparatives"}},
      // An auxiliary given as the past of another, its quotation dropped.
      {3638, 510, "should", true, "verb", false, {"Used as an auxiliary verb"}},
      // Numbered senses after two bracketed groups (the past, the etymology); the obsolete
      // senses and the notes are left out.
      {0, 3638, "shall", true, "auxiliary verb", true, {"As an auxiliary, shall indicates"}},
      {4148, 1261, "than", true, "conjunction", true, {"A particle expressing comparison"}},
      {8620, 2904, "which", true, "pronoun", true, {"A interrogative pronoun", "A relative"}},
      // A noun that only points at another entry ("See Withe") is no sense.
      {15774, 50, "with", false, "", false, {}},
      // The index lists "their" for the entry of "she", which only mentions it.
      {7288, 1332, "their", false, "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + " at " + std::to_string(c.offset));
    auto entry = parse_gcide_entry(std::string_view(data).substr(c.offset, c.length), c.word);
    ASSERT_EQ(entry.has_value(), c.found);
    if (!entry) continue;
    EXPECT_EQ(entry->part_of_speech, c.part_of_speech);
    EXPECT_EQ(entry->closed_class, c.closed_class);
    ASSERT_GE(entry->definitions.size(), c.definitions_start.size());
    for (std::size_t i = 0; i < c.definitions_start.size(); ++i) {
      EXPECT_TRUE(entry->definitions[i].starts_with(c.definitions_start[i]))
          << entry->definitions[i];
    }
    for (const auto& definition : entry->definitions) {
      EXPECT_EQ(definition.find("[1913 Webster]"), std::string::npos) << definition;
      EXPECT_EQ(definition.find(" --M"), std::string::npos) << definition;  // --Milton.
      EXPECT_EQ(definition.find('{'), std::string::npos) << definition;
    }
  }
}

TEST(GcideEntryTest, DecodesDictdNumbers) {
  EXPECT_EQ(dictd_number("A"), 0u);
  EXPECT_EQ(dictd_number("42"), 56u * 64 + 54);
  EXPECT_EQ(dictd_number("BbmF"), ((1u * 64 + 27) * 64 + 38) * 64 + 5);
  EXPECT_EQ(dictd_number(""), std::nullopt);
  EXPECT_EQ(dictd_number("a-b"), std::nullopt);
}

TEST_F(GcideTest, LoadsTheCompressedDataAndGivesEachHeadwordItsEntries) {
  auto gcide = Gcide::load(fixture() / "gcide.index", data());
  ASSERT_TRUE(gcide) << gcide.error().display();
  auto headwords = gcide->headwords();
  EXPECT_EQ(headwords,
            (std::vector<std::string>{"mouse", "should", "than", "the", "their", "which", "with"}));
  auto the = gcide->entries("the");
  ASSERT_EQ(the.size(), 2u);
  EXPECT_EQ(the[0].part_of_speech, "definite article");
  EXPECT_EQ(the[1].part_of_speech, "adverb");
  // "With" and "with" are one headword; only the preposition is an entry of its own.
  auto with = gcide->entries("with");
  ASSERT_EQ(with.size(), 1u);
  EXPECT_EQ(with[0].part_of_speech, "preposition");
  EXPECT_TRUE(gcide->entries("their").empty());
  EXPECT_TRUE(gcide->entries("absent").empty());
}

TEST_F(GcideTest, ReportsUnreadableFilesAndBrokenIndexLines) {
  auto missing = Gcide::load(folder_ / "none.index", data());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("cannot read"), std::string::npos);

  std::ofstream(folder_ / "broken.index") << "The\tBW7\n";
  auto broken = Gcide::load(folder_ / "broken.index", data());
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().display().find("line 1: not a dictd index line"), std::string::npos);

  std::ofstream(folder_ / "outside.index") << "The\tBW7\tZZZZ\n";
  auto outside = Gcide::load(folder_ / "outside.index", data());
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().display().find("lies outside"), std::string::npos);
}

}  // namespace
}  // namespace gm_pack_builder
