/*
 * Checks how a history store is created, reopened or refused, and which image names it accepts.
 * The schema tests prepare a store.db, often through a raw SQLite connection, then call
 * HistoryDatabase::open and initialize_schema, and finally look at the file from outside. Opening
 * and checking are separate steps: a file with a wrong version or wrong contents passes open and
 * fails in initialize_schema. Inner scopes close one connection before the next step examines the
 * file. The filename test needs no database and covers the name rule together with the path
 * builders that depend on it.
 */
#include "history_fixture.hpp"

#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

namespace glimmary::history::store {
namespace {

using namespace glimmary::history::test;

TEST(HistorySchema, FreshDatabaseEndsAtVersionFive) {
  TempDir dir;
  {
    // The scope closes this connection before the raw one inspects the file.
    auto db = open_history(dir.root());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->insert_entry(entry(1, at_second(0))));
  }
  RawDb raw(dir.root() / "store.db");
  EXPECT_EQ(raw.integer("PRAGMA user_version"), 5);
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
                        "'history_entries'"),
            1);
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = "
                        "'idx_history_entries_captured_at'"),
            1);
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM pragma_table_info('history_entries')"), 15);
  struct stat info {};
  ASSERT_EQ(::stat((dir.root() / "store.db").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600);

  // Opening it again keeps the schema and the rows.
  auto again = HistoryDatabase::open(dir.root());
  ASSERT_TRUE(again);
  // A second run on a store already at version 5 must succeed without creating the table again, or
  // the row inserted above would not be there to count.
  ASSERT_TRUE((*again)->initialize_schema());
  auto entries = (*again)->load_entries();
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);
}

// A store of the first schema written by the sqlite3 program, not by this code, with two rows:
// it opens, its rows read back newest first, and new rows go in beside them.
TEST(HistorySchema, AFirstSchemaFileWrittenElsewhereIsReadAndKept) {
  TempDir dir;
  fs::create_directories(dir.root() / "capture");
  fs::create_directories(dir.root() / "thumbnails");
  fs::copy_file(test_support::data_file("history-first-schema.sqlite"), dir.root() / "store.db");
  auto db = open_history(dir.root());
  ASSERT_TRUE(db);
  auto entries = db->load_entries();
  ASSERT_TRUE(entries) << entries.error().display();
  ASSERT_EQ(entries->size(), 2u);
  // Newest first puts id 2 at index 0: its time is second 240030.5 on the at_second scale, against
  // 119700 for id 1.
  const HistoryEntry& shore = (*entries)[0];
  const HistoryEntry& bank = (*entries)[1];
  EXPECT_EQ(shore.id, 2u);
  EXPECT_EQ(shore.answer.term, "shore");
  EXPECT_EQ(shore.captured_at,
            at_second(2 * 86400 + 18 * 3600 + 40 * 60 + 30) + std::chrono::milliseconds(500));
  EXPECT_EQ(shore.monitor_name, "HDMI-1");
  // Absent optional columns must come back as empty optionals, not as empty strings or objects.
  EXPECT_FALSE(shore.source_context.has_value());
  EXPECT_FALSE(shore.ocr_context.has_value());
  EXPECT_EQ(bank.id, 1u);
  EXPECT_EQ(bank.filename, "lookup-1.webp");
  EXPECT_EQ(bank.width, 1920u);
  EXPECT_EQ(bank.cursor_x, 640.5);
  EXPECT_EQ(bank.captured_at, at_second(86400 + 9 * 3600 + 15 * 60));
  ASSERT_TRUE(bank.answer.ai_context.has_value());
  EXPECT_EQ(bank.answer.ai_context->translation, "Ufer");
  EXPECT_EQ(bank.answer.ai_context->explanation, "The side of a river.");
  ASSERT_TRUE(bank.source_context.has_value());
  EXPECT_EQ(bank.source_context->app_name, "Firefox");
  EXPECT_EQ(bank.ocr_context, "Screen OCR: the river bank");
  EXPECT_EQ(bank.source_language, "en");
  EXPECT_EQ(bank.target_language, "de");

  // Ids 1 and 2 are taken by the rows of the copied file, so the new row uses 3.
  ASSERT_TRUE(db->insert_entry(entry(3, at_second(3 * 86400))));
  auto after = db->load_entries();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 3u);
  RawDb raw(dir.root() / "store.db");
  EXPECT_EQ(raw.integer("PRAGMA user_version"), 5);
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
}

TEST(HistorySchema, OtherVersionsAreRefusedAndTheFileKept) {
  // One version below the expected 5, one above it and a negative one, so the check has to be for
  // equality and not for a minimum.
  for (const std::int64_t version : {4, 6, -1}) {
    SCOPED_TRACE(version);
    TempDir dir;
    const auto file = dir.root() / "store.db";
    {
      RawDb raw(file);
      raw.exec(
          "CREATE TABLE history_entries (id INTEGER PRIMARY KEY, note TEXT);"
          "INSERT INTO history_entries VALUES (1, 'kept');"
          "PRAGMA user_version = " +
          std::to_string(version));
    }
    const auto before = read_bytes(file);
    {
      auto db = HistoryDatabase::open(dir.root());
      ASSERT_TRUE(db);
      auto schema = (*db)->initialize_schema();
      ASSERT_FALSE(schema);
      // The expected version comes first and the one found second.
      EXPECT_EQ(schema.error(), HistoryError(HistoryError::UnsupportedSchemaVersion{5, version}));
    }
    // The refusal must come before any write. Even a switch of the journal mode would change the
    // file's bytes, and a leftover WAL file would show up in the folder listing.
    EXPECT_EQ(read_bytes(file), before);
    EXPECT_EQ(folder(dir.root()), std::vector<std::string>{"store.db"});
  }
}

