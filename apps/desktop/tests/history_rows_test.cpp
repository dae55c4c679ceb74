/*
 * Exercises the history store against a real SQLite file and real image folders: inserting,
 * updating, loading, exporting, pruning and clearing entries, and the file helpers beneath them.
 * The rule running through the tests is that a row and its two image files belong together, so a
 * failed insert leaves no files and a pruned row takes its files with it. Rows the store itself
 * would refuse are written with raw SQL to see how loading and pruning cope with them. The last
 * test kills a writing process again and again and checks what the next open finds.
 */
#include "history_fixture.hpp"

#include <gtest/gtest.h>
#include <gm-log/log.hpp>

#include <fmt/format.h>

#include <csignal>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace glimmary::history::store {
namespace {

using namespace glimmary::history::test;

// Gives each test an empty store in its own temporary folder. capture() and thumbnail() only build
// the paths where an entry's images are expected; they don't check that the files exist.
class HistoryRows : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open_history(dir_.root()); }
  fs::path capture(const std::string& name) const { return dir_.root() / "capture" / name; }
  fs::path thumbnail(const std::string& name) const { return dir_.root() / "thumbnails" / name; }
  // Ids in the order the store lists them, newest first. A failed load is reported here and gives
  // an empty list, so the calling test goes on to its own comparison.
  std::vector<std::uint64_t> ids() {
    auto entries = db_->load_entries();
    EXPECT_TRUE(entries) << entries.error().display();
    std::vector<std::uint64_t> out;
    for (const auto& e : entries.value_or(std::vector<HistoryEntry>{})) out.push_back(e.id);
    return out;
  }
  // Opens store.db directly, past the checks of HistoryDatabase, to read columns as stored or to
  // plant rows the store would refuse.
  RawDb raw() const { return RawDb(dir_.root() / "store.db"); }

  // db_ is opened inside dir_, so dir_ is declared first and outlives it.
  TempDir dir_;
  std::unique_ptr<HistoryDatabase> db_;
};

// Text fields are trimmed and inner runs of whitespace collapse to one space, while the times,
// numbers, answer and image bytes come back exactly as given.
TEST_F(HistoryRows, InsertedEntryLoadsBackWithItsFiles) {
  auto e = entry(42, util::rfc3339::UtcTime{at_second(5) + std::chrono::milliseconds(250)});
  e.filename = " lookup-42.webp ";
  e.monitor_name = "  Screen \n capture ";
  e.ocr_context = "  Screen OCR:   bank ";
  e.source_language = " en ";
  // insert_entry gives false for a new row and true for an updated one. Comparing with false
  // therefore also fails on an error, whereas a bare ASSERT_TRUE on the result checks only that
  // there was no error.
  ASSERT_EQ(db_->insert_entry(e), false);

  EXPECT_EQ(raw().text("SELECT captured_at FROM history_entries"), "2026-01-01T00:00:05.250+00:00");
  auto entries = db_->load_entries();
  ASSERT_TRUE(entries) << entries.error().display();
  ASSERT_EQ(entries->size(), 1u);
  const auto& got = entries->front();
  EXPECT_EQ(got.id, 42u);
  EXPECT_EQ(got.filename, "lookup-42.webp");
  EXPECT_EQ(got.capture_path, capture("lookup-42.webp"));
  EXPECT_EQ(got.thumbnail_path, thumbnail("lookup-42.webp"));
  // Three capture bytes plus two thumbnail bytes.
  EXPECT_EQ(got.stored_bytes, 5u);
  EXPECT_EQ(got.width, 1920u);
  EXPECT_EQ(got.height, 1080u);
  EXPECT_EQ(got.cursor_x, 10.5);
  EXPECT_EQ(got.cursor_y, 20.0);
  EXPECT_EQ(got.captured_at, e.captured_at);
  EXPECT_EQ(got.monitor_name, "Screen capture");
  EXPECT_EQ(got.answer, e.answer);
  EXPECT_EQ(got.source_context, e.source_context);
  EXPECT_EQ(got.ocr_context, "Screen OCR: bank");
  EXPECT_EQ(got.source_language, "en");
  EXPECT_EQ(got.target_language, "de");
  EXPECT_EQ(read_bytes(got.capture_path), std::string("\1\2\3"));
  EXPECT_EQ(read_bytes(got.thumbnail_path), std::string("\4\5"));
  for (const auto& path : {got.capture_path, got.thumbnail_path}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits. Only the owner may read or write the images.
    EXPECT_EQ(info.st_mode & 0777, 0600) << path;
  }

  auto exported = db_->load_export_entries();
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->size(), 1u);
  // The export form has no id, file names, paths, sizes or cursor.
  EXPECT_EQ(exported->front(),
            (HistoryExportEntry{got.answer, got.source_context, got.captured_at, got.monitor_name,
                                got.ocr_context, got.source_language, got.target_language}));
}

