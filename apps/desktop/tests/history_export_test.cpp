/*
 * Exports stored lookups as CSV, JSON or an Anki package and compares what lands on disk with
 * exact expected content. The Export fixture fills a real store in a temporary folder,
 * export_history reads it back and writes into a separate output folder, and the tests then
 * inspect both the document and the folder's listing. Other tests call the building blocks
 * directly: the file writer, the formula guard, the CSV and JSON renderers and the Anki note
 * builder. The run lookup is shared by the whole-document tests, so a change to it alters the
 * expected text of all three formats.
 */
#include "history/lifecycle.hpp"
#include "history/lifecycle_export.hpp"
#include "history/store_service.hpp"
#include "history_fixture.hpp"

#include <gm-anki-apkg/templates.hpp>
#include <gm-log/log.hpp>
#include <velm/channel.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zip.h>

#include <algorithm>
#include <string>
#include <vector>

namespace glimmary::history {
namespace {

using namespace test;
using gm_dictionary::DictionaryEntry;
using gm_dictionary::DictionaryLookup;
using gm_dictionary::DictionarySense;
using lifecycle::HistoryExportFormat;
using store::HistoryAiContext;
using store::HistoryAnswer;
using store::HistoryDictionaryResult;

// For the tests whose outcome must be the same whichever format is asked for, because the export
// stops at loading the entries.
constexpr auto kFormats = {HistoryExportFormat::Csv, HistoryExportFormat::Json,
                           HistoryExportFormat::Anki};

// Kind, script, labels and pronunciations stay at their defaults, so a test that needs them sets
// them on the returned value.
gm_dictionary::DictionaryVariant variant(std::int64_t id, std::string text) {
  gm_dictionary::DictionaryVariant v;
  v.id = id;
  v.text = std::move(text);
  v.language = "en";
  return v;
}

gm_dictionary::DictionaryLocalizedText localized(std::string language, std::string text) {
  gm_dictionary::DictionaryLocalizedText t;
  t.language = std::move(language);
  t.text = std::move(text);
  return t;
}

gm_dictionary::DictionaryEquivalent equivalent(std::string language, std::string text) {
  gm_dictionary::DictionaryEquivalent e;
  e.language = std::move(language);
  e.text = std::move(text);
  return e;
}

// The ids tie the parts together: the matched form points at variant 70 of the article, and the
// ranked sense names entry 7, sense 700 and score 5. The expected JSON repeats these numbers.
DictionaryLookup run_lookup() {
  DictionaryLookup lookup;
  lookup.query = "run";
  lookup.normalized_query = "run";
  DictionaryEntry entry;
  entry.id = 7;
  entry.headword = "run";
  entry.matched_form.search_key = "run";
  entry.matched_form.variant_id = 70;
  entry.article.variants.push_back(variant(70, "run"));
  DictionarySense sense;
  sense.id = 700;
  // The trailing space is deliberate. CSV and JSON must keep it, while the text of an Anki note
  // trims it, finds it equal to the headword and drops it.
  sense.equivalents.push_back(equivalent("en", "run "));
  sense.definitions.push_back(localized("en", "to move fast"));
  entry.article.senses.push_back(sense);
  lookup.entries.push_back(entry);
  lookup.ranked_senses.push_back({7, 700, 5});
  return lookup;
}

// The compact JSON of the run result, as the CSV dictionaries column holds it.
constexpr std::string_view kRunResultJson =
    R"({"title":"WordNet","source_language":"en","target_language":"en","lookup":{"query":"run",)"
    R"("normalized_query":"run","entries":[{"id":7,"headword":"run","matched_form":{"search_key":)"
    R"("run","tier":"Exact","variant_id":70,"kind":0,"priority":0},"article":{"v":[{"i":70,"t":)"
    R"("run","l":"en","k":0}],"s":[{"i":700,"o":0,"d":[{"l":"en","t":"to move fast"}],"e":[{"l":)"
    R"("en","t":"run "}],"r":0,"c":[]}]}}],"ranked_senses":[{"entry_id":7,"sense_id":700,"score":5}]}})";

// Three stored lookups, newest first: 3 (bank, plain), 2 (a formula term with everything), 1
// (the fixture's bank).
class Export : public ::testing::Test {
 protected:
  // The exports go to a folder of their own, so listing it shows just what an export left behind
  // and none of the store's files.
  void SetUp() override {
    db_ = open_history(dir_.root() / "history");
    ASSERT_TRUE(db_);
    out_ = dir_.root() / "out";
    fs::create_directories(out_);
  }

