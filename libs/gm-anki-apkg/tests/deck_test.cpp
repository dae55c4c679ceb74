/*
 * Pins the building blocks of the Anki export to literal values: ids and checksums derived from a
 * note key, slugs, HTML escaping, media names, clock reads, error texts and the card templates.
 * The table-driven tests walk pairs of input and expected result and name the failing row through
 * SCOPED_TRACE. The tests share no state, so their order does not matter.
 */
#include "gm-anki-apkg/deck.hpp"
#include "gm-anki-apkg/templates.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace gm_anki_apkg {
namespace {

// The four values of a key hang together: the checksum is the hash modulo 10^8, the note id adds
// 1700000000000 to it, and the guid puts "gm" before it. For the empty key the hash ends in
// 46656037, which gives note 1700046656037 and guid "gm46656037". The card id has its own base,
// 1800000000000, and its own remainder because it hashes a different key.
TEST(Identifiers, DeriveFromTheKeyHash) {
  struct Case {
    std::string key;
    std::int64_t note, card, checksum;
    std::string guid;
  };
  const std::vector<Case> cases = {
      {"history-1", 1700046030981, 1800009815079, 46030981, "gm46030981"},
      // The empty key hashes to the offset basis; its card key is ":0".
      {"", 1700046656037, 1800036255943, 46656037, "gm46656037"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(note_id(c.key), c.note);
    EXPECT_EQ(card_id(c.key), c.card);
    EXPECT_EQ(note_checksum(c.key), c.checksum);
    EXPECT_EQ(note_guid(c.key), c.guid);
  }
  EXPECT_EQ(fnv1a(""), 0xCBF29CE484222325ULL);
}

TEST(Identifiers, GuidHasNoLeadingZeros) {
  // Find a key whose remainder has fewer than eight digits.
  for (int i = 0;; ++i) {
    const std::string key = "k" + std::to_string(i);
    const std::int64_t checksum = note_checksum(key);
    if (checksum >= 10000000) continue;
    EXPECT_EQ(note_guid(key), "gm" + std::to_string(checksum));
    // Two letters and at most seven digits make nine characters; zero padding would give ten.
    EXPECT_LT(note_guid(key).size(), 10u);
    break;
  }
}

// A character outside the kept set becomes one dash, however many bytes it has, so "a日b" gives
// "a-b". Outer dashes are then trimmed but inner runs stay ("--a--b--" gives "a--b"), and a text
// with nothing left becomes "item".
TEST(TagSlug, MapsCharactersAndTrimsDashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Hello World", "hello-world"},
      {"--a--b--", "a--b"},
      {"Über_Tag", "ber_tag"},
      {"!!!", "item"},
      {"", "item"},
      {"日本", "item"},
      {"a日b", "a-b"},
      {"Tag 2", "tag-2"},
      {"glimmary", "glimmary"},
      {"a\xff"
       "b",
       "a-b"},  // a stray byte counts as one character
  };
  for (const auto& [text, slug] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(AnkiDeck::tag_slug(text), slug);
  }
}

// Escaping is not idempotent: "&amp;" becomes "&amp;amp;", so a text must pass through it once.
// The ampersands it inserts itself must not be escaped again, and the apostrophe stays as it is.
TEST(EscapeHtml, EscapesEachSpecialCharacterOnce) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a<b & c > d's", "a&lt;b &amp; c &gt; d's"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"&amp;", "&amp;amp;"},
      {"plain", "plain"},
  };
  for (const auto& [text, escaped] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(AnkiDeck::escape_html(text), escaped);
  }
}