TEST_F(HistoryRows, NewestFirstWithTheLargerIdAmongEqualTimes) {
  EXPECT_TRUE(db_->load_entries()->empty());
  ASSERT_TRUE(db_->insert_entry(entry(1, at_second(10))));
  ASSERT_TRUE(db_->insert_entry(entry(2, at_second(30))));
  ASSERT_TRUE(db_->insert_entry(entry(3, at_second(20))));
  ASSERT_TRUE(db_->insert_entry(entry(4, at_second(20))));
  // Entry 2 has the latest time; 4 and 3 share second 20, so the larger id goes first; entry 1 is
  // the oldest.
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{2, 4, 3, 1}));
  auto exported = db_->load_export_entries();
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->size(), 4u);
  EXPECT_EQ((*exported)[0].captured_at, at_second(30));
  EXPECT_EQ((*exported)[3].captured_at, at_second(10));
}

TEST_F(HistoryRows, SameIdUpdatesOnlyTheAnswer) {
  ASSERT_TRUE(db_->insert_entry(entry(7, at_second(1))));
  // With the capture file gone, any image write during the update would show up as a new file.
  fs::remove(capture("lookup-7.webp"));

  auto again = entry(7, at_second(99));
  again.answer = answer("Bank");
  again.monitor_name = "Other";
  again.capture_webp = {9, 9, 9, 9};
  again.thumbnail_webp = {9};
  // True: the row existed. Of the changed time, monitor name, images and answer, only the answer
  // may take effect.
  ASSERT_EQ(db_->insert_entry(again), true);

  auto entries = db_->load_entries();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().answer, answer("Bank"));
  EXPECT_EQ(entries->front().monitor_name, "Screen capture");
  EXPECT_EQ(entries->front().captured_at, at_second(1));
  EXPECT_FALSE(fs::exists(capture("lookup-7.webp")));  // no file written
  EXPECT_EQ(read_bytes(thumbnail("lookup-7.webp")), std::string("\4\5"));
}

// An update can't rename an entry, because its images are stored under the old name. The mismatch
// is refused before the answer changes.
TEST_F(HistoryRows, SameIdWithAnotherFileNameChangesNothing) {
  ASSERT_TRUE(db_->insert_entry(entry(7, at_second(1))));
  auto moved = entry(7, at_second(1));
  moved.filename = "lookup-8.webp";
  moved.answer = answer("Bank");
  auto result = db_->insert_entry(moved);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().reason(), "history update filename changed");
  EXPECT_EQ(db_->load_entries()->front().answer, answer("Ufer"));
  EXPECT_EQ(folder(dir_.root() / "capture"), std::vector<std::string>{"lookup-7.webp"});
}