  void store_three() {
    ASSERT_TRUE(db_->insert_entry(entry(1, at_second(0))));

    // The extra 250 milliseconds make this the one entry whose time has a fraction: CSV and JSON
    // print ".250" here and no fraction for the two on whole seconds.
    auto second = entry(2, at_second(60) + std::chrono::milliseconds(250));
    // One entry gathers the awkward texts: a term that starts a formula, an alternative with a
    // comma in it and an explanation with quotes. Both make calls return something that has to be
    // dereferenced, so the values given here must be ones they accept.
    second.answer = *HistoryAnswer::make(
        "=SUM(A1)", HistoryAiContext::make("e", "Summe", {"a, b", "c"}, "say \"hi\""),
        {*HistoryDictionaryResult::make("WordNet", "en", "en", run_lookup())});
    second.source_context.reset();
    // A code without a known language name. It is exported as it stands, and in the Anki note it
    // gives "xx to English".
    second.source_language = "xx";
    second.target_language = "en";
    ASSERT_TRUE(db_->insert_entry(second));
    // The store keeps recognised text on one line; a planted line break still has to survive.
    RawDb(dir_.root() / "history" / "store.db")
        .exec(
            "UPDATE history_entries SET ocr_context = 'line one' || char(10) || 'line two' "
            "WHERE id = 2");

    // Has the same term as entry 1 but a different translation and time, so an export that merged
    // equal terms would lose a row. Its source has an app name only, which leaves the window title
    // empty in CSV and null in JSON.
    auto third = entry(3, at_second(120));
    third.answer = answer("Bank");
    third.source_context = gm_source_context::SourceContext::make("Terminal");
    ASSERT_TRUE(db_->insert_entry(third));
  }

  TempDir dir_;
  // Declared after dir_ and so destroyed before it: the database is gone while the object that
  // owns its folder still exists.
  std::unique_ptr<store::HistoryDatabase> db_;
  fs::path out_;
};

// An empty history is an error and not an empty document, and it is reported before anything is
// created at the destination.
TEST_F(Export, EmptyHistoryWritesNothingInAnyFormat) {
  for (auto format : kFormats) {
    SCOPED_TRACE(store::export_format_label(format));
    auto result = lifecycle::export_history(*db_, format, out_ / "history.out");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No history entries to export.");
  }
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(Export, CsvDocumentByteForByte) {
  store_three();
  const auto destination = out_ / "out.csv";
  // The destination already exists, so the export also has to replace the old content completely.
  // A leftover byte would break the comparison below.
  std::ofstream(destination) << "an older export";
  auto result = lifecycle::export_history(*db_, HistoryExportFormat::Csv, destination);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (store::HistoryExportSummary{destination, 3}));

  std::string dictionaries;
  // Inside a quoted CSV cell each quote is written twice, so {"title" becomes {""title"". The
  // outer quotes of the cell are part of the expected text below.
  for (char c : kRunResultJson) dictionaries += c == '"' ? std::string("\"\"") : std::string(1, c);
  // Rows run from newest to oldest and end in a bare line feed. Cells are quoted only where their
  // content calls for it, by a comma, a quote or a line break here. The alternatives "a, b" and
  // "c" are joined with "; " into one cell, and the formula term gets its apostrophe. Times carry
  // the offset +00:00, where the JSON export writes Z.
  const std::string expected =
      "term,ai_entry,ai_translation,ai_alternatives,ai_explanation,dictionaries,captured_at,"
      "source_app_name,source_window_title,ocr_context,source_language,target_language\n"
      "bank,,Bank,,,[],2026-01-01T00:02:00+00:00,Terminal,,Screen OCR: bank,en,de\n"
      "'=SUM(A1),e,Summe,\"a, b; c\",\"say \"\"hi\"\"\",\"[" +
      dictionaries +
      "]\",2026-01-01T00:01:00.250+00:00,,,\"line one\nline two\",xx,en\n"
      "bank,,Ufer,,,[],2026-01-01T00:00:00+00:00,Firefox,Docs,Screen OCR: bank,en,de\n";
  EXPECT_EQ(read_bytes(destination), expected);
  // Only the destination may remain. A temporary file left over from writing would show up in this
  // list.
  EXPECT_EQ(folder(out_), (std::vector<std::string>{"out.csv"}));
}

TEST_F(Export, JsonDocumentByteForByte) {
  store_three();
  const auto destination = out_ / "history";  // no extension: written first as history.tmp
  auto result = lifecycle::export_history(*db_, HistoryExportFormat::Json, destination);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->count, 3u);
  // Missing values appear as null and empty lists as [], so the entries and their answers keep the
  // same members throughout. The monitor name and the app id are found here but have no CSV
  // column. The formula term has no apostrophe, since the guard belongs to CSV alone, and the
  // document ends with a line feed.
  const std::string expected = R"json([
  {
    "answer": {
      "term": "bank",
      "ai_context": {
        "entry": null,
        "translation": "Bank",
        "alternatives": [],
        "explanation": null
      },
      "dictionaries": []
    },
    "source_context": {
      "app_name": "Terminal",
      "app_id": null,
      "window_title": null
    },
    "captured_at": "2026-01-01T00:02:00Z",
    "monitor_name": "Screen capture",
    "ocr_context": "Screen OCR: bank",
    "source_language": "en",
    "target_language": "de"
  },
  {
    "answer": {
      "term": "=SUM(A1)",
      "ai_context": {
        "entry": "e",
        "translation": "Summe",
        "alternatives": [
          "a, b",
          "c"
        ],
        "explanation": "say \"hi\""
      },
      "dictionaries": [
        {
          "title": "WordNet",
          "source_language": "en",
          "target_language": "en",
          "lookup": {
            "query": "run",
            "normalized_query": "run",
            "entries": [
              {
                "id": 7,
                "headword": "run",
                "matched_form": {
                  "search_key": "run",
                  "tier": "Exact",
                  "variant_id": 70,
                  "kind": 0,
                  "priority": 0
                },
                "article": {
                  "v": [
                    {
                      "i": 70,
                      "t": "run",
                      "l": "en",
                      "k": 0
                    }
                  ],
                  "s": [
                    {
                      "i": 700,
                      "o": 0,
                      "d": [
                        {
                          "l": "en",
                          "t": "to move fast"
                        }
                      ],
                      "e": [
                        {
                          "l": "en",
                          "t": "run "
                        }
                      ],
                      "r": 0,
                      "c": []
                    }
                  ]
                }
              }
            ],
            "ranked_senses": [
              {
                "entry_id": 7,
                "sense_id": 700,
                "score": 5
              }
            ]
          }
        }
      ]
    },
    "source_context": null,
    "captured_at": "2026-01-01T00:01:00.250Z",
    "monitor_name": "Screen capture",
    "ocr_context": "line one\nline two",
    "source_language": "xx",
    "target_language": "en"
  },
  {
    "answer": {
      "term": "bank",
      "ai_context": {
        "entry": null,
        "translation": "Ufer",
        "alternatives": [],
        "explanation": null
      },
      "dictionaries": []
    },
    "source_context": {
      "app_name": "Firefox",
      "app_id": "firefox",
      "window_title": "Docs"
    },
    "captured_at": "2026-01-01T00:00:00Z",
    "monitor_name": "Screen capture",
    "ocr_context": "Screen OCR: bank",
    "source_language": "en",
    "target_language": "de"
  }
]
)json";
  EXPECT_EQ(read_bytes(destination), expected);
  EXPECT_EQ(folder(out_), (std::vector<std::string>{"history"}));
}

