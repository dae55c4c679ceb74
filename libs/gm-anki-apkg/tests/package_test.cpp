/*
 * Writes real packages into a private temporary folder and reads them back with libzip and SQLite,
 * checking entry names and order, contents, timestamps, permissions and what is left on disk. Each
 * test builds a small deck with note(), exports it, then inspects the result through
 * read_archive() and names(). Because each test owns its TempDir, the directory listings are
 * compared exactly, so an extra file created in a test has to appear in its expected list.
 */
#include "gm-anki-apkg/deck.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zip.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace gm_anki_apkg {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string; no failure is reported here.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One archive member with its unpacked bytes, copied out so that it outlives the libzip handle.
struct Entry {
  std::string name;
  std::string data;
  std::uint16_t method = 0;
  std::time_t mtime = 0;
};

// Every entry of the archive, in archive order, read back through libzip.
std::vector<Entry> read_archive(const fs::path& path) {
  std::vector<Entry> out;
  int code = 0;
  // ZIP_CHECKCONS adds libzip's stricter consistency checks, so a package with contradictory
  // headers fails to open here.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!archive) {
    // ASSERT macros cannot be used in a function that returns a value. The failure is recorded and
    // the empty list then also fails the caller's comparison of names.
    ADD_FAILURE() << "zip_open failed: " << code;
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    // The data string gets its full size up front because zip_fread writes straight into its
    // buffer.
    Entry entry{stat.name, std::string(stat.size, '\0'), stat.comp_method, stat.mtime};
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (zip_fread(file, entry.data.data(), stat.size) != static_cast<zip_int64_t>(stat.size))
      ADD_FAILURE() << "short read of " << stat.name;
    zip_fclose(file);
    out.push_back(std::move(entry));
  }
  const char* comment = zip_get_archive_comment(archive, nullptr, 0);
  EXPECT_TRUE(comment == nullptr || *comment == '\0');
  // Closes the handle without writing anything back to the package under test.
  zip_discard(archive);
  return out;
}

std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// The key also feeds the word, so notes with different keys differ in content. Without a
// screenshot argument the note contributes no media entry.
AnkiNote note(std::string key, std::optional<AnkiMedia> screenshot = std::nullopt) {
  AnkiNote n;
  n.key = key;
  n.word = "word " + key;
  n.tags = {"glimmary"};
  n.screenshot = std::move(screenshot);
  return n;
}

// The stored DOS date and time of the first local header, read as a UTC instant.
std::time_t first_entry_dos_time_utc(const fs::path& path) {
  const std::string bytes = read_file(path);
  // The date field ends at byte 14, hence the minimum size. A short file or a wrong signature
  // gives 0, which fails the caller's lower bound.
  if (bytes.size() < 14 || bytes.compare(0, 4, "PK\x03\x04") != 0) return 0;
  // Zip header fields are little-endian. The bytes go through unsigned char so that values above
  // 127 are not sign-extended.
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8);
  };
  // In a local header the time sits at offset 10 and the date at 12. A time of 27439 unpacks to
  // hour 13 (27439 >> 11), minute 25 and 15 two-second units, so 13:25:30.
  const unsigned time = u16(10), date = u16(12);
  std::tm tm{};
  // DOS years count from 1980 and tm_year from 1900, so a stored 40 becomes 120. DOS months start
  // at 1 and tm_mon at 0.
  tm.tm_year = static_cast<int>((date >> 9) + 80);
  tm.tm_mon = static_cast<int>(((date >> 5) & 15) - 1);
  tm.tm_mday = static_cast<int>(date & 31);
  tm.tm_hour = static_cast<int>(time >> 11);
  tm.tm_min = static_cast<int>((time >> 5) & 63);
  tm.tm_sec = static_cast<int>((time & 31) * 2);
  // timegm reads the fields as UTC; mktime would apply the local zone and shift the result.
  return timegm(&tm);
}

TEST(WriteApkg, PacksTheCollectionTheMediaMapAndTheMedia) {
  TempDir dir;
  const auto destination = dir.root() / "export.apkg";
  // The first note has no screenshot on purpose: media numbers count screenshots, not notes, so
  // history-2 gets "0" and history-1 gets "1".
  AnkiDeck deck{"Glimmary",
                {note("history-3"), note("history-2", AnkiMedia{"lookup-2.webp", {1, 2, 3}}),
                 note("history-1", AnkiMedia{"lookup-1.png", {0, 255}})}};
  // The two clock reads bracket the export, so the stamped time can be checked without a fake
  // clock.
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(deck.write_apkg(destination));
  const std::time_t after = std::time(nullptr);
  EXPECT_EQ(std::filesystem::status(destination).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto entries = read_archive(destination);
  ASSERT_EQ(names(entries), (std::vector<std::string>{"collection.anki2", "media", "0", "1"}));
  EXPECT_EQ(entries[1].data, R"({"0":"glimmary-history-2.webp","1":"glimmary-history-1.png"})");
  // The explicit lengths matter: the next expected string starts with a zero byte and would
  // otherwise be empty.
  EXPECT_EQ(entries[2].data, std::string("\x01\x02\x03", 3));
  EXPECT_EQ(entries[3].data, std::string("\x00\xff", 2));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE);
    EXPECT_EQ(e.mtime, entries[0].mtime);  // one modification time for all
  }
  // The entries' time is UTC in the zip fields (two-second resolution).
  const std::time_t stamped = first_entry_dos_time_utc(destination);
  // Two-second units round an odd second down, so the stamp may lie slightly before the first
  // clock read.
  EXPECT_GE(stamped, before - 2);
  EXPECT_LE(stamped, after);

  // The packed collection is the database itself.
  const auto unpacked = dir.root() / "unpacked.anki2";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before SQLite opens it.
  std::ofstream(unpacked, std::ios::binary) << entries[0].data;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(unpacked.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  // The join counts cards that point at an existing note, so three notes with one card each give
  // 3; an orphaned card would not count.
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM notes JOIN cards ON cards.nid = notes.id", -1, &stmt,
                     nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 3);
  // The statement has to be finalized first, or sqlite3_close refuses to close the connection.
  sqlite3_finalize(stmt);
  sqlite3_close(db);

  // Only the package is left beside it.
  EXPECT_FALSE(fs::exists(dir.root() / "export.collection.anki2.tmp"));
  std::vector<std::string> files;
  for (const auto& item : fs::directory_iterator(dir.root()))
    files.push_back(item.path().filename());
  // Directory iteration has no defined order, so the names are sorted before comparing.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"export.apkg", "unpacked.anki2"}));
}