TEST_F(HistoryRows, AFileNameOfAnotherEntryLeavesThatEntrysFilesAlone) {
  ASSERT_TRUE(db_->insert_entry(entry(1, at_second(1))));
  auto intruder = entry(2, at_second(2));
  intruder.filename = "lookup-1.webp";
  intruder.capture_webp = {7, 7};
  intruder.thumbnail_webp = {7, 7};
  auto result = db_->insert_entry(intruder);
  ASSERT_FALSE(result);
  // The id is new, so this is an insert, and the table's UNIQUE rule on file names stops it.
  // Cleaning up after the failed insert must not delete or overwrite the files, since they belong
  // to entry 1.
  EXPECT_EQ(result.error().display(),
            "SQLite error: UNIQUE constraint failed: history_entries.filename");
  EXPECT_EQ(read_bytes(capture("lookup-1.webp")), std::string("\1\2\3"));
  EXPECT_EQ(read_bytes(thumbnail("lookup-1.webp")), std::string("\4\5"));
  EXPECT_EQ(ids(), std::vector<std::uint64_t>{1});
}

TEST_F(HistoryRows, ValidationFailsBeforeAnyFileIsWritten) {
  // Each case starts from a valid entry and breaks one field, so the reason can come only from
  // that field. The lambdas capture nothing, which lets them convert to the plain function
  // pointer.
  struct Case {
    std::string_view reason;
    void (*change)(recording::PreparedHistoryEntry&);
  };
  const std::vector<Case> cases = {
      {"filename", [](auto& e) { e.filename = "  "; }},
      {"filename must be one portable path component", [](auto& e) { e.filename = "../x.webp"; }},
      {"history image filename must end with .webp", [](auto& e) { e.filename = "x.png"; }},
      {"monitor name", [](auto& e) { e.monitor_name = " \t "; }},
      {"source language", [](auto& e) { e.source_language = ""; }},
      {"target language", [](auto& e) { e.target_language = "\u3000"; }},
      {"full screenshot WebP bytes are empty", [](auto& e) { e.capture_webp.clear(); }},
      {"thumbnail WebP bytes are empty", [](auto& e) { e.thumbnail_webp.clear(); }},
      {"history id exceeds SQLite INTEGER range", [](auto& e) { e.id = std::uint64_t{1} << 63; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto e = entry(5, at_second(0));
    c.change(e);
    auto result = db_->insert_entry(e);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().reason(), c.reason);
    EXPECT_TRUE(folder(dir_.root() / "capture").empty());
    EXPECT_TRUE(folder(dir_.root() / "thumbnails").empty());
  }
  auto largest = entry(std::numeric_limits<std::int64_t>::max(), at_second(0));
  ASSERT_EQ(db_->insert_entry(largest), false);
  EXPECT_EQ(ids(), std::vector<std::uint64_t>{9223372036854775807u});
}

// Three failures at three stages of one insert: writing the second file, writing the first file,
// and adding the row. After each one the folders are repaired, so the next step starts from a
// working store.
TEST_F(HistoryRows, AFailedWriteOrInsertLeavesNoFiles) {
  // The thumbnail folder is a file: the thumbnail write fails after the capture was written.
  fs::remove(dir_.root() / "thumbnails");
  std::ofstream(dir_.root() / "thumbnails") << "x";
  auto result = db_->insert_entry(entry(1, at_second(0)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), HistoryError::Kind::Io);
  EXPECT_TRUE(folder(dir_.root() / "capture").empty());
  fs::remove(dir_.root() / "thumbnails");
  fs::create_directory(dir_.root() / "thumbnails");

  // The capture folder is missing: nothing at all is written.
  fs::remove(dir_.root() / "capture");
  result = db_->insert_entry(entry(1, at_second(0)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "IO error: No such file or directory");
  EXPECT_TRUE(folder(dir_.root() / "thumbnails").empty());
  fs::create_directory(dir_.root() / "capture");

  // The row insert fails (SQLite stores NaN as NULL, refused by NOT NULL): both files go again.
  auto nan = entry(1, at_second(0));
  // Passes validation and both file writes, so the failure comes at the last step, when there are
  // two files to take back.
  nan.cursor_x = std::numeric_limits<double>::quiet_NaN();
  result = db_->insert_entry(nan);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), HistoryError::Kind::Sqlite);
  EXPECT_TRUE(folder(dir_.root() / "capture").empty());
  EXPECT_TRUE(folder(dir_.root() / "thumbnails").empty());
  EXPECT_TRUE(ids().empty());
}