// A row that cannot be read is left out, like everywhere else the history is loaded.
TEST_F(Export, AnUnreadableRowIsLeftOut) {
  store_three();
  // Goes round the store and damages the row directly in its file. Only the answer of entry 2
  // becomes unreadable; the row itself stays.
  RawDb(dir_.root() / "history" / "store.db")
      .exec("UPDATE history_entries SET answer_json = 'not json' WHERE id = 2");
  // One bad row must not fail the whole export: the call still succeeds, and the checks below show
  // that entry 2 is gone and entry 3 is present.
  ASSERT_TRUE(lifecycle::export_history(*db_, HistoryExportFormat::Csv, out_ / "x.csv"));
  const auto csv = read_bytes(out_ / "x.csv");
  EXPECT_EQ(csv.find("SUM"), std::string::npos) << csv;
  EXPECT_NE(csv.find("Bank"), std::string::npos) << csv;
}

TEST_F(Export, LoadFailureIsTheStoreErrorText) {
  store_three();
  // Without its table the store cannot load at all, unlike the single bad row above, so here the
  // export has to fail.
  RawDb(dir_.root() / "history" / "store.db")
      .exec("ALTER TABLE history_entries RENAME TO something_else");
  // The expected text is taken from the store's own error. The test thus fixes that the export
  // passes it on unchanged, whatever its wording.
  const auto load = db_->load_entries();
  ASSERT_FALSE(load);
  const auto expected = load.error().display();
  for (auto format : kFormats) {
    SCOPED_TRACE(store::export_format_label(format));
    auto result = lifecycle::export_history(*db_, format, out_ / "x.out");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), expected);
  }
  // The loading failed before any output was started, so not even a temporary file may be there.
  EXPECT_TRUE(fs::is_empty(out_));
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  // A directory iterator gives its items in no particular order, so they are sorted to be
  // comparable with a fixed list.
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteExportFile, FilesAndLinksBesideTheDestinationAreLeftAlone) {
  // The destinations, and the names their temporary file once had.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"words.csv", "words.tmp"}, {"export", "export.tmp"},     {".hidden", ".hidden.tmp"},
      {"a.b.json", "a.b.tmp"},    {"keep.tmp", "keep.tmp.tmp"},
  };
  // Each destination is tried twice, once beside an ordinary file and once beside a symbolic link.
  // The link case would reveal a temporary file opened through the link, because that would
  // overwrite the link's target.
  for (const bool as_link : {false, true}) {
    for (const auto& [destination, neighbour] : cases) {
      SCOPED_TRACE(fmt::format("{} beside {}{}", destination, neighbour, as_link ? " (link)" : ""));
      // A new folder for each combination, so that no file of an earlier one can appear in the
      // listing.
      TempDir dir;
      const fs::path out = dir.root() / "out";
      fs::create_directory(out);
      // Lies outside the output folder, so it stays out of the listing and can be checked for
      // changes on its own.
      const fs::path target = dir.root() / "target.txt";
      std::ofstream(target) << "the link's target";
      if (as_link) {
        fs::create_symlink(target, out / neighbour);
      } else {
        std::ofstream(out / neighbour) << "the user's own";
        fs::permissions(out / neighbour, fs::perms(0644));
      }
      // An earlier export that others could read is replaced by a private one.
      std::ofstream(out / destination) << "an older export";
      // Set explicitly, because the mode of a newly created file depends on the umask of the
      // process running the test.
      fs::permissions(out / destination, fs::perms(0644));

      ASSERT_TRUE(lifecycle::write_export_file(out / destination, "doc"));
      EXPECT_EQ(read_bytes(out / destination), "doc");
      // Looks at the path itself without following a link, so a destination that had become a link
      // would not pass. Mode 0600 lets only the owner read and write, although the file replaced
      // had 0644.
      EXPECT_EQ(fs::symlink_status(out / destination).permissions(), fs::perms(0600));
      // Exactly two names are expected, the export and its neighbour. Any further name would be a
      // temporary file that was not removed or renamed.
      std::vector<std::string> expected{destination, neighbour};
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(names_in(out), expected);
      if (as_link) {
        EXPECT_EQ(fs::read_symlink(out / neighbour), target);
        EXPECT_EQ(read_bytes(target), "the link's target");
      } else {
        EXPECT_EQ(read_bytes(out / neighbour), "the user's own");
        EXPECT_EQ(fs::status(out / neighbour).permissions(), fs::perms(0644));
      }
    }
  }
}

