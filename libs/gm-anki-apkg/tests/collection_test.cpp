/*
 * Tests writing a collection by producing a real SQLite file in a temporary folder and reading it
 * back through a separate read-only connection. Each test builds a deck, passes a fixed clock to
 * write_collection, then compares query results as plain strings, with columns joined by a bar.
 * The JSON documents are compared as whole strings too, so key order, spacing and number format
 * are part of what is checked. The failure test also looks at what remains in the file after an
 * error.
 */
#include "gm-anki-apkg/deck.hpp"
#include "gm-anki-apkg/templates.hpp"
#include "temp_dir.hpp"

#include <gm-json/writer.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace gm_anki_apkg {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Every timestamp expected below is this value. It is a whole number of seconds, so nothing is
// lost when the clock is reduced to seconds.
constexpr std::int64_t kNow = 1'767'225'600;
const auto kClock = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));

// A read-only look at a written collection.
class Collection {
 public:
  // Read-only mode makes a missing file an error instead of creating an empty database. The
  // failure is reported with ADD_FAILURE because the ASSERT macros return from the function, which
  // a constructor does not allow.
  explicit Collection(const fs::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      ADD_FAILURE() << sqlite3_errmsg(db_);
  }
  // SQLite accepts a null handle here, and a failed open can still leave a handle that has to be
  // closed.
  ~Collection() { sqlite3_close(db_); }
  // Every row of the query, its columns joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      // A failed prepare leaves the statement null, so there is nothing to finalize on this path.
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i) row += "|";
        // A NULL column has no text and adds nothing, but its separator is already written: 1,
        // NULL, 2 reads "1||2". Length comes from SQLite, so text with an embedded zero byte is
        // kept whole.
        if (const auto* text = sqlite3_column_text(stmt, i))
          row.append(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, i));
      }
      out.push_back(std::move(row));
    }
    // The statement must be finalized before the connection is closed, or sqlite3_close refuses
    // with a busy error.
    sqlite3_finalize(stmt);
    return out;
  }
  std::string one(const std::string& sql) {
    auto all = rows(sql);
    return all.empty() ? "<none>" : all.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

// The other members keep their defaults, so such a note has no tags, no screenshot and blank
// optional fields.
AnkiNote plain_note(std::string key, std::string word) {
  AnkiNote note;
  note.key = std::move(key);
  note.word = std::move(word);
  return note;
}

AnkiMedia picture(std::string name, std::vector<std::uint8_t> data) {
  return AnkiMedia{std::move(name), std::move(data)};
}

// Pins down tables, columns and indexes exactly; adding, dropping or reordering any of them fails
// here.
TEST(WriteCollection, WritesTheLegacySchema) {
  TempDir dir;
  const auto file = dir.root() / "c.anki2";
  AnkiDeck deck{"Glimmary", {plain_note("history-1", "bank")}};
  ASSERT_TRUE(deck.write_collection(file, kClock));
  Collection db(file);

  // Each column reads name:type:notnull:pk, so "id:integer:0:1" is an integer primary key without
  // a NOT NULL clause, and "crt:integer:1:0" a required plain column.
  const std::vector<std::pair<std::string, std::string>> tables = {
      {"col",
       "id:integer:0:1|crt:integer:1:0|mod:integer:1:0|scm:integer:1:0|ver:integer:1:0|"
       "dty:integer:1:0|usn:integer:1:0|ls:integer:1:0|conf:text:1:0|models:text:1:0|"
       "decks:text:1:0|dconf:text:1:0|tags:text:1:0"},
      {"notes",
       "id:integer:0:1|guid:text:1:0|mid:integer:1:0|mod:integer:1:0|usn:integer:1:0|"
       "tags:text:1:0|flds:text:1:0|sfld:integer:1:0|csum:integer:1:0|flags:integer:1:0|"
       "data:text:1:0"},
      {"cards",
       "id:integer:0:1|nid:integer:1:0|did:integer:1:0|ord:integer:1:0|mod:integer:1:0|"
       "usn:integer:1:0|type:integer:1:0|queue:integer:1:0|due:integer:1:0|ivl:integer:1:0|"
       "factor:integer:1:0|reps:integer:1:0|lapses:integer:1:0|left:integer:1:0|"
       "odue:integer:1:0|odid:integer:1:0|flags:integer:1:0|data:text:1:0"},
      {"revlog",
       "id:integer:0:1|cid:integer:1:0|usn:integer:1:0|ease:integer:1:0|ivl:integer:1:0|"
       "lastIvl:integer:1:0|factor:integer:1:0|time:integer:1:0|type:integer:1:0"},
      {"graves", "usn:integer:1:0|oid:integer:1:0|type:integer:1:0"},
  };
  for (const auto& [table, columns] : tables) {
    SCOPED_TRACE(table);
    std::string described;
    // The column name notnull is quoted because NOTNULL is also an SQLite operator.
    for (const auto& row :
         db.rows("SELECT name || ':' || lower(type) || ':' || \"notnull\" || ':' || pk "
                 "FROM pragma_table_info('" +
                 table + "')"))
      described += (described.empty() ? "" : "|") + row;
    EXPECT_EQ(described, columns);
  }
  // Ordering by rowid follows the order of creation. The integer primary keys are aliases of the
  // rowid and need no index of their own, so only the named indexes appear.
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master ORDER BY rowid"),
            (std::vector<std::string>{"col", "notes", "cards", "revlog", "graves", "ix_notes_usn",
                                      "ix_cards_usn", "ix_revlog_usn", "ix_cards_nid",
                                      "ix_cards_sched", "ix_revlog_cid", "ix_notes_csum"}));
  EXPECT_EQ(db.one("SELECT sql FROM sqlite_master WHERE name = 'ix_cards_sched'"),
            "CREATE INDEX ix_cards_sched ON cards (did, queue, due)");
  // The two counts are joined as text, so "00" means that both tables are empty.
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM revlog") + db.one("SELECT COUNT(*) FROM graves"), "00");
}