TEST(WriteApkg, WithoutScreenshotsHasTwoEntriesAndReplacesAnEarlierFile) {
  TempDir dir;
  const auto destination = dir.root() / "deck";
  // The old content is not a zip archive, so read_archive() succeeds only if it was replaced
  // completely.
  std::ofstream(destination) << "an older file";
  AnkiDeck deck{"Glimmary", {note("history-1")}};
  ASSERT_TRUE(deck.write_apkg(destination));
  auto entries = read_archive(destination);
  ASSERT_EQ(names(entries), (std::vector<std::string>{"collection.anki2", "media"}));
  EXPECT_EQ(entries[1].data, "{}");
  EXPECT_FALSE(fs::exists(dir.root() / "deck.collection.anki2.tmp"));
}

TEST(WriteApkg, FailuresLeaveNoTemporaryFileAndNoHalfPackage) {
  TempDir dir;
  AnkiDeck deck{"Glimmary", {note("history-1")}};

  // An empty deck is refused before anything is touched.
  auto empty = AnkiDeck{"Glimmary", {}}.write_apkg(dir.root() / "empty.apkg");
  // Stops the test if the export succeeded, since error() is read next.
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ApkgError::Kind::EmptyDeck);
  EXPECT_TRUE(fs::is_empty(dir.root()));

  // A missing folder fails before anything is written, and no package is made.
  auto missing = deck.write_apkg(dir.root() / "missing" / "x.apkg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ApkgError::Kind::Io);
  EXPECT_TRUE(fs::is_empty(dir.root()));

  const auto destination = dir.root() / "export.apkg";
  ASSERT_TRUE(deck.write_apkg(destination));

  // A destination that cannot be replaced (a folder) fails at the rename; the earlier package
  // stays whole and the working folder is gone.
  const auto blocked = dir.root() / "blocked.apkg";
  // A file cannot be renamed over a directory, which forces the failure at the last step, after
  // the package has been built.
  fs::create_directory(blocked);
  auto packed = deck.write_apkg(blocked);
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().kind(), ApkgError::Kind::Io) << packed.error().cause();
  EXPECT_EQ(names(read_archive(destination)),
            (std::vector<std::string>{"collection.anki2", "media"}));
  std::vector<std::string> files;
  for (const auto& item : fs::directory_iterator(dir.root()))
    files.push_back(item.path().filename());
  std::sort(files.begin(), files.end());
  // The blocking folder itself survives, and no working folder is listed beside it.
  EXPECT_EQ(files, (std::vector<std::string>{"blocked.apkg", "export.apkg"}));
}

TEST(WriteApkg, FilesAndLinksWithTheOldTemporaryNamesAreLeftAlone) {
  TempDir dir;
  AnkiDeck deck{"Glimmary", {note("history-1")}};
  const fs::path outside = dir.root() / "outside.anki2";
  ASSERT_TRUE(deck.write_collection(outside));
  const auto size = fs::file_size(outside);
  // A collection of the user's and a link to another one, under the names the export once used.
  ASSERT_TRUE(deck.write_collection(dir.root() / "export.collection.anki2.tmp"));
  // Writing through this link would change outside.anki2, which the size comparison below would
  // reveal.
  fs::create_symlink(outside, dir.root() / "deck.collection.anki2.tmp");
  // "export.apkg" meets the regular file with its old temporary name, "deck" meets the link.
  for (const char* name : {"export.apkg", "deck"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(deck.write_apkg(dir.root() / name));
    EXPECT_EQ(names(read_archive(dir.root() / name)),
              (std::vector<std::string>{"collection.anki2", "media"}));
    EXPECT_EQ(fs::status(dir.root() / name).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // is_symlink looks at the link itself, so replacing it with a regular file would fail here.
  EXPECT_TRUE(fs::is_symlink(dir.root() / "deck.collection.anki2.tmp"));
  EXPECT_EQ(fs::file_size(outside), size);
  EXPECT_TRUE(fs::is_regular_file(dir.root() / "export.collection.anki2.tmp"));
  std::vector<std::string> left;
  for (const auto& item : fs::directory_iterator(dir.root()))
    left.push_back(item.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"deck", "deck.collection.anki2.tmp", "export.apkg",
                                            "export.collection.anki2.tmp", "outside.anki2"}));
}

TEST(WritePackage, MissingCollectionFileIsAnIoError) {
  TempDir dir;
  const auto destination = dir.root() / "p.apkg";
  // Calls the packing step directly, with no media, to reach a case that write_apkg() does not
  // produce when it writes the collection itself.
  auto packed = AnkiDeck::write_package(destination, dir.root() / "none.anki2", {});
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().kind(), ApkgError::Kind::Io);
  EXPECT_FALSE(fs::exists(destination));
}

}  // namespace
}  // namespace gm_anki_apkg
