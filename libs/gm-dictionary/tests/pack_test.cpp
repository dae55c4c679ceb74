/*
 * Checks how pack files are opened, probed and looked up, using small SQLite files in a temporary
 * folder of each test. A test typically fills a FixturePack, alters it, and gets a path from
 * PackTest::write. It then calls DictionaryPack::open, which yields a pack or an error, or the
 * lookup helper, which takes the path and ends in Found, Miss or Failed. The found and failure
 * helpers unpack that outcome. Many errors are compared as whole strings, which also fixes the
 * rule reported first when two are broken.
 */
#include "gm-dictionary/pack.hpp"

#include "pack_fixture.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>

namespace {

namespace fs = std::filesystem;
using gm_dictionary::DictionaryPack;
using gm_dictionary::PackLookupJob;
using gm_dictionary::PackLookupOutcome;
using gm_dictionary::SearchTier;
using gm_dictionary::testing::FixturePack;
using gm_dictionary::testing::simple_article;

class PackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; the folder is cleared first in case
    // an earlier process with the same id left one behind.
    dir_ = fs::temp_directory_path() /
           fmt::format("pack-test-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const FixturePack& pack, const std::string& name = "pack.glimmarydict") {
    // The name may include a subfolder, which must already exist, because SQLite creates files but
    // not folders. Writing the same name again replaces the earlier pack.
    fs::path path = dir_ / name;
    pack.write(path);
    return path;
  }

  PackLookupOutcome lookup(const fs::path& path, const std::string& query,
                           std::vector<std::string> strong = {},
                           std::vector<std::string> weak = {}) {
    // Id, title and languages match the fixture's default metadata. The sample pack has another
    // id, sample-en-en, and is still found through this job, so the ids need not agree.
    PackLookupJob job{"test-en", "Test Pack", "en",
                      "en",      path,        {query, std::move(strong), std::move(weak)}};
    return DictionaryPack::lookup(std::move(job));
  }

  fs::path dir_;
};