TEST(WriteCollection, WritesTheCollectionRowAndItsDocuments) {
  TempDir dir;
  const auto file = dir.root() / "c.anki2";
  // The quotes in the name must come back escaped inside the JSON, while the ü stays as plain
  // UTF-8.
  AnkiDeck deck{"My \"Deck\" ü", {plain_note("history-1", "bank")}};
  ASSERT_TRUE(deck.write_collection(file, kClock));
  Collection db(file);

  // Argument {0} is used three times because crt, mod and scm all carry the clock value. The
  // doubled braces are fmt's escape for one brace, so conf and tags are each "{}".
  EXPECT_EQ(db.one("SELECT id, crt, mod, scm, ver, dty, usn, ls, conf, tags FROM col"),
            fmt::format("1|{0}|{0}|{0}|11|0|0|0|{{}}|{{}}", kNow));
  // The deck id appears twice, as the object's text key and as the number inside it, and the two
  // must agree.
  EXPECT_EQ(db.one("SELECT decks FROM col"),
            fmt::format("{{\"1700000002\":{{\"id\":1700000002,\"name\":\"My \\\"Deck\\\" ü\","
                        "\"mod\":{},\"usn\":0,\"desc\":\"\",\"dyn\":0,\"conf\":1,\"extendNew\":0,"
                        "\"extendRev\":0,\"collapsed\":false,\"browserCollapsed\":false,"
                        "\"newToday\":[0,0],\"revToday\":[0,0],\"lrnToday\":[0,0],"
                        "\"timeToday\":[0,0]}}}}",
                        kNow));
  // Text comparison separates 1.0 from 1, so the fractional delays and factors must keep their
  // decimal point while the counts must not gain one.
  EXPECT_EQ(db.one("SELECT dconf FROM col"),
            fmt::format("{{\"1\":{{\"id\":1,\"mod\":{},\"name\":\"Default\",\"usn\":0,"
                        "\"maxTaken\":60,\"autoplay\":true,\"timer\":0,\"replayq\":true,"
                        "\"new\":{{\"bury\":false,\"delays\":[1.0,10.0],\"initialFactor\":2500,"
                        "\"ints\":[1,4,0],\"order\":1,\"perDay\":20}},"
                        "\"rev\":{{\"bury\":false,\"ease4\":1.3,\"ivlFct\":1.0,\"maxIvl\":36500,"
                        "\"perDay\":200}},\"lapse\":{{\"delays\":[10.0],\"leechAction\":1,"
                        "\"leechFails\":8,\"minInt\":1,\"mult\":0.0}}}}}}",
                        kNow));

  // Built from kFieldNames, so each field's ord follows from its position there; the comma goes
  // before each entry except the first.
  std::string fields;
  int ordinal = 0;
  for (auto name : kFieldNames) {
    fields += fmt::format(
        "{}{{\"name\":\"{}\",\"ord\":{},\"sticky\":false,\"rtl\":false,\"font\":\"Arial\","
        "\"size\":20}}",
        ordinal ? "," : "", name, ordinal);
    ++ordinal;
  }
  // The sort field and the template's requirement both name index 1, the word, since index 0 holds
  // the key. The did value is the deck id checked above, which ties the note type to the deck.
  // Templates and style go through gm_json::quote so that their line feeds and quotes are escaped
  // for JSON.
  const std::string expected_models = fmt::format(
      "{{\"1700000001\":{{\"id\":1700000001,\"name\":\"Glimmary Vocabulary\",\"type\":0,"
      "\"mod\":{},\"usn\":0,\"sortf\":1,\"did\":1700000002,\"tmpls\":[{{\"name\":\"Forward\","
      "\"ord\":0,\"qfmt\":{},\"afmt\":{}}}],\"flds\":[{}],\"css\":{},\"latexPre\":\"\","
      "\"latexPost\":\"\",\"req\":[[0,\"all\",[1]]]}}}}",
      kNow, gm_json::quote(front_template()), gm_json::quote(back_template()), fields,
      gm_json::quote(card_style()));
  EXPECT_EQ(db.one("SELECT models FROM col"), expected_models);
}