// SQLite reports user_version 0 for a file that never set one, so the version alone cannot tell
// this file from a new store. Creation therefore starts, and it is the existing table that stops
// it.
TEST(HistorySchema, VersionZeroWithAForeignTableIsRefused) {
  TempDir dir;
  const auto file = dir.root() / "store.db";
  {
    RawDb raw(file);
    raw.exec("CREATE TABLE history_entries (x TEXT); INSERT INTO history_entries VALUES ('mine');");
  }
  for (int attempt = 0; attempt < 2; ++attempt) {  // the next open tries again and fails again
    SCOPED_TRACE(attempt);
    auto db = HistoryDatabase::open(dir.root());
    ASSERT_TRUE(db);
    auto schema = (*db)->initialize_schema();
    ASSERT_FALSE(schema);
    EXPECT_EQ(schema.error().kind(), HistoryError::Kind::Sqlite);
    EXPECT_EQ(schema.error().display(), "SQLite error: table history_entries already exists");
  }
  RawDb raw(file);
  // Version 0, the untouched row and the missing index together show that neither attempt left
  // part of its work behind.
  EXPECT_EQ(raw.integer("PRAGMA user_version"), 0);
  EXPECT_EQ(raw.text("SELECT x FROM history_entries"), "mine");
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"), 0);
}

TEST(HistorySchema, AFailedCreationLeavesNoPartialSchema) {
  // The table can be made but the index name is taken: the table must go again.
  TempDir dir;
  const auto file = dir.root() / "store.db";
  {
    RawDb raw(file);
    // An index name is unique in the whole database, not per table, so an index on an unrelated
    // table is enough to block the one the schema needs.
    raw.exec(
        "CREATE TABLE other (x TEXT); CREATE INDEX idx_history_entries_captured_at ON other(x);");
  }
  auto db = HistoryDatabase::open(dir.root());
  ASSERT_TRUE(db);
  auto schema = (*db)->initialize_schema();
  ASSERT_FALSE(schema);
  EXPECT_EQ(schema.error().display(),
            "SQLite error: index idx_history_entries_captured_at already exists");
  RawDb raw(file);
  EXPECT_EQ(raw.integer("PRAGMA user_version"), 0);
  // The error names the index, so the table had been created by then. A count of 0 shows that it
  // was rolled back with the rest.
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'history_entries'"), 0);
}

TEST(HistorySchema, NotADatabaseIsASqliteError) {
  TempDir dir;
  { std::ofstream(dir.root() / "store.db") << "this is not a database file, not at all......"; }
  // SQLite reads the file header only when it first needs the contents, so open still succeeds on
  // plain text and the error appears in the schema step.
  auto db = HistoryDatabase::open(dir.root());
  ASSERT_TRUE(db);
  auto schema = (*db)->initialize_schema();
  ASSERT_FALSE(schema);
  EXPECT_EQ(schema.error().display(), "SQLite error: file is not a database");
}

TEST(HistoryFilename, PortableWebpComponentRule) {
  const std::string_view component = "filename must be one portable path component";
  const std::string_view webp = "history image filename must end with .webp";
  struct Case {
    std::string name;
    std::optional<std::string_view> reason;
  };
  // Some names break both rules, and the expected reason fixes which check wins: "lookup.webp "
  // with its trailing space does not end in .webp either, yet reports the component rule. The name
  // with a NUL is built with its length, 8, because a plain C string would end after the "a".
  // U+3000 and U+00A0 show that surrounding whitespace means more than ASCII spaces, while a space
  // inside a name is fine.
  const std::vector<Case> cases = {
      {"lookup-1.webp", std::nullopt},
      {".webp", std::nullopt},
      {"", webp},
      {"lookup-1.WEBP", webp},
      {"lookup-1.png", webp},
      {"a/b.webp", component},
      {"a\\b.webp", component},
      {"c:.webp", component},
      {std::string("a\0b.webp", 8), component},
      {" lookup.webp", component},
      {"lookup.webp ", component},
      {"lookup.webp\u3000", component},
      {"\u00a0lookup.webp", component},
      {"look up.webp", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto valid = validate_image_filename(c.name);
    if (!c.reason) {
      EXPECT_TRUE(valid);
      EXPECT_EQ(capture_path("/h", c.name), std::filesystem::path("/h/capture") / c.name);
      EXPECT_EQ(thumbnail_path("/h", c.name), std::filesystem::path("/h/thumbnails") / c.name);
      continue;
    }
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().reason(), *c.reason);
    // The path builders apply the same check themselves, so a refused name gives no path at all.
    EXPECT_FALSE(capture_path("/h", c.name));
    EXPECT_FALSE(thumbnail_path("/h", c.name));
  }
  // Normalizing trims the surrounding whitespace that validation refuses. A name that is blank
  // after trimming fails with the reason "filename" instead of the suffix reason.
  EXPECT_EQ(normalized_filename("  lookup-1.webp ").value_or(""), "lookup-1.webp");
  EXPECT_EQ(normalized_filename(" \t ").error().reason(), "filename");
}

}  // namespace
}  // namespace glimmary::history::store