// Each case changes a valid fixture and names the first error that open must report. Cases with
// two faults fix the order of the checks.
TEST_F(PackTest, OpenChecksEachRuleInOrder) {
  struct Case {
    const char* name;
    std::function<void(FixturePack&)> mutate;
    const char* error;  // nullptr: opens
  };
  const std::vector<Case> cases = {
      {"valid", [](FixturePack&) {}, nullptr},
      {"extra column and other types",
       [](FixturePack& p) {
         // Column names and primary key order are what matter here: an extra column, other types
         // and untyped columns are accepted.
         p.forms_sql =
             "CREATE TABLE forms (search_key BLOB, tier TEXT, priority, entry_id, variant_id, "
             "kind, "
             "note TEXT, PRIMARY KEY (search_key, tier, priority, entry_id, variant_id, kind)) "
             "WITHOUT ROWID";
       },
       nullptr},
      {"no meta table",
       [](FixturePack& p) {
         // The rows are cleared along with the table, or write would throw when it inserts them.
         p.meta_sql = "";
         p.meta.clear();
       },
       "missing dictionary pack schema table meta"},
      {"forms is a view",
       [](FixturePack& p) {
         // Leaving out the table frees the name forms for the view, which is created last. It has
         // the right name but is not a table.
         p.forms_sql = "";
         p.extra_sql = {"CREATE VIEW forms AS SELECT 1"};
       },
       "missing dictionary pack schema table forms"},
      {"missing column",
       [](FixturePack& p) {
         p.forms_sql =
             "CREATE TABLE forms (search_key, tier, priority, entry_id, kind, PRIMARY KEY "
             "(search_key, tier, priority, entry_id, kind)) WITHOUT ROWID";
       },
       "missing dictionary pack schema column forms.variant_id"},
      {"primary key order",
       [](FixturePack& p) {
         // All six key columns are present, but tier comes before search_key, so a search by
         // search_key could not use the key's prefix.
         p.forms_sql =
             "CREATE TABLE forms (search_key, tier, priority, entry_id, variant_id, kind, PRIMARY "
             "KEY "
             "(tier, search_key, priority, entry_id, variant_id, kind)) WITHOUT ROWID";
       },
       "missing dictionary pack schema primary key contract forms"},
      {"unique index instead of key",
       [](FixturePack& p) {
         // The index covers the same columns in the right order, yet it does not stand in for a
         // declared primary key.
         p.forms_sql =
             "CREATE TABLE forms (search_key, tier, priority, entry_id, variant_id, kind)";
         p.extra_sql = {
             "CREATE UNIQUE INDEX forms_key ON forms (search_key, tier, priority, entry_id, "
             "variant_id, kind)"};
       },
       "missing dictionary pack schema primary key contract forms"},
      {"meta value not text",
       [](FixturePack& p) {
         // The value column is untyped so that 5 stays an integer; a TEXT column would store it as
         // '5' and hide the case. The key extra is not a required one, so the failure shows that
         // rows with other keys are read too.
         p.meta_sql = "CREATE TABLE meta (key TEXT PRIMARY KEY, value) WITHOUT ROWID";
         p.extra_sql = {"INSERT INTO meta VALUES ('extra', 5)"};
       },
       "SQLite dictionary error: Invalid column type Integer at index: 1, name: value"},
      {"missing id before bad version",
       [](FixturePack& p) {
         // The pack breaks two rules. The missing key wins, so required keys are looked for before
         // the version is compared.
         p.drop_meta("id");
         p.set_meta("format_version", "5");
       },
       "missing dictionary pack metadata key id"},
      {"non-integer version before missing id",
       [](FixturePack& p) {
         // Here the missing key loses: the version text is parsed as a number before the check for
         // id. A leading space makes it invalid, while the plus sign in the next case is allowed.
         p.drop_meta("id");
         p.set_meta("format_version", " 4");
       },
       "invalid dictionary pack metadata field meta.format_version: must be a base-10 integer"},
      {"plus sign accepted", [](FixturePack& p) { p.set_meta("format_version", "+4"); }, nullptr},
      {"format 5", [](FixturePack& p) { p.set_meta("format_version", "5"); },
       "unsupported dictionary pack format version 5; supported version is 4"},
      {"contract 2", [](FixturePack& p) { p.set_meta("normalization_contract_version", "2"); },
       "unsupported dictionary normalization contract version 2; supported version is 1"},
      {"entry count overflow",
       [](FixturePack& p) { p.set_meta("entry_count", "9223372036854775808"); },
       "invalid dictionary pack metadata field meta.entry_count: must be a base-10 integer"},
      {"blank id", [](FixturePack& p) { p.set_meta("id", " "); },
       "invalid dictionary pack metadata field meta.id: must not be empty"},
      {"blank title", [](FixturePack& p) { p.set_meta("title", "\u3000"); },
       "invalid dictionary pack metadata field meta.title: must not be empty"},
      {"id with space", [](FixturePack& p) { p.set_meta("id", "a b"); },
       "invalid dictionary pack metadata field meta.id: must contain only ASCII letters, numbers, "
       "'-' or '_'"},
      {"negative count", [](FixturePack& p) { p.set_meta("entry_count", "-1"); },
       "invalid dictionary pack metadata field meta.entry_count: must not be negative"},
      {"source upper case", [](FixturePack& p) { p.set_meta("source_language", "EN"); },
       "invalid dictionary pack metadata field meta.source_language: must be a supported language "
       "code"},
      {"target unknown", [](FixturePack& p) { p.set_meta("target_language", "zh-hans"); },
       "invalid dictionary pack metadata field meta.target_language: must be a supported language "
       "code"},
      {"source padded", [](FixturePack& p) { p.set_meta("source_language", " en "); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixturePack fixture;
    c.mutate(fixture);
    auto pack = DictionaryPack::open(write(fixture));
    if (c.error) {
      ASSERT_FALSE(pack);
      EXPECT_EQ(pack.error().display(), c.error);
    } else {
      ASSERT_TRUE(pack) << pack.error().display();
    }
  }
  FixturePack padded;
  // Metadata is kept as written, spaces included, while the parsed language code is trimmed.
  padded.set_meta("source_language", " en ");
  auto pack = DictionaryPack::open(write(padded));
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->meta().source_language, " en ");
  EXPECT_EQ(pack->source_language().code, "en");
}

TEST_F(PackTest, OpenNeverCreatesOrWritesFiles) {
  fs::path missing = dir_ / "missing.glimmarydict";
  auto pack = DictionaryPack::open(missing);
  ASSERT_FALSE(pack);
  EXPECT_TRUE(pack.error().display().starts_with("SQLite dictionary error: "));
  // SQLite's plain open creates a missing file, so the test checks that none appears.
  EXPECT_FALSE(fs::exists(missing));

  std::ofstream(dir_ / "junk.glimmarydict") << "this is not a database at all, just text";
  auto junk = DictionaryPack::open(dir_ / "junk.glimmarydict");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().display(), "SQLite dictionary error: file is not a database");

  FixturePack fixture;
  auto opened = DictionaryPack::open(write(fixture));
  ASSERT_TRUE(opened);
  // The row is valid for meta and its key is new, so a refusal must come from the connection and
  // not from a constraint.
  EXPECT_NE(sqlite3_exec(opened->connection(), "INSERT INTO meta VALUES ('x', 'y')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
}

// A path is bytes as Linux gives them: a pack in a folder named in Latin-1 ("café" with the one
// byte E9), or in UTF-8 with spaces, quotes and CJK, opens and answers; only a NUL cannot be given.
// A small pack cut from the real English pack, whole and cut short as a broken download or a
// full disk leaves it: the whole one answers, the short one fails with SQLite's word for it.
TEST_F(PackTest, CheckedInSampleAndTruncatedPacks) {
  const fs::path whole = dir_ / "sample.glimmarydict";
  const fs::path cut = dir_ / "truncated.glimmarydict";
  fs::copy_file(test_support::data_file("pack-small.sqlite"), whole);
  fs::copy_file(test_support::data_file("pack-truncated.sqlite"), cut);

  auto pack = DictionaryPack::open(whole);
  ASSERT_TRUE(pack) << pack.error().display();
  EXPECT_EQ(pack->meta().id, "sample-en-en");
  const auto has_bank = pack->has_search_key("bank");
  ASSERT_TRUE(has_bank) << has_bank.error().display();
  EXPECT_TRUE(*has_bank);
  EXPECT_TRUE(std::holds_alternative<PackLookupOutcome::Found>(lookup(whole, "bank").result));

  // The header promises more pages than the file holds: the first read refuses the file.
  auto truncated = DictionaryPack::open(cut);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().display(),
            "SQLite dictionary error: database disk image is malformed");
  EXPECT_FALSE(std::holds_alternative<PackLookupOutcome::Found>(lookup(cut, "bank").result));
}

TEST_F(PackTest, PathsAreTakenAsBytes) {
  // The single byte E9 is not valid UTF-8, so the first folder fails if the path is converted or
  // checked as text on its way to SQLite. The second mixes spaces, quotes and a three-byte UTF-8
  // character.
  for (const std::string& folder :
       {std::string("caf\xE9"), std::string("my \"packs\" \xE8\xAF\x8D")}) {
    SCOPED_TRACE(folder);
    fs::create_directories(dir_ / folder);
    FixturePack fixture;
    fixture.entries.push_back({1, "bank", simple_article("bank")});
    fixture.add_variant_forms(1, 1, "bank");
    const fs::path path = write(fixture, folder + "/pack.glimmarydict");
    auto pack = DictionaryPack::open(path);
    ASSERT_TRUE(pack) << pack.error().display();
    EXPECT_TRUE(pack->has_search_key("bank"));
    EXPECT_TRUE(std::holds_alternative<PackLookupOutcome::Found>(lookup(path, "bank").result));
  }
  // The length 3 is needed, or the string would end at the NUL. SQLite takes the path as a C
  // string and would see only the part before it, so such a path has to be refused earlier.
  auto nul = DictionaryPack::open(fs::path(std::string("a\0b", 3)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().display(), "SQLite dictionary error: pack path holds a NUL character");
}

TEST_F(PackTest, MembershipProbeUsesTheStatementCache) {
  FixturePack fixture;
  fixture.entries.push_back({1, "bank", simple_article("bank")});
  fixture.add_variant_forms(1, 1, "bank");
  auto pack = DictionaryPack::open(write(fixture));
  ASSERT_TRUE(pack);
  // Taking hit and miss in turn shows that a reused statement carries no key or result over from
  // the previous probe.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pack->has_search_key("bank"), true);
    EXPECT_EQ(pack->has_search_key("banks"), false);
  }
  // More distinct statements than the cache holds still work.
  for (int i = 0; i < 40; ++i) {
    auto stmt = pack->cached_statement(fmt::format("SELECT {}", i));
    ASSERT_TRUE(stmt);
  }
  // The probe must work again after 40 other statements, whether its own was kept or has to be
  // prepared anew.
  EXPECT_EQ(pack->has_search_key("bank"), true);
}

// Returns the Found part of an outcome and reports a Failed one as a test failure. The reference
// points into the outcome, so callers keep that in a variable or copy the lookup within the same
// statement.
const PackLookupOutcome::Found& found(const PackLookupOutcome& outcome) {
  if (const auto* f = std::get_if<PackLookupOutcome::Failed>(&outcome.result)) {
    ADD_FAILURE() << f->message;
  }
  // A miss adds no failure here; it yields this empty result, which the caller's own checks must
  // catch. It is static because a reference to it leaves the function.
  static const PackLookupOutcome::Found empty{};
  const auto* f = std::get_if<PackLookupOutcome::Found>(&outcome.result);
  return f ? *f : empty;
}

// Gives an empty string for Found and Miss, so a comparison with an expected message fails for
// both.
std::string failure(const PackLookupOutcome& outcome) {
  const auto* f = std::get_if<PackLookupOutcome::Failed>(&outcome.result);
  return f ? f->message : "";
}

TEST_F(PackTest, LookupKeepsTheBestFormPerEntryAndOrdersEntries) {
  FixturePack fixture;
  // Entry 1 matches "Bank" under its exact key and under the case key through variant "bank".
  fixture.entries.push_back(
      {1, "Bank",
       R"({"v":[{"i":1,"t":"Bank","l":"en","k":0},{"i":2,"t":"bank","l":"en","k":0}],)"
       R"("s":[{"i":1,"o":0,"d":[{"l":"en","t":"a river side"}],"r":100,"c":[]}]})"});
  // This stores Bank as an exact key and bank as a case key, while the next line adds bank as an
  // exact key for variant 2. A query for bank therefore meets two rows of entry 1, which must come
  // out as one entry.
  fixture.add_variant_forms(1, 1, "Bank");
  fixture.add_variant_forms(1, 2, "bank");
  // Entries 2 and 3: same tier and priority; higher rank first. Entry 4 equal rank to 3: lower id.
  fixture.entries.push_back({2, "bank", simple_article("bank"), "0.5"});
  fixture.add_variant_forms(2, 1, "bank");
  fixture.entries.push_back({3, "bank", simple_article("bank"), "2"});  // integer rank
  fixture.add_variant_forms(3, 1, "bank");
  fixture.entries.push_back({4, "bank", simple_article("bank"), "2.0"});
  fixture.add_variant_forms(4, 1, "bank");
  fixture.set_meta("entry_count", "4");
  auto path = write(fixture);

  auto outcome = lookup(path, "bank");
  const auto& result = found(outcome).lookup;
  ASSERT_EQ(result.entries.size(), 4u);
  // All four match at tier Exact and priority 0: rank descending (3 and 4 tie at 2, the lower id
  // first), then entry 1 (rank 1) and entry 2 (rank 0.5).
  std::vector<std::int64_t> ids;
  for (const auto& e : result.entries) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 4, 1, 2}));
  // Entry 1 is hit through both variants; the exact form of variant 2 beats the case form of 1.
  EXPECT_EQ(result.entries[2].matched_form.variant_id, 2);
  EXPECT_EQ(result.entries[2].matched_form.tier, SearchTier::Exact);
  EXPECT_EQ(result.query, "bank");

  // A case key hitting an exact-tier form is a Case match, keyed by the lower-case text.
  auto upper = lookup(path, "BANK");
  const auto& upper_result = found(upper).lookup;
  ASSERT_FALSE(upper_result.entries.empty());
  EXPECT_EQ(upper_result.entries[0].matched_form.tier, SearchTier::Case);
  EXPECT_EQ(upper_result.normalized_query, "bank");
  EXPECT_EQ(upper_result.query, "BANK");
}