// The store keeps 500 entries by default, and a prune runs as part of the insert that exceeds the
// limit.
TEST_F(HistoryRows, The501stInsertPrunesTheOldestWithItsFiles) {
  // Entry 1 and 2 share the oldest time: the smaller id goes first.
  ASSERT_TRUE(db_->insert_entry(entry(2, at_second(0))));
  ASSERT_TRUE(db_->insert_entry(entry(1, at_second(0))));
  // Ids 3 to 500 add 498 entries to the two above, which fills the store exactly; nothing is
  // pruned yet.
  for (std::uint64_t id = 3; id <= 500; ++id)
    ASSERT_TRUE(db_->insert_entry(entry(id, at_second(static_cast<std::int64_t>(id)))));
  EXPECT_EQ(ids().size(), 500u);
  EXPECT_TRUE(fs::exists(capture("lookup-1.webp")));

  ASSERT_EQ(db_->insert_entry(entry(501, at_second(1000))), false);
  const auto kept = ids();
  EXPECT_EQ(kept.size(), 500u);
  EXPECT_EQ(kept.front(), 501u);
  // Entries 1 and 2 tie on time, and listing puts the larger id first, so entry 1 was last in the
  // list and is the one to go.
  EXPECT_EQ(kept.back(), 2u);
  EXPECT_FALSE(fs::exists(capture("lookup-1.webp")));
  EXPECT_FALSE(fs::exists(thumbnail("lookup-1.webp")));
  EXPECT_EQ(folder(dir_.root() / "capture").size(), 500u);
  EXPECT_EQ(folder(dir_.root() / "thumbnails").size(), 500u);
}

TEST(HistoryPrune, AnOlderInsertIsPrunedByItsOwnPrune) {
  TempDir dir;
  auto db = open_history(dir.root(), 2);
  ASSERT_TRUE(db->insert_entry(entry(10, at_second(10))));
  ASSERT_TRUE(db->insert_entry(entry(11, at_second(11))));
  // The new row is older than both others, so it is the one removed with a limit of 2. The insert
  // still succeeds and reports a new row: the result doesn't promise that the entry is kept.
  ASSERT_EQ(db->insert_entry(entry(1, at_second(1))), false);
  auto entries = db->load_entries();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(entries->back().id, 10u);
  EXPECT_EQ(folder(dir.root() / "capture"),
            (std::vector<std::string>{"lookup-10.webp", "lookup-11.webp"}));

  auto none = open_history(dir.root() / "zero", 0);  // a limit of 0 keeps nothing
  ASSERT_EQ(none->insert_entry(entry(1, at_second(1))), false);
  EXPECT_TRUE(none->load_entries()->empty());
  EXPECT_TRUE(folder(dir.root() / "zero" / "capture").empty());
}

TEST_F(HistoryRows, ClearEmptiesTableAndFolders) {
  EXPECT_TRUE(db_->clear_all());  // an empty history
  ASSERT_TRUE(db_->insert_entry(entry(1, at_second(1))));
  ASSERT_TRUE(db_->insert_entry(entry(2, at_second(2))));
  // Clearing must also cope with a missing folder and put it back, since a later insert fails
  // without it.
  fs::remove_all(dir_.root() / "thumbnails");
  ASSERT_TRUE(db_->clear_all());
  EXPECT_TRUE(ids().empty());
  for (const auto* name : {"capture", "thumbnails"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_directory(dir_.root() / name));
    EXPECT_TRUE(folder(dir_.root() / name).empty());
    struct stat info {};
    ASSERT_EQ(::stat((dir_.root() / name).c_str(), &info), 0);
    // The folders are open to their owner only, which the recreated one has to match.
    EXPECT_EQ(info.st_mode & 0777, 0700);
  }
}