TEST(WriteExportFile, FailuresNameTheStepAndTheSystemText) {
  TempDir dir;
  // The parent folder does not exist, and the writer does not create it. This fails at the first
  // step, hence "write" in the message, whereas the case below gets as far as the rename and says
  // "finish".
  auto missing = lifecycle::write_export_file(dir.root() / "none" / "out.csv", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "failed to write history export: No such file or directory");

  // A folder in the destination's place: the rename fails and the temporary file goes again.
  fs::create_directory(dir.root() / "taken.csv");
  // A file inside the folder shows that the failed export neither removed nor emptied what stood
  // at the destination.
  std::ofstream(dir.root() / "taken.csv" / "inside") << "kept";
  auto taken = lifecycle::write_export_file(dir.root() / "taken.csv", "doc");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "failed to finish history export: Is a directory");
  EXPECT_EQ(names_in(dir.root()), std::vector<std::string>{"taken.csv"});
  EXPECT_EQ(read_bytes(dir.root() / "taken.csv" / "inside"), "kept");
}

TEST(GuardFormulaCell, PrefixesCellsThatStartAFormula) {
  // Leading white space and control characters are skipped to find the first character that
  // counts. If it is one of = + - @, an apostrophe goes before the whole cell: " -1" has the minus
  // after one space and becomes "' -1", with the space kept. A sign further in, as in "1+1",
  // changes nothing, and neither does a cell of blanks alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"=SUM(A1)", "'=SUM(A1)"},
      {" -1", "' -1"},
      {"@user", "'@user"},
      {"+49 30", "'+49 30"},
      {"\t\u00a0\u3000=x", "'\t\u00a0\u3000=x"},  // White_Space skipped, kept after the mark
      {"\x01\x7f\u0085-x", "'\x01\x7f\u0085-x"},  // control characters too
      {"   ", "   "},
      {"\t \t", "\t \t"},
      {"", ""},
      {"1+1", "1+1"},
      {"a=b", "a=b"},
      {"(=x)", "(=x)"},
      {"\u200b=x", "\u200b=x"},  // a zero-width space is neither
  };
  for (const auto& [cell, guarded] : cases) {
    SCOPED_TRACE(cell);
    EXPECT_EQ(lifecycle::guard_formula_cell(cell), guarded);
  }
}