// The first note fills every text field, the second adds only a screenshot and the third has just
// key and word, so both filled and empty columns are covered.
TEST(WriteCollection, WritesANoteAndACardPerNote) {
  TempDir dir;
  const auto file = dir.root() / "c.anki2";
  AnkiNote full;
  full.key = "history-1";
  full.word = "a<b";
  full.translation = "Ufer & Bank";
  full.alternatives = {"a", "b<c"};
  full.explanation = "say \"hi\"";
  full.dictionary = "bank\nshore";
  full.source = "Firefox: Docs";
  full.language_pair = "English to German";
  full.captured_at = "Mar 5, 2026";
  // Two of these give the same slug. The expected column " glimmary my-tag glimmary " shows that
  // tags are slugged, kept in order, not merged, and wrapped in spaces on both sides; a note
  // without tags gets an empty column instead.
  full.tags = {"Glimmary", "My Tag", "glimmary"};
  AnkiNote second = plain_note("history-2", "run");
  second.screenshot = picture("lookup-2.WEBP", {9, 8, 7});
  AnkiNote third = plain_note("history-3", "walk");
  AnkiDeck deck{"Glimmary", {full, second, third}};
  auto media = deck.write_collection(file, kClock);
  ASSERT_TRUE(media) << media.error().fmt();
  // Only the second note has a screenshot, so a single media entry comes back, numbered "0"
  // although its note is at index 1.
  ASSERT_EQ(media->size(), 1u);
  EXPECT_EQ((*media)[0],
            (AnkiMediaEntry{"0", "glimmary-history-2.webp", std::vector<std::uint8_t>{9, 8, 7}}));

  Collection db(file);
  // The unit separator, which stands between the fields of a note in the flds column.
  const std::string us = "\x1f";
  // Ids are derived from hashes and say nothing about deck order, so the rows are sorted by the
  // card's due value, which counts the notes from 0. The sort field holds the raw "a<b", unlike
  // the escaped form in flds.
  EXPECT_EQ(db.rows("SELECT notes.id, guid, mid, notes.mod, notes.usn, tags, sfld, csum, "
                    "notes.flags, notes.data FROM notes JOIN cards ON cards.nid = notes.id "
                    "ORDER BY due"),
            (std::vector<std::string>{
                fmt::format("{}|{}|1700000001|{}|0| glimmary my-tag glimmary |a<b|{}|0|",
                            note_id("history-1"), note_guid("history-1"), kNow,
                            note_checksum("history-1")),
                fmt::format("{}|{}|1700000001|{}|0||run|{}|0|", note_id("history-2"),
                            note_guid("history-2"), kNow, note_checksum("history-2")),
                fmt::format("{}|{}|1700000001|{}|0||walk|{}|0|", note_id("history-3"),
                            note_guid("history-3"), kNow, note_checksum("history-3"))}));
  // The column is declared integer, but SQLite keeps text that does not look like a number as
  // text.
  EXPECT_EQ(db.one("SELECT typeof(sfld) FROM notes LIMIT 1"), "text");
  auto fields = db.rows("SELECT flds FROM notes JOIN cards ON cards.nid = notes.id ORDER BY due");
  ASSERT_EQ(fields.size(), 3u);
  // Alternatives are escaped one by one and then joined with a line break tag; escaping after
  // joining would have turned the tag into visible text. The line feed in the dictionary text
  // passes through unchanged. The last separator is followed by the empty screenshot field.
  EXPECT_EQ(fields[0], "history-1" + us + "a&lt;b" + us + "Ufer &amp; Bank" + us + "a<br>b&lt;c" +
                           us + "say &quot;hi&quot;" + us + "bank\nshore" + us + "Firefox: Docs" +
                           us + "English to German" + us + "Mar 5, 2026" + us);
  // Ten fields need nine separators even when most are empty: one after the key, then eight after
  // the word around seven blank fields. The image name must equal the media entry's file name, or
  // the card would point at a file the package does not hold.
  EXPECT_EQ(fields[1], "history-2" + us + "run" + us + us + us + us + us + us + us + us +
                           "<img src=\"glimmary-history-2.webp\">");
  EXPECT_TRUE(fields[2].ends_with(us));

  // Due runs 0, 1, 2 in deck order. Each nid repeats the id of its note, and the card id comes
  // from its own hash.
  EXPECT_EQ(
      db.rows("SELECT id, nid, did, ord, mod, usn, type, queue, due, ivl, factor, reps, "
              "lapses, left, odue, odid, flags, data FROM cards ORDER BY due"),
      (std::vector<std::string>{fmt::format("{}|{}|1700000002|0|{}|0|0|0|0|0|0|0|0|0|0|0|0|",
                                            card_id("history-1"), note_id("history-1"), kNow),
                                fmt::format("{}|{}|1700000002|0|{}|0|0|0|1|0|0|0|0|0|0|0|0|",
                                            card_id("history-2"), note_id("history-2"), kNow),
                                fmt::format("{}|{}|1700000002|0|{}|0|0|0|2|0|0|0|0|0|0|0|0|",
                                            card_id("history-3"), note_id("history-3"), kNow)}));
}