// The arguments are pasted in as SQL text, so a caller quotes strings itself and can pass a wrong
// type, NULL or an expression. There is no column list, so the values must follow the table's
// column order. app fills three columns at once: source name, source id and window title.
std::string row_sql(const std::string& id, const std::string& filename, const std::string& width,
                    const std::string& cursor, const std::string& captured_at,
                    const std::string& answer_json, const std::string& app = "NULL, NULL, NULL") {
  return fmt::format(
      "INSERT INTO history_entries VALUES ({}, {}, {}, 10, {}, 2.5, {}, 'm', {}, {}, NULL, "
      "'en', 'de')",
      id, filename, width, cursor, captured_at, answer_json, app);
}

// The outer single quotes are part of the SQL literal. The AI context supplies the content that a
// valid answer needs here, as the dictionary list is empty.
const std::string kGoodAnswer =
    R"('{"term":"a","ai_context":{"alternatives":["x"]},"dictionaries":[]}')";

TEST_F(HistoryRows, RowsThatLoadDespiteOddValues) {
  auto r = raw();
  // Planted values the store must read leniently: an integer in the cursor column, a time with a
  // space and a +02:00 offset, and a source id without a name. 10:00 at +02:00 loads as 08:00 UTC.
  r.exec(row_sql("1", "'lookup-1.webp'", "3", "7", "'2026-03-01 10:00:00+02:00'", kGoodAnswer,
                 "NULL, 'firefox', 'Title'"));
  r.exec(row_sql("2", "'lookup-2.webp'", "3", "7.5", "'2026-03-01T07:00:00Z'",
                 R"('{"term":"a","dictionaries":[{"title":"  Word   Net ","source_language":"en",)"
                 R"("target_language":"de","lookup":{"query":"a","normalized_query":"a","entries":)"
                 R"([{"id":1,"headword":"a","matched_form":{"search_key":"a","tier":"Exact",)"
                 R"("variant_id":1,"kind":0,"priority":0},"article":{"v":[],"s":[]}}],)"
                 R"("ranked_senses":[]}}]}')",
                 "' Fire  fox ', NULL, '  '"));
  auto entries = db_->load_entries();
  ASSERT_TRUE(entries) << entries.error().display();
  ASSERT_EQ(entries->size(), 2u);
  // Times compare as stored text: "T" sorts after the space, so entry 2 comes first.
  const auto& first = (*entries)[1];
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(util::rfc3339::format_utc(first.captured_at), "2026-03-01T08:00:00+00:00");
  EXPECT_EQ(first.cursor_x, 7.0);
  EXPECT_EQ(first.source_context, std::nullopt);  // an id without a name gives no context
  EXPECT_EQ(first.stored_bytes, std::nullopt);    // no image files: still listed
  EXPECT_EQ(first.capture_path, capture("lookup-1.webp"));
  const auto& second = (*entries)[0];
  EXPECT_EQ(second.answer.dictionaries.at(0).title, "Word Net");
  // The name is trimmed and collapsed as on insert; the NULL id and the blank title count as
  // absent.
  EXPECT_EQ(second.source_context, gm_source_context::SourceContext::make("Fire fox"));
}