TEST_F(PackTest, LookupTieBreaksOnVariantIdAndSignedZero) {
  FixturePack fixture;
  fixture.entries.push_back(
      {1, "run",
       R"({"v":[{"i":1,"t":"run","l":"en","k":0},{"i":7,"t":"run","l":"en","k":1}],)"
       R"("s":[{"i":1,"o":0,"d":[{"l":"en","t":"move fast"}],"r":1,"c":[]}]})",
       "0.0"});
  // Variant 7 is added first, and both rows share key, tier and priority; the lower variant id
  // must still win. The kinds 1 and 0 repeat those in the article, as a lookup demands.
  fixture.add_variant_forms(1, 7, "run", 1);
  fixture.add_variant_forms(1, 1, "run", 0);
  fixture.entries.push_back({2, "run", simple_article("run"), "-0.0"});
  fixture.add_variant_forms(2, 1, "run");
  auto outcome = lookup(write(fixture), "run");
  const auto& result = found(outcome).lookup;
  ASSERT_EQ(result.entries.size(), 2u);
  EXPECT_EQ(result.entries[0].id, 1);  // +0.0 ranks above -0.0
  EXPECT_EQ(result.entries[0].matched_form.variant_id, 1);
}

TEST_F(PackTest, LookupRequestLimitsAndMisses) {
  FixturePack fixture;
  fixture.entries.push_back({1, "bank", simple_article("bank")});
  fixture.add_variant_forms(1, 1, "bank");
  auto path = write(fixture);
  // Both limits are tested at the edge: 32 strong and 16 weak tokens pass together, one more of
  // either fails.
  std::vector<std::string> tokens32(32, "x"), tokens33(33, "x"), tokens16(16, "y"),
      tokens17(17, "y");
  EXPECT_TRUE(std::holds_alternative<PackLookupOutcome::Found>(
      lookup(path, "bank", tokens32, tokens16).result));
  EXPECT_EQ(failure(lookup(path, "bank", tokens33, {})),
            "dictionary lookup request has 33 strong context tokens; at most 32 are supported");
  EXPECT_EQ(failure(lookup(path, "bank", {}, tokens17)),
            "dictionary lookup request has 17 weak context tokens; at most 16 are supported");
  // Empty and blank queries count as misses and not as errors, and the miss carries the query as
  // typed.
  for (const char* term : {"", "   ", "banks"}) {
    SCOPED_TRACE(term);
    auto outcome = lookup(path, term);
    ASSERT_TRUE(std::holds_alternative<PackLookupOutcome::Miss>(outcome.result));
    EXPECT_EQ(std::get<PackLookupOutcome::Miss>(outcome.result).query, term);
  }
  // The open error comes first, even for an invalid request.
  EXPECT_TRUE(failure(lookup(dir_ / "none.glimmarydict", "bank", tokens33, {}))
                  .starts_with("SQLite dictionary error: "));
}

