// A real glimmary process on data folders users really have: one whose path is not UTF-8 (a
// folder "café" written in Latin-1, é as the one byte E9), and one that cannot be written (a
// restored or shared home; here a read-only bind mount in a mount namespace of the program's
// own, as file modes do not stop root, who runs the suite in CI).

#include "glimmary_process.hpp"
#include "support/prerequisite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace glimmary {
namespace {

namespace fs = std::filesystem;
using test_process::Glimmary;
using test_process::staged_ocr_pack;
using test_process::TempDir;

std::int64_t history_rows(const fs::path& database) {
  sqlite3* db = nullptr;
  std::int64_t count = -1;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM history_entries", -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

class DataFolderProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMARY_REQUIRE(fs::is_directory(staged_ocr_pack() / "models"))
        << "no staged OCR folder at " << staged_ocr_pack() << " (tools/setup stages it)";
    fs::create_directories(dump_);
  }
  // The program on `data` with the sample history, its main window's elements dumped.
  Glimmary start(const fs::path& data, std::vector<std::string> wrapper = {}) {
    return Glimmary(
        dir_.path() / "out.txt",
        {.settings_path = data / "settings.json",
         .runtime_dir = runtime_.path(),
         .args = {},
         .user = {},
         .display = {},
         .env = {"GLIMMARY_OCR_PACK=" + staged_ocr_pack().string(),
                 "GLIMMARY_VELM_HISTORY_FIXTURE=sample", "GLIMMARY_VELM_KEYRING_STORE=mock",
                 "GLIMMARY_VELM_ELEMENT_DUMP=" + dump_.string()},
         .wrapper = std::move(wrapper)});
  }
  TempDir dir_, runtime_;
  fs::path dump_ = dir_.path() / "dump";
};

// Starts, installs the starter pack, opens its history, records (the sample history goes through
// the store's own insert, images and all) and quits, all under a Latin-1 folder name.
TEST_F(DataFolderProcess, ALatin1DataFolderWorksLikeAnyOther) {
  const fs::path data = dir_.path() / "caf\xE9";
  fs::create_directories(data);
  auto glimmary = start(data);
  ASSERT_TRUE(glimmary.wait_for(R"(to="Ready")")) << glimmary.output();
  ASSERT_TRUE(glimmary.wait_for("History store opened")) << glimmary.output();
  const std::string out = glimmary.output();
  EXPECT_NE(out.find("entry_count=4 read_only=false"), std::string::npos) << out;
  EXPECT_EQ(out.find("UTF-8"), std::string::npos) << out;
  EXPECT_EQ(out.find("cannot be given to SQLite"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(data / "dictionary-packs" / "glimmary-en-en.glimmarydict"));
  EXPECT_EQ(history_rows(data / "history" / "store.db"), 4);
  std::size_t captures = 0;
  for (const auto& entry : fs::directory_iterator(data / "history" / "capture")) {
    captures += entry.path().extension() == ".webp";
  }
  EXPECT_EQ(captures, 4u);
  EXPECT_FALSE(fs::is_empty(data / "logs"));
  glimmary.signal(SIGTERM);
  EXPECT_EQ(glimmary.wait(), 0) << glimmary.output();
}

// A data folder the program filled once, then read-only: the program still starts and shows the
// history it holds (the Home page's recent words), opened for reading only.
TEST_F(DataFolderProcess, AReadOnlyDataFolderStillShowsItsHistory) {
  GLIMMARY_REQUIRE(::geteuid() == 0) << "a read-only bind mount needs root (CI runs as root)";
  GLIMMARY_REQUIRE(fs::exists("/usr/bin/unshare")) << "unshare (util-linux) is needed";
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  {
    auto first = start(data);
    ASSERT_TRUE(first.wait_for(R"(to="Ready")")) << first.output();
    ASSERT_TRUE(first.wait_for("entry_count=4 read_only=false")) << first.output();
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(), 0) << first.output();
  }
  ASSERT_FALSE(fs::exists(data / "history" / "store.db-shm"));
  fs::remove(dump_ / "main-window.txt");

  auto glimmary =
      start(data, {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                   R"(mount --bind -o ro "$0" "$0" && exec "$@")", data.string()});
  ASSERT_TRUE(glimmary.wait_for("History store opened read-only")) << glimmary.output();
  ASSERT_TRUE(glimmary.wait_for("entry_count=4 read_only=true")) << glimmary.output();
  ASSERT_TRUE(glimmary.wait_for(R"(to="Ready")")) << glimmary.output();
  // The Home page lists the newest of them.
  std::string home;
  for (int i = 0; i < 300 && home.find("serendipity") == std::string::npos; ++i) {
    home = read_text(dump_ / "main-window.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(home.find("serendipity"), std::string::npos) << home;
  EXPECT_EQ(glimmary.output().find("History store failed to open"), std::string::npos);
  glimmary.signal(SIGTERM);
  EXPECT_EQ(glimmary.wait(), 0) << glimmary.output();
}

}  // namespace
}  // namespace glimmary