TEST(ExportCsv, EntryWithoutAiContextOrSourceHasEmptyCells) {
  store::HistoryExportEntry bare;
  bare.answer.term = "+1";
  bare.captured_at =
      util::rfc3339::UtcTime{std::chrono::seconds{1'772'720'100}};  // 2026-03-05 14:15
  bare.source_language = "en";
  // Not a real language code. It shows that the guard also covers the language cells and not just
  // the term.
  bare.target_language = "@de";
  // The same entry twice, to show that equal entries still give one row each.
  auto document = lifecycle::export_csv(std::vector{bare, bare});
  ASSERT_TRUE(document);
  // The four empty cells after the term are the AI columns, and the three after the time are app
  // name, window title and recognised text. Having no dictionaries gives [] and not an empty cell.
  const std::string row = "'+1,,,,,[],2026-03-05T14:15:00+00:00,,,,en,'@de\n";
  EXPECT_TRUE(document->ends_with("target_language\n" + row + row));  // never merged
}

TEST(ExportJson, ArticleMembersFollowTheOmissionRules) {
  DictionaryLookup lookup;
  lookup.query = "q";
  lookup.normalized_query = "q";
  DictionaryEntry entry;
  entry.id = -3;
  entry.headword = "h";
  entry.matched_form.search_key = "h";
  entry.matched_form.tier = gm_dictionary::SearchTier::Case;
  entry.matched_form.variant_id = 1;
  entry.matched_form.kind = 2;
  entry.matched_form.priority = -9;
  // The plain variant to compare with the rich one: its JSON has just i, t, l and k, and k is
  // written although it is 0. Script, labels and pronunciations appear only when they hold
  // something.
  entry.article.variants.push_back(variant(1, "h"));
  auto rich = variant(2, "h2");
  rich.kind = 1;
  rich.script = "Latn";
  rich.labels = {"rare"};
  gm_dictionary::DictionaryPronunciation pronunciation;
  pronunciation.value = "eɪtʃ";
  pronunciation.notation = "ipa";
  pronunciation.region = "GB";
  rich.pronunciations = {pronunciation};
  entry.article.variants.push_back(rich);
  DictionarySense sense;
  sense.id = 5;
  gm_dictionary::DictionaryExample example;
  // Only the source text is set, so the example is written with its "s" member and nothing for a
  // translation.
  example.source = localized("en", "s/1");
  sense.examples.push_back(example);
  sense.prior = 1000;
  entry.article.senses.push_back(sense);
  lookup.entries.push_back(entry);

  const std::string json =
      lifecycle::dictionaries_json(std::vector{HistoryDictionaryResult{"T", "en", "de", lookup}});
  // The sense has neither definitions nor equivalents, and "d" and "e" are left out, whereas "c"
  // and "ranked_senses" stay as empty lists. The order of the members is fixed too, since the
  // whole string is compared.
  EXPECT_EQ(json,
            R"([{"title":"T","source_language":"en","target_language":"de","lookup":{"query":"q",)"
            R"("normalized_query":"q","entries":[{"id":-3,"headword":"h","matched_form":)"
            R"({"search_key":"h","tier":"Case","variant_id":1,"kind":2,"priority":-9},"article":)"
            R"({"v":[{"i":1,"t":"h","l":"en","k":0},{"i":2,"t":"h2","l":"en","k":1,"s":"Latn",)"
            R"("g":["rare"],"p":[{"v":"eɪtʃ","n":"ipa","r":"GB"}]}],"s":[{"i":5,"o":0,"x":[{"s":)"
            R"({"l":"en","t":"s/1"}}],"r":1000,"c":[]}]}}],"ranked_senses":[]}}])");
  EXPECT_EQ(lifecycle::dictionaries_json({}), "[]");

  // Texts are escaped as JSON wants and nothing more.
  store::HistoryExportEntry odd;
  // Tab, quote, backslash and the control character 0x1f have to be escaped in JSON. The slash,
  // the accented letter and 0x7f do not, and must come out as they went in.
  odd.answer.term = "a\tb\"c\\d\x1f/é\x7f";
  auto document = lifecycle::export_json(std::vector{odd});
  ASSERT_TRUE(document);
  EXPECT_NE(document->find(R"("term": "a\tb\"c\\d\u001f/é)"
                           "\x7f\""),
            std::string::npos);
  EXPECT_TRUE(document->ends_with("}\n]\n"));

  // The byte 0xff cannot occur in UTF-8. The export reports an error for such a text and does not
  // replace or drop the byte.
  odd.answer.term = "bad \xff";
  auto refused = lifecycle::export_json(std::vector{odd});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("failed to serialize history export: "));
}

// ---------------------------------------------------------------- Anki

DictionaryEntry matched(std::string headword, std::int64_t variant,
                        std::vector<DictionarySense> senses) {
  // The variant id is what decides which senses apply: it is compared with the ids that a sense
  // may be limited to.
  DictionaryEntry entry;
  entry.headword = std::move(headword);
  entry.matched_form.variant_id = variant;
  entry.article.senses = std::move(senses);
  return entry;
}

// An empty only_for leaves the sense open to every variant; otherwise it applies just to the
// variants listed. Equivalents are made German and definitions English, to fit the language pair
// in result_of.
DictionarySense sense(std::vector<std::string> equivalents, std::vector<std::string> definitions,
                      std::vector<std::int64_t> only_for = {}) {
  DictionarySense s;
  for (auto& t : equivalents) s.equivalents.push_back(equivalent("de", t));
  for (auto& t : definitions) s.definitions.push_back(localized("en", t));
  s.included_variant_ids = std::move(only_for);
  return s;
}

HistoryDictionaryResult result_of(std::vector<DictionaryEntry> entries) {
  HistoryDictionaryResult result{"T", "en", "de", {}};
  result.lookup.entries = std::move(entries);
  return result;
}

TEST(AnkiText, DictionaryAnswerTextCollectsDistinctTrimmedTexts) {
  DictionarySense full = sense({"laufen", " rennen "}, {"to go"});
  full.part_of_speech = "verb";
  gm_dictionary::DictionaryExample example;
  example.source = localized("en", "I run.");
  example.target = localized("de", "Ich laufe.");
  full.examples.push_back(example);
  // An example of spaces alone is empty after trimming and must not add a blank line to the text.
  gm_dictionary::DictionaryExample blank;
  blank.source = localized("en", "  ");
  full.examples.push_back(blank);
  struct Case {
    std::string name;
    std::vector<DictionaryEntry> entries;
    std::string text;
  };
  // Each entry gives its headword and then the texts of the senses that apply, one per line. A
  // text already collected is dropped, also across entries: the second "laufen" goes, but "Run"
  // stays beside "run" because case counts. In the first case "run " is trimmed to "run", equals
  // the headword and goes as well.
  const std::vector<Case> cases = {
      {"equivalent equal to the headword is dropped",
       {matched("run", 1, {sense({"run "}, {"to move fast"})})},
       "run\nto move fast"},
      {"order: pos, equivalents, definitions, examples",
       {matched("run", 1, {full})},
       "run\nverb\nlaufen\nrennen\nto go\nI run.\nIch laufe."},
      {"a sense limited to another variant is passed over",
       {matched("run", 1, {sense({"other"}, {}, {2}), sense({"mine"}, {}, {1})})},
       "run\nmine"},
      {"repeats across entries are dropped",
       {matched("run", 1, {sense({"laufen"}, {})}), matched("Run", 1, {sense({"laufen"}, {})})},
       "run\nlaufen\nRun"},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lifecycle::dictionary_answer_text(c.entries), c.text);
  }
}