// The three keys differ as raw text, so their note ids differ and all rows can be inserted, yet
// they share the slug "same-key". The middle note has no picture and uses up no number, so the
// third note's picture is "1", not "2".
TEST(WriteCollection, NumbersMediaOnlyForNotesWithScreenshots) {
  TempDir dir;
  AnkiNote a = plain_note("Same Key", "a");
  a.screenshot = picture("one.png", {1});
  AnkiNote b = plain_note("same-key", "b");
  AnkiNote c = plain_note("same key", "c");
  c.screenshot = picture("two.PNG", {2, 2});
  AnkiDeck deck{"Glimmary", {a, b, c}};
  auto media = deck.write_collection(dir.root() / "c.anki2", kClock);
  ASSERT_TRUE(media);
  // The same slug and extension give the same stored name; each keeps its own number.
  EXPECT_EQ(*media, (std::vector<AnkiMediaEntry>{{"0", "glimmary-same-key.png", {1}},
                                                 {"1", "glimmary-same-key.png", {2, 2}}}));
}

// A path is bytes: a folder named in Latin-1 ("café" with the one byte E9) is written to as any.
TEST(WriteCollection, APathThatIsNotUtf8IsWrittenAsGiven) {
  TempDir dir;
  AnkiDeck deck{"Glimmary", {plain_note("history-1", "bank")}};
  const fs::path folder(dir.root().string() + "/caf\xe9");
  fs::create_directories(folder);
  ASSERT_TRUE(deck.write_collection(folder / "c.anki2", kClock));
  // The file name passes through the reader as raw bytes as well, so finding the note shows that
  // it was written under this very name.
  EXPECT_EQ(Collection(folder / "c.anki2").one("SELECT COUNT(*) FROM notes"), "1");
}