// One damaged row must not hide the rest of the history: it is passed over with a WARN that
// names its id, and the rows before and after it load.
TEST_F(HistoryRows, OneBadRowIsSkippedWithAWarnAndTheRestLoads) {
  // id is the value the warning must carry, sql plants the bad row, and text is a part of the
  // expected error.
  struct Case {
    std::string name, id, sql, text;
  };
  // An answer just over the size limit: "0" repeated by hex(zeroblob()) inside a translation.
  const std::string oversized = fmt::format(
      R"('{{"term":"bank","ai_context":{{"translation":"' || hex(zeroblob({})) || '"}},)"
      R"("dictionaries":[]}}')",
      kMaxAnswerJsonBytes / 2);
  // Column indexes in the messages count from 0: width is 2 and cursor_x is 4. 4294967296 is 2^32,
  // one more than an unsigned 32-bit width can hold. Byte FF can't occur in valid UTF-8.
  const std::vector<Case> cases = {
      {"negative id", "-1",
       row_sql("-1", "'lookup-9.webp'", "3", "1", "'2026-03-01T07:00:00Z'", kGoodAnswer),
       "negative id -1"},
      {"width too wide", "9",
       row_sql("9", "'lookup-9.webp'", "4294967296", "1", "'2026-03-01T07:00:00Z'", kGoodAnswer),
       "integral value out of range at index 2: 4294967296"},
      {"width as text", "9",
       row_sql("9", "'lookup-9.webp'", "'three'", "1", "'2026-03-01T07:00:00Z'", kGoodAnswer),
       "invalid column type Text at index 2, name: width"},
      {"cursor as text", "9",
       row_sql("9", "'lookup-9.webp'", "3", "'x'", "'2026-03-01T07:00:00Z'", kGoodAnswer),
       "invalid column type Text at index 4, name: cursor_x"},
      {"broken json", "9",
       row_sql("9", "'lookup-9.webp'", "3", "1", "'2026-03-01T07:00:00Z'", "'{'"),
       "EOF while parsing an object"},
      {"blank term", "9",
       row_sql("9", "'lookup-9.webp'", "3", "1", "'2026-03-01T07:00:00Z'",
               R"('{"term":"  ","ai_context":{"alternatives":["x"]},"dictionaries":[]}')"),
       "invalid history entry: lookup term"},
      {"bad file name", "9",
       row_sql("9", "'../lookup-9.webp'", "3", "1", "'2026-03-01T07:00:00Z'", kGoodAnswer),
       "invalid history entry: filename must be one portable path component"},
      {"bad time", "9", row_sql("9", "'lookup-9.webp'", "3", "1", "'yesterday'", kGoodAnswer),
       "captured_at"},
      {"invalid utf-8", "9",
       row_sql("9", "'lookup-9.webp'", "3", "1", "'2026-03-01T07:00:00Z'", kGoodAnswer,
               "CAST(X'FF' AS TEXT), NULL, NULL"),
       "invalid UTF-8"},
      {"answer over the limit", "9",
       row_sql("9", "'lookup-9.webp'", "3", "1", "'2026-03-01T07:00:00Z'", oversized),
       "invalid history entry: history answer exceeds 2 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = raw();
    r.exec("DELETE FROM history_entries");
    // The good rows carry 09:00 and 01:00, so a bad row at 07:00 is read between them and loading
    // has to continue past it. 'yesterday' sorts as text ahead of both.
    r.exec(row_sql("1", "'lookup-1.webp'", "3", "1", "'2026-03-01T09:00:00Z'", kGoodAnswer));
    r.exec(c.sql);
    r.exec(row_sql("2", "'lookup-2.webp'", "3", "1", "'2026-03-01T01:00:00Z'", kGoodAnswer));
    // Begins after the rows are planted, so it holds only what loading logs.
    gm_log::Capture log;
    auto entries = db_->load_entries();
    ASSERT_TRUE(entries) << entries.error().display();
    std::vector<std::uint64_t> loaded;
    for (const auto& e : *entries) loaded.push_back(e.id);
    EXPECT_EQ(loaded, (std::vector<std::uint64_t>{1, 2}));
    const auto warning = log.find("Skipping unreadable history entry",
                                  {{"operation", "history_load"}, {"id", c.id}});
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, gm_log::Level::Warn);
    const auto error = warning->text("error");
    ASSERT_TRUE(error);
    // A substring match, so the error may say more than the case spells out.
    EXPECT_NE(error->find(c.text), std::string::npos) << *error;
    // Exporting must pass over the same row instead of failing.
    auto exported = db_->load_export_entries();
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->size(), 2u);
  }
}