TEST(AnkiText, PrimaryDictionaryTextTakesTheFirstMatchingResult) {
  struct Case {
    std::string name;
    std::vector<HistoryDictionaryResult> results;
    std::optional<std::string> text;
  };
  // The first result with a match decides alone. From its first sense that applies comes an
  // equivalent or else a definition; with no such sense it is the headword. In the fourth case the
  // match is variant 1 and the sense is limited to 9, so "run" is returned and "gehen" in the next
  // result is not looked at. The text is not trimmed here: " laufen" keeps its space.
  const std::vector<Case> cases = {
      {"first equivalent of the first applicable sense",
       {result_of({matched("run", 1, {sense({}, {}, {2}), sense({" laufen", "x"}, {"d"})})})},
       " laufen"},
      {"a definition when there is no equivalent",
       {result_of({matched("run", 1, {sense({}, {"to move"})})})},
       "to move"},
      {"an empty result is passed over, the second decides",
       {result_of({}), result_of({matched("walk", 1, {sense({"gehen"}, {})})})},
       "gehen"},
      {"no qualifying sense: the headword; later results are not consulted",
       {result_of({matched("run", 1, {sense({"x"}, {}, {9})})}),
        result_of({matched("walk", 1, {sense({"gehen"}, {})})})},
       "run"},
      {"nothing matched", {result_of({}), result_of({})}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lifecycle::primary_dictionary_text(c.results), c.text);
  }
}

