// The English reading: each word's part of speech from the tagged lexicon and its neighbours, and
// which two words read as one phrase.

#include "gm-term-selection/english.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace english = gm_term_selection::english;

namespace {

// The words of a sentence; "," and "." stand for punctuation before the next word.
std::vector<english::Word> words_of(const std::string& sentence,
                                    std::vector<std::string>& storage) {
  storage.clear();
  std::vector<bool> breaks;
  bool pending = false;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    storage.push_back(word);
    breaks.push_back(pending);
    pending = false;
    word.clear();
  };
  for (char c : sentence) {
    if (c == ' ') {
      flush();
    } else if (c == ',' || c == '.' || c == '?' || c == '!') {
      flush();
      pending = true;
    } else {
      word += c;
    }
  }
  flush();
  std::vector<english::Word> out;
  for (std::size_t i = 0; i < storage.size(); ++i) out.push_back({storage[i], breaks[i]});
  return out;
}

// The pointed word of each case is in [brackets]; it is read as `part`.
TEST(EnglishReading, ThePointedWordIsReadAsItsSentenceMakesIt) {
  struct Case {
    std::string before;
    std::string word;
    std::string after;
    std::string part;
  };
  const std::vector<Case> cases = {
      {"we sat through the", "meeting", "all day", "noun"},
      {"we are", "meeting", "them at noon", "verb"},
      {"she picked the", "rose", "from the bush", "noun"},
      {"the sun", "rose", "over the hills", "verb"},
      {"she", "rose", "from her chair", "verb"},
      {"I", "saw", "him", "verb"},
      {"he cut it with a", "saw", "", "noun"},
      {"a happy", "thought", "crossed my mind", "noun"},
      {"he", "thought", "about it", "verb"},
      {"he has", "wicked", "friends", "adjective"},
      {"the tree had", "fallen", "on the house", "verb"},
      {"May I", "take", "your coats", "verb"},
      {"Oh, I", "see", "", "verb"},
      {"When did you two", "get", "here", "verb"},
      {"Why did my cake", "fall", "in the center", "verb"},
      {"last chance to", "run", "", "verb"},
      {"You", "look", "peeved", "verb"},
      {"", "Heavy", "flames rose", "adjective"},
      {"she was", "kind", "enough to send him", "adjective"},
      {"A", "quiet", "garden", "adjective"},
      {"the", "caves", "by the sea", "noun"},
      {"he read it", "while", "we waited", "conjunction"},
      {"we went", "despite", "the rain", "preposition"},
      {"the house", "behind", "the church", "preposition"},
      {"each Contributor hereby", "grants", "You a license", "verb"},
      {"we both", "stink", "at fishing", "verb"},
      {"no one", "cares", "about it", "verb"},
      {"while the male", "guards", "her eggs", "verb"},
      {"Ideally", "store", "overnight", "verb"},
      {"they do everything", "except", "the driving", "preposition"},
      {"it makes only one", "pass", "over the input", "noun"},
      {"the keeper made a smart", "save", "", "noun"},
      {"he was released on police", "bail", "pending inquiries", "noun"},
      {"the striker doubled Brighton's", "lead", "with a header", "noun"},
      {"The FHS", "standard", "specifies the layout", "noun"},
      {"it may be in a", "compressed", "or archival form", "adjective"},
      {"the", "light", "fades slowly", "noun"},
      {"it was", "very", "light rain", "adverb"},
      {"it was a very", "close", "call", "adjective"},
      {"tangled cords", "drive", "me crazy", "verb"},
      {"they are gonna", "lock", "me in", "verb"},
      {"tomatoes are the", "popular", "kind", "adjective"},
  };
  std::vector<std::string> storage;
  for (const auto& c : cases) {
    const auto sentence = c.before + " " + c.word + " " + c.after;
    SCOPED_TRACE(sentence);
    auto words = words_of(sentence, storage);
    const auto at = static_cast<std::size_t>(std::find(storage.begin(), storage.end(), c.word) -
                                             storage.begin());
    ASSERT_LT(at, words.size());
    auto tags = english::tag_words(words);
    EXPECT_EQ(english::part_of_speech(tags[at]), c.part) << "tag " << tags[at];
  }
}

TEST(EnglishReading, AVerbAndItsParticleAreOnePhraseWhereTheSentenceHoldsIt) {
  struct Case {
    std::string sentence;
    std::string first;  // the first word of the pair
    bool phrase;
  };
  const std::vector<Case> cases = {
      {"we set up the server", "set", true},
      {"they will carry out the plan", "carry", true},
      {"she looked up the word", "looked", true},
      {"please shut off power", "shut", true},
      {"he gave up.", "gave", true},
      {"they left out stalwarts", "left", true},
      {"you should eat ice cream", "ice", true},
      {"the difficulty lay in a hill", "lay", false},
      {"what the dough should feel like", "feel", false},
      {"I appear to have lost it", "lost", false},
      {"the defenders were caught cold", "caught", false},
  };
  std::vector<std::string> storage;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    auto words = words_of(c.sentence, storage);
    const auto at = static_cast<std::size_t>(std::find(storage.begin(), storage.end(), c.first) -
                                             storage.begin());
    ASSERT_LT(at + 1, words.size());
    auto tags = english::tag_words(words);
    EXPECT_EQ(english::pair_makes_phrase(words, tags, at), c.phrase)
        << tags[at] << " " << tags[at + 1];
  }
}

TEST(EnglishReading, TheLexiconGivesEachWordsTagsMostFrequentFirst) {
  EXPECT_EQ(english::lexicon_tags("meeting"), (std::vector<std::string_view>{"NN", "VBG"}));
  EXPECT_EQ(english::lexicon_tags("saw").front(), "VBD");
  // A capital at the start of a sentence finds the word.
  EXPECT_FALSE(english::lexicon_tags("Meeting").empty());
  EXPECT_TRUE(english::lexicon_tags("qzxv").empty());
  // A word the lexicon lacks is read by its ending: an -ing form, a noun after "the" and a
  // verb after "is".
  std::vector<std::string> storage;
  EXPECT_EQ(english::tag_words(words_of("the frobnicating", storage))[1], "NN");
  EXPECT_EQ(english::tag_words(words_of("it is frobnicating", storage))[2], "VBG");
  EXPECT_TRUE(english::tag_words({}).empty());
}

}  // namespace
