/*
 * Builds a pack database from plain fields, so a test can write a good pack or one that is wrong
 * in a chosen point. A FixturePack starts with a working schema and metadata; the test adds
 * entries and forms, changes fields, and then calls write, which runs it all as SQL in one
 * transaction. Entry counts, references and kinds are the caller's to keep in step. Two helpers
 * supply a ready article and a whole pack from a list of headwords.
 */
#pragma once

// Writes small pack databases for tests, with forms keyed through the same search-key code the
// reader uses. Schema and meta can be altered to break one rule at a time.

#include "gm-dictionary/search_key.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace gm_dictionary::testing {

// One row of the forms table. Tier and kind are raw integers so that a test can store values the
// reader refuses, such as tier 4 or kind 5.
struct FixtureForm {
  std::string key;
  std::int64_t tier = 0;
  std::int64_t priority = 0;
  std::int64_t entry_id = 0;
  std::int64_t variant_id = 0;
  std::int64_t kind = 0;
};

struct FixtureEntry {
  std::int64_t id = 0;
  std::string headword;
  std::string article_json;
  std::string rank_sql = "1.0";  // an SQL literal, so tests can store NULL, text or integers
};

struct FixturePack {
  std::string meta_sql =
      "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID";
  std::string entries_sql =
      "CREATE TABLE entries (entry_id INTEGER PRIMARY KEY, headword TEXT NOT NULL, "
      "article_json TEXT NOT NULL, rank REAL NOT NULL)";
  std::string forms_sql =
      "CREATE TABLE forms (search_key TEXT NOT NULL, tier INTEGER NOT NULL, priority INTEGER NOT "
      "NULL, entry_id INTEGER NOT NULL REFERENCES entries(entry_id), variant_id INTEGER NOT NULL, "
      "kind INTEGER NOT NULL, PRIMARY KEY (search_key, tier, priority, entry_id, variant_id, "
      "kind)) "
      "WITHOUT ROWID";
  // entry_count stays "0" when entries are added unless a test sets it; opening and lookup still
  // work with that mismatch.
  std::vector<std::pair<std::string, std::string>> meta = {
      {"id", "test-en"},
      {"title", "Test Pack"},
      {"source_language", "en"},
      {"target_language", "en"},
      {"entry_count", "0"},
      {"format_version", "4"},
      {"normalization_contract_version", "1"},
  };
  std::vector<FixtureEntry> entries;
  std::vector<FixtureForm> forms;
  std::vector<std::string> extra_sql;

  // Replaces the value in place or appends a new key. A second row for the same key would break
  // the primary key of meta.
  void set_meta(const std::string& key, const std::string& value) {
    for (auto& [k, v] : meta) {
      if (k == key) {
        v = value;
        return;
      }
    }
    meta.emplace_back(key, value);
  }
  void drop_meta(const std::string& key) {
    std::erase_if(meta, [&](const auto& kv) { return kv.first == key; });
  }

  // Adds the forms of a variant text: one row per search key, tier as the key's.
  void add_variant_forms(std::int64_t entry_id, std::int64_t variant_id, const std::string& text,
                         std::int64_t kind = 0, std::int64_t priority = 0,
                         const std::string& language = "en") {
    for (const auto& key : SearchKey::from_term(language, text)) {
      forms.push_back(
          {key.text, static_cast<std::int64_t>(key.tier), priority, entry_id, variant_id, kind});
    }
  }

  void write(const std::filesystem::path& path) const {
    // sqlite3_open would reuse an existing file, and CREATE TABLE would then fail on the tables
    // already there.
    std::filesystem::remove(path);
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open fixture");
    auto exec = [&](const std::string& sql) {
      char* error = nullptr;
      if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // The message is copied before sqlite3_free releases its buffer, and the connection is
        // closed before the throw because no destructor does it.
        std::string message = error ? error : "?";
        sqlite3_free(error);
        sqlite3_close(db);
        throw std::runtime_error(sql + ": " + message);
      }
    };
    auto quote = [](const std::string& text) {
      std::string out = "'";
      for (char c : text) {
        // A single quote is doubled, as SQL literals require: it's becomes 'it''s'.
        if (c == '\'')
          out += "''";
        else
          out.push_back(c);
      }
      return out + "'";
    };
    // The page size must be set while the database is still empty, so it comes before the first
    // table.
    exec("PRAGMA page_size = 4096");
    exec("BEGIN");
    // An empty string leaves the table out. Its rows must then be cleared too, or the inserts
    // below fail and throw.
    if (!meta_sql.empty()) exec(meta_sql);
    if (!entries_sql.empty()) exec(entries_sql);
    if (!forms_sql.empty()) exec(forms_sql);
    for (const auto& [k, v] : meta)
      exec(fmt::format("INSERT INTO meta VALUES ({}, {})", quote(k), quote(v)));
    for (const auto& e : entries) {
      exec(fmt::format("INSERT INTO entries VALUES ({}, {}, {}, {})", e.id, quote(e.headword),
                       quote(e.article_json), e.rank_sql));
    }
    for (const auto& f : forms) {
      exec(
          fmt::format("INSERT INTO forms (search_key, tier, priority, entry_id, variant_id, kind) "
                      "VALUES ({}, {}, {}, {}, {}, {})",
                      quote(f.key), f.tier, f.priority, f.entry_id, f.variant_id, f.kind));
    }
    // Extra statements run last, so they can add indexes, views or rows on top of the finished
    // tables.
    for (const auto& sql : extra_sql) exec(sql);
    exec("COMMIT");
    sqlite3_close(db);
  }
};

// A valid one-sense article for a headword; `senses_json` replaces the default sense list.
inline std::string simple_article(const std::string& headword, std::int64_t variant_id = 1,
                                  const std::string& senses_json = "") {
  // senses_json is passed as an argument, so its braces need no doubling, unlike those in the
  // format strings. The headword goes into the JSON unescaped and must hold no quote or backslash.
  std::string senses =
      senses_json.empty()
          ? fmt::format(
                R"([{{"i":1,"o":0,"d":[{{"l":"en","t":"meaning of {}"}}],"r":500,"c":[]}}])",
                headword)
          : senses_json;
  // The single variant has kind 0, so forms that point to it must also use kind 0 for a lookup to
  // accept them.
  return fmt::format(R"({{"v":[{{"i":{},"t":"{}","l":"en","k":0}}],"s":{}}})", variant_id, headword,
                     senses);
}

// A pack at `path` whose forms are the given headwords, each an empty article.
inline void write_headword_pack(const std::filesystem::path& path,
                                const std::vector<std::string>& headwords) {
  // Ids run from 1 in list order. The forms name variant 1 although the articles list no variants.
  FixturePack fixture;
  std::int64_t id = 1;
  for (const auto& headword : headwords) {
    fixture.entries.push_back({id, headword, R"({"v":[],"s":[]})"});
    fixture.add_variant_forms(id, 1, headword);
    ++id;
  }
  fixture.set_meta("entry_count", std::to_string(headwords.size()));
  fixture.write(path);
}

}  // namespace gm_dictionary::testing