// An answer over the limit is never stored: the insert refuses it before any file is written.
TEST_F(HistoryRows, AnAnswerOverTheLimitIsNotStored) {
  auto e = entry(7, at_second(1));
  // The text alone is as long as the limit; the JSON around it takes the stored form over.
  e.answer = answer(std::string(kMaxAnswerJsonBytes, 'x'));
  auto stored = db_->insert_entry(e);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().display(), "invalid history entry: history answer exceeds 2 MiB");
  EXPECT_TRUE(folder(dir_.root() / "capture").empty());
  EXPECT_TRUE(ids().empty());
  // Just under the limit is stored and loads back.
  e.answer = answer(std::string(kMaxAnswerJsonBytes - 200, 'x'));
  ASSERT_TRUE(db_->insert_entry(e));
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{7}));
}

// A stored row whose file name names no file of ours is pruned like any other: a prune that
// failed on it would make every later save fail.
TEST(HistoryPrune, ARowWithABadFileNameIsPrunedWithoutTouchingFiles) {
  TempDir dir;
  auto db = open_history(dir.root(), 1);
  ASSERT_TRUE(db);
  // The row dates from 2025, so with a limit of 1 the insert below has to prune it rather than the
  // new entry.
  RawDb(dir.root() / "store.db")
      .exec(row_sql("1", "'../outside.webp'", "3", "1", "'2025-01-01T00:00:00Z'", kGoodAnswer));
  // This is where '../outside.webp' would lead from the capture or thumbnail folder, so a prune
  // that followed the stored name would delete it.
  std::ofstream(dir.root() / "outside.webp") << "not ours";
  ASSERT_TRUE(db->insert_entry(entry(2, at_second(1))));
  auto entries = db->load_entries();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().id, 2u);
  // Counted with raw SQL because load_entries skips a row with such a name: loading alone couldn't
  // tell a pruned row from a skipped one.
  EXPECT_EQ(RawDb(dir.root() / "store.db").integer("SELECT COUNT(*) FROM history_entries"), 1);
  EXPECT_EQ(read_bytes(dir.root() / "outside.webp"), "not ours");
}

TEST(HistoryFiles, AtomicWriteReusesOnlyItsOwnTemporaryFile) {
  TempDir dir;
  const auto target = dir.root() / "lookup-1.webp";
  // Temporary files are named after the target plus the process id, which keeps two processes from
  // writing into the same one.
  const auto own = dir.root() / fmt::format("lookup-1.webp.{}.tmp", ::getpid());
  const auto other = dir.root() / "lookup-1.webp.1.tmp";
  // Longer than the new content and given mode 0644 below: without truncation its tail would
  // follow "new", and without a mode change the target would end up readable by others.
  std::ofstream(own) << "a much longer leftover from an earlier failure";
  std::ofstream(other) << "another process";
  ::chmod(own.c_str(), 0644);

  const std::vector<std::uint8_t> bytes = {'n', 'e', 'w'};
  ASSERT_TRUE(write_file_atomically(target, bytes));
  EXPECT_EQ(read_bytes(target), "new");
  EXPECT_FALSE(fs::exists(own));
  EXPECT_EQ(read_bytes(other), "another process");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);

  // Replacing an existing target; a failure (missing folder) leaves no temporary file.
  ASSERT_TRUE(write_file_atomically(target, std::vector<std::uint8_t>{'2'}));
  EXPECT_EQ(read_bytes(target), "2");
  // The parent folder doesn't exist, so the temporary file can't even be created.
  auto failed = write_file_atomically(dir.root() / "missing" / "x.webp", bytes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), HistoryError::Kind::Io);

  // A target that is a folder: the rename fails and the temporary file goes again.
  fs::create_directory(dir.root() / "folder.webp");
  // A file can't be renamed over a folder, and the entry inside keeps a plain remove of the folder
  // from succeeding further down.
  fs::create_directory(dir.root() / "folder.webp" / "inside");
  ASSERT_FALSE(write_file_atomically(dir.root() / "folder.webp", bytes));
  // The list shows that this process's temporary file is gone after the failed rename while the
  // other process's file is still there.
  EXPECT_EQ(folder(dir.root()),
            (std::vector<std::string>{"folder.webp", "lookup-1.webp", "lookup-1.webp.1.tmp"}));

  // Absence counts as success, so removing a file twice does no harm; a path that can't be removed
  // is still an error.
  EXPECT_TRUE(remove_file_if_present(dir.root() / "absent"));
  EXPECT_TRUE(remove_file_if_present(target));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(remove_file_if_present(dir.root() / "folder.webp"));
}