TEST(WriteCollection, FailsWithSqlite) {
  TempDir dir;
  AnkiDeck deck{"Glimmary", {plain_note("history-1", "bank")}};

  // A collection already at the path: the schema batch fails before any row is written.
  const auto existing = dir.root() / "existing.anki2";
  ASSERT_TRUE(deck.write_collection(existing, kClock));
  // The second call meets the tables of the first. The cause must carry SQLite's own text, and the
  // note count afterwards shows that the earlier data is untouched.
  auto again = deck.write_collection(existing, kClock);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ApkgError::Kind::Sqlite);
  EXPECT_NE(again.error().cause().find("already exists"), std::string::npos);
  EXPECT_EQ(Collection(existing).one("SELECT COUNT(*) FROM notes"), "1");

  // Two keys whose hashes agree modulo 10^8 share a note id, the table's primary key.
  std::unordered_map<std::int64_t, std::string> seen;
  std::pair<std::string, std::string> clash;
  // Searches for a clash instead of relying on a fixed pair, so it still works if the hash
  // changes. With 10^8 possible remainders, a repeat is expected after roughly twelve thousand
  // keys. The loop ends once clash is filled, as no generated key is empty.
  for (int i = 0; clash.first.empty(); ++i) {
    std::string key = "history-" + std::to_string(i);
    // The checksum is the bare remainder, the same number that note_id adds to its base. When it
    // is already present, emplace keeps the earlier key, so the iterator gives the other half of
    // the pair.
    auto [it, fresh] = seen.emplace(note_checksum(key), key);
    if (!fresh) clash = {it->second, key};
  }
  AnkiDeck clashing{"Glimmary", {plain_note(clash.first, "a"), plain_note(clash.second, "b")}};
  const auto file = dir.root() / "clash.anki2";
  auto failed = clashing.write_collection(file, kClock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ApkgError::Kind::Sqlite);
  // No transaction: the rows before the failure stay.
  EXPECT_EQ(Collection(file).one("SELECT COUNT(*) FROM notes"), "1");

  // One path has a parent folder that does not exist. The other holds a zero byte, and its length
  // of 3 is given explicitly because the literal would otherwise end at "a".
  for (const fs::path& bad :
       {dir.root() / "missing" / "c.anki2", fs::path(std::string("a\0b", 3))}) {
    SCOPED_TRACE(bad.string());
    auto opened = deck.write_collection(bad, kClock);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ApkgError::Kind::Sqlite);
  }
  // Passing the second path on as a C string would cut it at the zero byte and create a file "a"
  // in the working directory.
  EXPECT_FALSE(fs::exists("a"));
}

}  // namespace
}  // namespace gm_anki_apkg