// Each case damages stored data of an otherwise usable pack, and the lookup must fail with the
// matching error instead of dropping the row and reporting a miss.
TEST_F(PackTest, LookupRejectsMalformedRows) {
  struct Case {
    const char* name;
    std::function<void(FixturePack&)> mutate;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"null rank",
       [](FixturePack& p) {
         // The default schema has NOT NULL on rank, so a looser table is needed to store NULL.
         // Index 5 in the message cannot be a place in this four-column table; it counts the
         // result columns of the reader's query.
         p.entries_sql =
             "CREATE TABLE entries (entry_id INTEGER PRIMARY KEY, headword, article_json, rank)";
         p.entries[0].rank_sql = "NULL";
       },
       "SQLite dictionary error: Invalid column type Null at index: 5, name: rank"},
      {"text rank",
       [](FixturePack& p) {
         p.entries_sql =
             "CREATE TABLE entries (entry_id INTEGER PRIMARY KEY, headword, article_json, rank)";
         p.entries[0].rank_sql = "'high'";
       },
       "SQLite dictionary error: Invalid column type Text at index: 5, name: rank"},
      {"infinite rank", [](FixturePack& p) { p.entries[0].rank_sql = "9e999"; },
       "invalid dictionary pack data field entries.rank for entry 1: must be finite"},
      {"tier 4", [](FixturePack& p) { p.forms[0].tier = 4; }, "invalid dictionary search tier 4"},
      {"kind 5", [](FixturePack& p) { p.forms[0].kind = 5; }, "invalid dictionary form kind 5"},
      {"text kind",
       [](FixturePack& p) {
         p.forms_sql =
             "CREATE TABLE forms (search_key, tier, priority, entry_id, variant_id, kind, PRIMARY "
             "KEY "
             "(search_key, tier, priority, entry_id, variant_id, kind)) WITHOUT ROWID";
         // FixtureForm holds kind as an integer, so the row with a text kind is inserted by hand
         // instead.
         p.forms.clear();
         p.extra_sql = {"INSERT INTO forms VALUES ('bank', 0, 0, 1, 1, 'zero')"};
       },
       "SQLite dictionary error: Invalid column type Text at index: 2, name: kind"},
      {"unknown variant", [](FixturePack& p) { p.forms[0].variant_id = 9; },
       "invalid dictionary pack reference forms.variant_id: 9 has no article.v.i"},
      {"kind differs", [](FixturePack& p) { p.forms[0].kind = 2; },
       "invalid dictionary article for entry 1: indexed form kind must match article variant kind"},
      {"article not json", [](FixturePack& p) { p.entries[0].article_json = "{"; }, ""},
      {"headword not utf-8",
       [](FixturePack& p) {
         p.entries_sql =
             "CREATE TABLE entries (entry_id INTEGER PRIMARY KEY, headword, article_json, rank)";
         p.entries[0].headword = "";
         // The byte FF never occurs in UTF-8. The cast stores the bytes unchecked, which gives a
         // text value that does not decode.
         p.extra_sql = {"UPDATE entries SET headword = CAST(X'62ff' AS TEXT)"};
       },
       "SQLite dictionary error: Invalid UTF-8 text at index: 0, name: headword"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixturePack fixture;
    fixture.entries.push_back({1, "bank", simple_article("bank")});
    // The form is added by hand so that exactly one row exists and forms[0] is the one a lookup
    // for bank finds.
    fixture.forms.push_back({"bank", 0, 0, 1, 1, 0});
    c.mutate(fixture);
    auto message = failure(lookup(write(fixture), "bank"));
    // An empty expectation means that just the start is compared, leaving the wording of the
    // reason open.
    if (c.error.empty()) {
      EXPECT_TRUE(message.starts_with("invalid dictionary article for entry 1: ")) << message;
    } else {
      EXPECT_EQ(message, c.error);
    }
  }
}