// Sets the path of the capture but creates no file, so each test decides whether the picture is
// there, empty or unreadable.
store::HistoryEntry loaded_entry(const fs::path& history, std::uint64_t id) {
  store::HistoryEntry e;
  e.id = id;
  e.filename = fmt::format("lookup-{}.webp", id);
  e.capture_path = history / "capture" / e.filename;
  // Half an hour before the new year in UTC. A date label made in a zone further east would say
  // Jan 1, 2026 and fail the check for Dec 31, 2025.
  e.captured_at =
      util::rfc3339::UtcTime{std::chrono::seconds{1'767'223'800}};  // 2025-12-31 23:30 UTC
  e.answer.term = "bank";
  e.source_language = "xx";
  e.target_language = "en";
  return e;
}

TEST(AnkiNote, FieldsOfAnEntry) {
  TempDir dir;
  fs::create_directories(dir.root() / "capture");
  auto e = loaded_entry(dir.root(), 42);
  e.answer.ai_context = HistoryAiContext{"entry", "Hund", {"a", "b"}, "because"};
  // Two identical results: repeats are dropped within the text of one result but not between
  // results, so the block appears twice in the note.
  e.answer.dictionaries = {result_of({matched("dog", 0, {sense({"Köter"}, {})})}),
                           result_of({matched("dog", 0, {sense({"Köter"}, {})})})};
  e.source_context = gm_source_context::SourceContext{"Docs", "docs", "Docs"};
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the note builder reads them.
  std::ofstream(e.capture_path, std::ios::binary) << "webp";

  const auto note = lifecycle::anki_note_for_entry(e);
  EXPECT_EQ(note.key, "history-42");
  EXPECT_EQ(note.word, "bank");
  EXPECT_EQ(note.translation, "Hund");  // the AI translation wins over the dictionaries
  EXPECT_EQ(note.alternatives, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(note.explanation, "because");
  EXPECT_EQ(note.dictionary, "dog\nKöter\ndog\nKöter");  // blocks are not compared
  EXPECT_EQ(note.source, "Docs");
  EXPECT_EQ(note.language_pair, "xx to English");
  EXPECT_EQ(note.captured_at, "Dec 31, 2025");
  EXPECT_EQ(note.tags, (std::vector<std::string>{"glimmary"}));
  ASSERT_TRUE(note.screenshot);
  EXPECT_EQ(note.screenshot->file_name, "lookup-42.webp");
  EXPECT_EQ(note.screenshot->data, (std::vector<std::uint8_t>{'w', 'e', 'b', 'p'}));

  // Without AI context: the dictionaries decide, then the term.
  e.answer.ai_context.reset();
  e.source_context.reset();
  const auto dictionary_note = lifecycle::anki_note_for_entry(e);
  EXPECT_EQ(dictionary_note.translation, "Köter");
  EXPECT_TRUE(dictionary_note.alternatives.empty());
  EXPECT_EQ(dictionary_note.explanation, "");
  EXPECT_EQ(dictionary_note.source, "");
  // A result without entries still counts as no match, so the translation becomes the term and the
  // dictionary field stays empty.
  e.answer.dictionaries = {result_of({})};
  EXPECT_EQ(lifecycle::anki_note_for_entry(e).translation, "bank");
  EXPECT_EQ(lifecycle::anki_note_for_entry(e).dictionary, "");
  e.answer.dictionaries.clear();
  e.source_language = "de";
  EXPECT_EQ(lifecycle::anki_note_for_entry(e).language_pair, "German to English");
}

TEST(AnkiNote, UnreadableCaptureGivesNoPictureAndWarnsOnlyWhenItExists) {
  TempDir dir;
  fs::create_directories(dir.root() / "capture");
  // Has to exist before the notes are built, so that it sees the warnings they log.
  gm_log::Capture logs;
  auto missing = loaded_entry(dir.root(), 1);
  EXPECT_FALSE(lifecycle::anki_note_for_entry(missing).screenshot);

  auto empty = loaded_entry(dir.root(), 2);
  // Opening the stream is enough to create the file, which stays at zero bytes. An empty capture
  // gives no picture, just like a missing one.
  std::ofstream(empty.capture_path).flush();
  EXPECT_FALSE(lifecycle::anki_note_for_entry(empty).screenshot);
  // Checked before the third case, so the count covers exactly the missing and the empty capture,
  // neither of which deserves a warning.
  EXPECT_EQ(logs.count("History capture unreadable for Anki export"), 0u);

  // A folder where the capture should be cannot be read as a file.
  auto unreadable = loaded_entry(dir.root(), 3);
  fs::create_directory(unreadable.capture_path);
  EXPECT_FALSE(lifecycle::anki_note_for_entry(unreadable).screenshot);
  EXPECT_EQ(logs.count("History capture unreadable for Anki export"), 1u);
  EXPECT_TRUE(logs.find("History capture unreadable for Anki export",
                        {{"operation", "history_export"},
                         {"path", unreadable.capture_path.string()},
                         {"error", "Is a directory"}}));
}

// The package's entries by name, read back with libzip.
std::map<std::string, std::string> unzip(const fs::path& path) {
  std::map<std::string, std::string> out;
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!archive) {
    // Records the failure without leaving the function, because the fatal assertions of GoogleTest
    // can only be used in functions returning void. The caller then gets an empty map and its own
    // checks fail too.
    ADD_FAILURE() << "not a zip archive: " << code;
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    // The buffer gets the uncompressed size from the archive's index, so a single read can take
    // the whole entry.
    std::string data(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    zip_fread(file, data.data(), stat.size);
    zip_fclose(file);
    // The name belongs to the archive, so it is copied into the map's key before the archive is
    // closed.
    out[stat.name] = std::move(data);
  }
  // Closes the archive without writing anything back, which suits one that was only opened for
  // reading.
  zip_discard(archive);
  return out;
}

TEST_F(Export, AnkiPackageHoldsANotePerEntry) {
  store_three();
  // The note of entry 3 must still be made, just without its picture.
  fs::remove(dir_.root() / "history" / "capture" / "lookup-3.webp");  // deleted: no picture
  const auto destination = out_ / "glimmary.apkg";
  auto result = lifecycle::export_history(*db_, HistoryExportFormat::Anki, destination);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->count, 3u);
  EXPECT_EQ(folder(out_), (std::vector<std::string>{"glimmary.apkg"}));

  auto entries = unzip(destination);
  // The collection, the media list and two pictures. Entry 3 has lost its capture, so number 0
  // goes to the picture of entry 2 and 1 to that of entry 1.
  EXPECT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries["media"], R"({"0":"glimmary-history-2.webp","1":"glimmary-history-1.webp"})");
  EXPECT_EQ(entries["0"], std::string("\x01\x02\x03", 3));
  const auto collection = dir_.root() / "collection.anki2";
  // SQLite opens a database by its path, so the collection is written out of the archive to a file
  // first.
  std::ofstream(collection, std::ios::binary) << entries["collection.anki2"];
  RawDb db(collection);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM notes"), 3);
  // Anki keeps all fields of a note in one column, separated by this character. Two in a row
  // therefore mean an empty field.
  const std::string us = "\x1f";
  // The due number follows the export order, so 0 is the newest entry and 1 is entry 2. The
  // alternatives are joined with <br> and quotes are escaped as HTML. The formula term has no
  // apostrophe, which is added for CSV only. The missing source leaves an empty field between the
  // dictionary text and the language pair.
  EXPECT_EQ(db.text("SELECT flds FROM notes JOIN cards ON cards.nid = notes.id WHERE due = 1"),
            "history-2" + us + "=SUM(A1)" + us + "Summe" + us + "a, b<br>c" + us +
                "say &quot;hi&quot;" + us + "run\nto move fast" + us + us + "xx to English" + us +
                "Jan 1, 2026" + us + "<img src=\"glimmary-history-2.webp\">");
  // Alternatives, explanation and dictionary text are empty, hence the four separators before
  // "Terminal". The one at the very end stands before the empty picture field.
  EXPECT_EQ(db.text("SELECT flds FROM notes JOIN cards ON cards.nid = notes.id WHERE due = 0"),
            "history-3" + us + "bank" + us + "Bank" + us + us + us + us + "Terminal" + us +
                "English to German" + us + "Jan 1, 2026" + us);
  EXPECT_EQ(db.text("SELECT tags FROM notes LIMIT 1"), " glimmary ");
  EXPECT_EQ(db.text("SELECT json_extract(decks, '$.1700000002.name') FROM col"), "Glimmary");
  // Compared with what the package library itself returns, so a new wording of the templates does
  // not need a change here.
  EXPECT_EQ(db.text("SELECT json_extract(models, '$.1700000001.tmpls[0].qfmt') FROM col"),
            gm_anki_apkg::front_template());
  EXPECT_EQ(db.text("SELECT json_extract(models, '$.1700000001.tmpls[0].afmt') FROM col"),
            gm_anki_apkg::back_template());

  // The folder is missing and is not created. The message has two layers: the export puts its own
  // prefix before the text of the package writer.
  auto failed =
      lifecycle::export_history(*db_, HistoryExportFormat::Anki, out_ / "none" / "x.apkg");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "failed to write Anki package: failed to write APKG file");
}

TEST_F(Export, StoreOperationAnswersOnTheReplyChannel) {
  store_three();
  // The operation wants shared ownership of the database, so the fixture hands it over and db_ is
  // null from here on.
  std::shared_ptr<store::HistoryDatabase> shared = std::move(db_);
  auto [tx, rx] = velm::unbounded<store::HistoryExportResult>();
  const auto destination = out_ / "h.json";
  // The sending end of the channel travels inside the operation, which is how the result gets back
  // to whoever asked for the export.
  auto outcome = store::run_operation(
      {store::HistoryOperation::Export{destination, HistoryExportFormat::Json, tx}}, shared);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);  // the loaded entries stay as they are
  // Does not wait, so the test also shows that the reply has been sent by the time run_operation
  // returns.
  auto reply = rx.try_recv();
  ASSERT_TRUE(reply);
  // The first dereference takes the message out of the receive result, the second takes the
  // summary out of the export result.
  EXPECT_EQ(**reply, (store::HistoryExportSummary{destination, 3}));
  // The beginning is enough to tell that the JSON format was used; the complete document is
  // compared in the test of that format.
  EXPECT_TRUE(read_bytes(destination).starts_with("[\n  {\n    \"answer\": {"));
}

}  // namespace
}  // namespace glimmary::history