TEST(HistoryFiles, CapturedAtText) {
  using std::chrono::nanoseconds;
  struct Case {
    std::int64_t nanos;
    std::string text;
  };
  // The fraction is written with 0, 3, 6 or 9 digits, the fewest that lose nothing: 1,000 ns needs
  // six digits, 250,000,000 ns only three.
  const std::vector<Case> cases = {
      {0, "2026-01-01T00:00:00+00:00"},
      {250'000'000, "2026-01-01T00:00:00.250+00:00"},
      {1'000, "2026-01-01T00:00:00.000001+00:00"},
      {123'456'789, "2026-01-01T00:00:00.123456789+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_captured_at(util::rfc3339::UtcTime{at_second(0) + nanoseconds(c.nanos)}),
              c.text);
  }
}

// A writer killed at any point leaves a database that opens, and a row only with both files.
TEST(HistoryCrash, KilledDuringInsertsLeavesConsistentRows) {
  TempDir dir;
  { ASSERT_TRUE(open_history(dir.root())); }
  std::uint64_t next_id = 1;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    int pipe_fds[2];
    // Made before the fork so that both processes share it: the child reports stored entries
    // through it and the parent counts them.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit or the kill. _exit runs no destructors, so the child
    // never cleans up the parent's temporary folder or returns into the test runner.
    if (child == 0) {
      ::close(pipe_fds[0]);
      auto db = HistoryDatabase::open(dir.root());
      if (!db || !(*db)->initialize_schema()) ::_exit(2);
      // 64 KiB per capture makes each write longer, so a kill has more chance to land in the
      // middle of one.
      std::vector<std::uint8_t> big(64 * 1024, 0x5a);
      for (std::uint64_t id = next_id;; ++id) {
        auto e = entry(id, at_second(static_cast<std::int64_t>(id)));
        e.capture_webp = big;
        if (!(*db)->insert_entry(e)) ::_exit(3);
        const char tick = 1;
        // Sent only after insert_entry has returned, so each byte the parent reads stands for an
        // insert that finished.
        if (::write(pipe_fds[1], &tick, 1) != 1) ::_exit(4);
      }
    }
    ::close(pipe_fds[1]);
    // Let it store a few entries (more each round), then kill it mid-stream.
    for (int seen = 0; seen < 5 + round * 7; ++seen) {
      char tick = 0;
      // The parent has closed its own write end, so if the child dies early the read returns 0 and
      // the assertion fails instead of waiting forever.
      ASSERT_EQ(::read(pipe_fds[0], &tick, 1), 1);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipe_fds[0]);
    // True only if the signal ended the child; one of the _exit codes above would mean that an
    // insert or the setup had failed.
    ASSERT_TRUE(WIFSIGNALED(status));

    // Opened only after waitpid, when the killed process can no longer write.
    auto db = HistoryDatabase::open(dir.root());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->initialize_schema());
    auto entries = (*db)->load_entries();
    ASSERT_TRUE(entries) << entries.error().display();
    ASSERT_FALSE(entries->empty());
    for (const auto& e : *entries) {
      // The full size shows that no listed row points at a half-written capture.
      EXPECT_EQ(fs::file_size(e.capture_path), 64u * 1024u) << e.filename;
      EXPECT_EQ(read_bytes(e.thumbnail_path), std::string("\4\5")) << e.filename;
    }
    // Times grow with the ids, so the front entry has the highest stored id. The gap keeps the
    // next round clear of an id the killed child may have been working on, whose files could exist
    // without a row.
    next_id = entries->front().id + 100;
  }
}

}  // namespace
}  // namespace glimmary::history::store