TEST_F(PackTest, SenseRankingUsesContextPriorsAndRoles) {
  FixturePack fixture;
  // Entry 1: three senses. Sense 1 role 2 with a huge prior; sense 2 money context; sense 3 river.
  fixture.entries.push_back(
      {1, "bank",
       R"({"v":[{"i":1,"t":"bank","l":"en","k":0}],"s":[)"
       R"({"i":1,"o":2,"d":[{"l":"en","t":"archaic"}],"r":90,"c":[]},)"
       R"({"i":2,"o":0,"d":[{"l":"en","t":"money place"}],"r":1,"c":[{"t":"Money","w":5},{"t":"loan","w":50}]},)"
       R"({"i":3,"o":0,"d":[{"l":"en","t":"river side"}],"x":[{"s":{"l":"en","t":"the bank of the river"}}],"r":1,"c":[{"t":"river","w":10}]}]})"});
  fixture.add_variant_forms(1, 1, "bank");
  fixture.entries.push_back({2, "bank", simple_article("bank"), "0.5"});
  fixture.add_variant_forms(2, 1, "bank");
  auto path = write(fixture);

  // No context: prior*100 + exact bonus; within entry 1 examples break the tie of senses 2 and 3.
  auto plain = found(lookup(path, "bank")).lookup;
  // Senses 2 and 3 score 1 * 100 + 3000 = 3100, sense 1 scores 90 * 100 + 3000 = 12000, and entry
  // 2, whose default article has prior 500, scores 53000. The list is not sorted by score alone:
  // entry 1 leads with one sense, entry 2 follows, and the other senses of entry 1 come after.
  std::vector<gm_dictionary::RankedDictionarySense> expected_plain = {
      {1, 3, 3100}, {2, 1, 53000}, {1, 2, 3100}, {1, 1, 12000}};
  EXPECT_EQ(plain.ranked_senses, expected_plain);

  // "money" strong (case-insensitive match of "Money"), "loan" weak: 100+600+200+3000.
  // A token in both lists counts as strong only: "river" strong and weak gives 1200, not 1240.
  auto context = found(lookup(path, "bank", {"money", "river"}, {"loan", "river"})).lookup;
  // Strong hits first, in their entry's order; role 2 last whatever its score.
  std::vector<gm_dictionary::RankedDictionarySense> expected_context = {
      {1, 3, 4300}, {1, 2, 3900}, {2, 1, 53000}, {1, 1, 12000}};
  // River has weight 10 and gives 1200 as a strong token, so sense 3 gets 100 + 1200 + 3000 =
  // 4300. Money with weight 5 gives 600, and loan with weight 50 gives 200 as a weak one. That
  // fits 120 points per weight unit for strong tokens and 4 for weak ones. Both senses now come
  // before entry 2 in spite of its 53000.
  EXPECT_EQ(context.ranked_senses, expected_context);
  EXPECT_EQ(context.normalized_query, "bank");
}

