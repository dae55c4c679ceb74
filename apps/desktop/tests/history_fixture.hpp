#pragma once

// Shared pieces of the history store tests: a private temporary history folder, raw SQLite
// access to its store.db, and prepared entries.

#include "history/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

namespace glimmary::history::test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "glimmary-history-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A plain connection of the test's own, for looking at and planting rows.
class RawDb {
 public:
  explicit RawDb(const fs::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
  }
  ~RawDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message ? message : "");
      sqlite3_free(message);
    }
  }
  std::int64_t integer(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::int64_t value = -999;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
  }
  std::string text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
      value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return value;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A history folder with its two image folders and an initialised store.db.
inline std::unique_ptr<store::HistoryDatabase> open_history(
    const fs::path& dir, std::size_t limit = store::kRetentionLimit) {
  fs::create_directories(dir / "capture");
  fs::create_directories(dir / "thumbnails");
  auto db = store::HistoryDatabase::open(dir, limit);
  if (!db) {
    ADD_FAILURE() << db.error().display();
    return nullptr;
  }
  if (auto schema = (*db)->initialize_schema(); !schema) ADD_FAILURE() << schema.error().display();
  return std::move(*db);
}

inline util::rfc3339::UtcTime at_second(std::int64_t s) {
  return util::rfc3339::UtcTime{std::chrono::seconds{1'767'225'600 + s}};  // 2026-01-01 + s
}

inline store::HistoryAnswer answer(const std::string& translation) {
  return *store::HistoryAnswer::make("bank", store::HistoryAiContext::make({}, translation, {}, {}),
                                     {});
}

inline recording::PreparedHistoryEntry entry(std::uint64_t id, util::rfc3339::UtcTime captured_at) {
  recording::PreparedHistoryEntry e;
  e.id = id;
  e.filename = "lookup-" + std::to_string(id) + ".webp";
  e.width = 1920;
  e.height = 1080;
  e.cursor_x = 10.5;
  e.cursor_y = 20;
  e.captured_at = captured_at;
  e.monitor_name = "Screen capture";
  e.answer = answer("Ufer");
  e.source_context = gm_source_context::SourceContext::make("Firefox", "firefox", "Docs");
  e.ocr_context = "Screen OCR: bank";
  e.source_language = "en";
  e.target_language = "de";
  e.capture_webp = {1, 2, 3};
  e.thumbnail_webp = {4, 5};
  return e;
}

inline std::vector<std::string> folder(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& item : fs::directory_iterator(dir, error))
    names.push_back(item.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace glimmary::history::test