// A dot in a folder name or at the start of a file name opens no extension, so "dir.d/shot" and
// ".hidden" fall back to "bin". A trailing dot leaves an empty extension, which gives "item" as an
// empty slug does.
TEST(MediaNaming, TakesTheLastComponentsExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"shot.webp", "webp"},     {"a.tar.gz", "gz"}, {"photo.", "item"},   {"shot", "bin"},
      {".hidden", "bin"},        {"..", "bin"},      {"PNG.PNG", "png"},   {"dir.d/shot", "bin"},
      {"/x/y/cap.WebP", "webp"}, {"a.\xff", "bin"},  {"a.j p g", "j-p-g"},
  };
  for (const auto& [file, extension] : cases) {
    SCOPED_TRACE(file);
    EXPECT_EQ(media_extension(file), extension);
  }
  // Just the extension of the original name survives; the stem comes from the note key.
  EXPECT_EQ(media_file_name("history-7", "lookup-7.webp"), "glimmary-history-7.webp");
  EXPECT_EQ(media_file_name("", "x.png"), "glimmary-item.png");
}

TEST(Clock, ReadsWholeSecondsSinceTheEpoch) {
  using namespace std::chrono;
  // The 999 milliseconds are dropped, not rounded up to the next second.
  EXPECT_EQ(clock_seconds(system_clock::time_point(milliseconds(1'767'225'600'999))),
            1'767'225'600);
  auto before = clock_seconds(system_clock::time_point(-seconds(1)));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind(), ApkgError::Kind::SystemClock);
}

TEST(ApkgErrorText, IsTheMessageAlone) {
  using K = ApkgError::Kind;
  const std::vector<std::pair<K, std::string>> cases = {
      {K::EmptyDeck, "deck must contain at least one note"},
      {K::TooManyNotes, "deck contains too many notes"},
      {K::TimestampOutOfRange, "system timestamp does not fit in Anki schema"},
      {K::SystemClock, "failed to read system clock"},
      {K::Io, "failed to write APKG file"},
      {K::Sqlite, "failed to write APKG sqlite collection"},
      {K::Zip, "failed to write APKG zip archive"},
      {K::Json, "failed to encode APKG metadata"},
  };
  for (const auto& [kind, text] : cases) {
    SCOPED_TRACE(text);
    // The cause passed in must not show up in the text.
    EXPECT_EQ(ApkgError(kind, "some cause").fmt(), text);
  }
}

TEST(Templates, AreTrimmedAndShowTheDocumentedFields) {
  struct Case {
    std::string_view text;
    std::size_t bytes, lines;
  };
  // Counts newlines plus one, which is right because the templates end without a newline.
  auto lines = [](std::string_view t) { return std::count(t.begin(), t.end(), '\n') + 1; };
  // Exact sizes catch accidental edits, so a deliberate template change must update these numbers
  // too.
  for (const auto& c : {Case{front_template(), 232, 7}, Case{back_template(), 1094, 39},
                        Case{card_style(), 2011, 129}}) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(c.text.size(), c.bytes);
    EXPECT_EQ(static_cast<std::size_t>(lines(c.text)), c.lines);
    EXPECT_NE(c.text.front(), '\n');
    EXPECT_NE(c.text.back(), '\n');
    EXPECT_EQ(c.text.find('\t'), std::string_view::npos);
  }
  EXPECT_TRUE(front_template().starts_with("<div class=\"gm-card gm-card--front\">"));
  EXPECT_TRUE(front_template().ends_with("</div>"));
  // The front must not give away the answer, and the back does not embed the front.
  EXPECT_EQ(front_template().find("{{Translation}}"), std::string_view::npos);
  EXPECT_EQ(back_template().find("FrontSide"), std::string_view::npos);
  for (auto field :
       {"Alternatives", "Explanation", "Dictionary", "Screenshot", "Source", "CapturedAt"}) {
    SCOPED_TRACE(field);
    // Every optional block of the back is guarded by its field.
    EXPECT_NE(back_template().find(std::string("{{#") + field + "}}"), std::string_view::npos);
    EXPECT_NE(back_template().find(std::string("{{/") + field + "}}"), std::string_view::npos);
  }
  EXPECT_EQ(back_template().find("GlimmaryId"), std::string_view::npos);
  EXPECT_NE(card_style().find(".gm-section:first-child {\n  margin-top: 0;\n}"),
            std::string_view::npos);
  EXPECT_TRUE(card_style().ends_with("  .gm-answer {\n    font-size: 28px;\n  }\n}"));
}

}  // namespace
}  // namespace gm_anki_apkg