TEST_F(PackTest, LookupOfSelectedPacksIsolatesFailures) {
  FixturePack good;
  good.entries.push_back({1, "bank", simple_article("bank")});
  good.add_variant_forms(1, 1, "bank");
  auto good_path = write(good, "good.glimmarydict");
  FixturePack broken;
  broken.set_meta("format_version", "3");
  auto broken_path = write(broken, "broken.glimmarydict");
  EXPECT_EQ(failure(lookup(broken_path, "bank")),
            "unsupported dictionary pack format version 3; supported version is 4");
  EXPECT_TRUE(std::holds_alternative<PackLookupOutcome::Found>(lookup(good_path, "bank").result));
}

TEST_F(PackTest, CorruptedCopiesNeverCrash) {
  FixturePack fixture;
  for (int i = 1; i <= 30; ++i) {
    std::string word = fmt::format("word{}", i);
    fixture.entries.push_back({i, word, simple_article(word)});
    fixture.add_variant_forms(i, 1, word);
  }
  fixture.set_meta("entry_count", "30");
  auto path = write(fixture, "base.glimmarydict");
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A fixed seed makes each run damage the same bytes, so a crash can be repeated.
  std::mt19937 rng(1234);
  const fs::path copy = dir_ / "copy.glimmarydict";
  int opened = 0;
  for (int round = 0; round < 2000; ++round) {
    // Damage starts again from the sound bytes: one to eight writes put random values at random
    // places, and every tenth round also cuts the file to a random shorter length, possibly zero.
    std::string mutated = bytes;
    int flips = 1 + static_cast<int>(rng() % 8);
    for (int f = 0; f < flips; ++f) {
      mutated[rng() % mutated.size()] = static_cast<char>(rng());
    }
    if (round % 10 == 0) mutated.resize(rng() % mutated.size());
    {
      // The block closes the stream, so the bytes are in the file before the lookup opens it.
      std::ofstream out(copy, std::ios::binary | std::ios::trunc);
      out << mutated;
    }
    auto outcome = lookup(copy, fmt::format("word{}", 1 + rng() % 30));
    // Found, Miss and Failed are all acceptable; the test asks that each lookup returns. The count
    // guards against a run where no damaged copy is read through to a result.
    opened += std::holds_alternative<PackLookupOutcome::Found>(outcome.result) ? 1 : 0;
  }
  EXPECT_GT(opened, 0);  // most single flips leave the pack readable
}

}  // namespace
