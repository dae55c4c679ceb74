/*
 * Tests the catalog parser, the built-in catalog, loading from disk and the texts of the catalog
 * errors. Most input is JSON text put together from a pack description whose defaults are
 * accepted, so a case spells out only what it changes and then compares the whole error value. The
 * parser takes a label beside the text: errors about the index carry that label, errors about a
 * pack carry the pack's id. The built-in catalog also depends on process-wide state, because an
 * installed starter frame replaces the figures of one entry.
 */
#include "dictionary/runtime/catalog.hpp"

#include "dictionary/starter_pack.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace glimmary::dictionary::runtime {
// GoogleTest finds PrintTo through the namespace of the argument's type, so it has to stand here
// and not among the tests. Failed comparisons then print the error's debug text.
void PrintTo(const DictionaryCatalogError& error, std::ostream* os) {
  *os << error.debug();
}
}  // namespace glimmary::dictionary::runtime

namespace {

namespace fs = std::filesystem;
using namespace glimmary::dictionary::runtime;
using E = DictionaryCatalogError;

// Sixty-four hex digits, the length of a SHA-256 digest. The two constants differ so that a mix-up
// of the packed and unpacked digests shows.
const std::string kDigest(64, 'a');
const std::string kOtherDigest(64, 'b');

// Numbers are kept as text too, so a case can write what a typed field could not hold, such as a
// size of "-1" or "1.5".
struct PackText {
  std::string id = "pack-a";
  std::string title = "Pack A";
  std::string source_language = "en";
  std::string target_language = "de";
  std::string size_bytes = "10";
  std::string sha256_hex = kDigest;
  std::string compressed_size_bytes = "5";
  std::string compressed_sha256_hex = kOtherDigest;
  std::string compressed_download_url = "https://host/dictionaries/releases/a.glimmarydict.zst";
  std::string updated_at = "2026-07-21T17:44:15.413555+00:00";
  // Goes in right before the closing brace, so a value must bring its own leading comma, as in
  // ,"note":"x".
  std::string extra;  // raw members appended

  // Values are pasted in without escaping, so a quote or backslash in a field would break the
  // JSON. The two sizes stand without quotes and reach the parser as numbers.
  std::string json() const {
    return fmt::format(
        R"({{"id":"{}","title":"{}","source_language":"{}","target_language":"{}","size_bytes":{},)"
        R"("sha256_hex":"{}","compressed_size_bytes":{},"compressed_sha256_hex":"{}",)"
        R"("compressed_download_url":"{}","updated_at":"{}"{}}})",
        id, title, source_language, target_language, size_bytes, sha256_hex, compressed_size_bytes,
        compressed_sha256_hex, compressed_download_url, updated_at, extra);
  }
};

// The schema is pasted in bare: "4" becomes a number, "4.0" a fraction and "\"4\"" a JSON string.
// No packs gives an empty array, and extra needs a leading comma just as it does in a pack.
std::string index_text(const std::vector<PackText>& packs, std::string schema = "4",
                       std::string generation = "abc",
                       std::string updated_at = "2026-01-01T00:00:00Z", std::string extra = "") {
  std::string list;
  for (const auto& p : packs) list += (list.empty() ? "" : ",") + p.json();
  return fmt::format(
      R"({{"schema_version":{},"generation":"{}","updated_at":"{}","packs":[{}]{}}})", schema,
      generation, updated_at, list, extra);
}

// Differs from the default pack in id and in target language, the two points where packs in one
// catalog may clash. The duplicate tests undo one difference at a time, so only one rule can fail.
PackText second_pack() {
  PackText p;
  p.id = "pack-b";
  p.target_language = "fr";
  return p;
}

TEST(DictionaryCatalog, EmbeddedCatalogHasTheElevenPacksInOrder) {
  auto packs = embedded_catalog();
  // GoogleTest evaluates the streamed message only when the check fails, so error() is not called
  // on a result that holds a value.
  ASSERT_TRUE(packs.has_value()) << packs.error().display();
  // Columns are id, title, source and target language, unpacked size and compressed size. The
  // order of the rows counts, because they are compared by index.
  const std::vector<
      std::tuple<std::string, std::string, std::string, std::string, std::uint64_t, std::uint64_t>>
      expected = {
          {"glimmary-de-de", "Glimmary Definitionen auf Deutsch", "de", "de", 551817216, 86091378},
          {"glimmary-de-en", "Glimmary German\u2013English", "de", "en", 254742528, 37506263},
          {"glimmary-en-en", "Glimmary Definitions in English", "en", "en", 678891520, 118986085},
          {"glimmary-en-ru", "Glimmary English\u2013Russian", "en", "ru", 48975872, 9031800},
          {"glimmary-es-en", "Glimmary Spanish\u2013English", "es", "en", 108347392, 14550617},
          {"glimmary-ja-de", "Glimmary Japanese\u2013German", "ja", "de", 159510528, 23284346},
          {"glimmary-ja-zh-hans", "Glimmary Japanese\u2013Chinese (Simplified)", "ja", "zh-Hans",
           101322752, 12648045},
          {"glimmary-pt-en", "Glimmary Portuguese\u2013English", "pt", "en", 60239872, 8216346},
          {"glimmary-ru-en", "Glimmary Russian\u2013English", "ru", "en", 283553792, 33613554},
          {"glimmary-ru-ru", "Glimmary определения на русском", "ru", "ru", 1315045376, 152286787},
          {"glimmary-zh-hans-en", "Glimmary Chinese (Simplified)\u2013English", "zh-Hans", "en",
           95170560, 15294271},
      };
  // Has to stop the test on a mismatch, since the loop below indexes the parsed packs by the
  // length of the expected list.
  ASSERT_EQ(packs->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& p = (*packs)[i];
    const auto& [id, title, source, target, size, compressed] = expected[i];
    SCOPED_TRACE(id);
    EXPECT_EQ(p.id, id);
    EXPECT_EQ(p.title, title);
    EXPECT_EQ(p.source_language, source);
    EXPECT_EQ(p.target_language, target);
    EXPECT_EQ(p.size_bytes, size);
    EXPECT_EQ(p.compressed_size_bytes, compressed);
    EXPECT_EQ(p.updated_at, "2026-07-21T17:44:15.413555+00:00");
    // The file name joins the id and the first 16 hex digits of the compressed digest, so a
    // catalog edit that changes the digest but not the URL fails here.
    EXPECT_EQ(p.compressed_download_url,
              fmt::format("https://{}/dictionaries/releases/{}-{}.glimmarydict.zst",
                          kDictionaryDownloadHost, id, p.compressed_sha256_hex.substr(0, 16)));
  }
  auto text = embedded_catalog_text();
  // Pins the raw text with its CRLF line ends; converting the embedded file to plain line feeds
  // would fail this check.
  EXPECT_NE(text.find("{\r\n  \"schema_version\": 4,\r\n  \"generation\": \"0ea582c40f9ffc2e\""),
            std::string::npos);
}

TEST(DictionaryCatalog, StarterEntryTakesTheEmbeddedFrameFigures) {
  auto previous = glimmary::dictionary::starter_pack::embedded();
  // The frame bytes are left empty, as the catalog entry needs only the figures that come with
  // them.
  glimmary::dictionary::starter_pack::install_embedded(
      {{},
       {.compressed_size = 42, .compressed_sha256 = kOtherDigest, .size = 99, .sha256 = kDigest}});
  auto packs = embedded_catalog();
  // Done ahead of the assertions, because a failing ASSERT leaves the test at once and later tests
  // would see the made-up figures.
  if (previous) glimmary::dictionary::starter_pack::install_embedded(*previous);
  ASSERT_TRUE(packs.has_value()) << packs.error().display();
  // The starter is the third entry in the built-in order.
  const auto& starter = (*packs)[2];
  EXPECT_EQ(starter.id, "glimmary-en-en");
  EXPECT_EQ(starter.compressed_size_bytes, 42u);
  EXPECT_EQ(starter.size_bytes, 99u);
  EXPECT_EQ(starter.sha256_hex, kDigest);
  EXPECT_EQ(starter.compressed_sha256_hex, kOtherDigest);
  // The URL is built again from the new digest: kOtherDigest is all b, so its first 16 digits are
  // sixteen b's.
  EXPECT_TRUE(starter.compressed_download_url.ends_with(
      "/glimmary-en-en-bbbbbbbbbbbbbbbb.glimmarydict.zst"));
}

// Spoils one field of an accepted pack at a time. Blank goes beyond ASCII: a title of U+00A0 and
// U+3000 is refused like one of plain spaces, while "  Pack" passes because it holds real text. An
// update time needs an offset and a day that exists, so 2026-02-30 fails, yet a lower-case t is
// accepted.
TEST(DictionaryCatalog, PackChecksNameTheirField) {
  struct Case {
    std::string name;
    std::function<void(PackText&)> change;
    std::string field;  // empty: accepted
  };
  // A digest is exactly 64 lower-case hex digits: 63, 65, a g or a space in front are all refused.
  // A URL is judged by its ending once a query or fragment is set aside, so "?x=1" may follow and
  // the bare suffix passes, but an x straight after the suffix or capital letters in it do not. A
  // size of 0 is accepted.
  const std::vector<Case> cases = {
      {"id with space", [](PackText& p) { p.id = "pack a"; }, "id"},
      {"id with dot", [](PackText& p) { p.id = "pack.a"; }, "id"},
      {"id with slash", [](PackText& p) { p.id = "pack/a"; }, "id"},
      {"id non-ascii", [](PackText& p) { p.id = "pack-é"; }, "id"},
      {"id empty", [](PackText& p) { p.id = ""; }, "id"},
      {"id underscore", [](PackText& p) { p.id = "Pack_9"; }, ""},
      {"title spaces", [](PackText& p) { p.title = "   "; }, "title"},
      {"title no-break spaces", [](PackText& p) { p.title = "\u00a0\u3000"; }, "title"},
      {"title leading spaces", [](PackText& p) { p.title = "  Pack"; }, ""},
      {"source blank", [](PackText& p) { p.source_language = " "; }, "source_language"},
      {"target blank", [](PackText& p) { p.target_language = ""; }, "target_language"},
      {"sha blank", [](PackText& p) { p.sha256_hex = " "; }, "sha256_hex"},
      {"compressed sha blank", [](PackText& p) { p.compressed_sha256_hex = ""; },
       "compressed_sha256_hex"},
      {"url blank", [](PackText& p) { p.compressed_download_url = " "; },
       "compressed_download_url"},
      {"updated_at blank", [](PackText& p) { p.updated_at = " "; }, "updated_at"},
      {"updated_at no offset", [](PackText& p) { p.updated_at = "2026-07-21T17:44:15"; },
       "updated_at"},
      {"updated_at bad day", [](PackText& p) { p.updated_at = "2026-02-30T17:44:15Z"; },
       "updated_at"},
      {"updated_at lower t", [](PackText& p) { p.updated_at = "2026-07-21t17:44:15-05:30"; }, ""},
      {"sha 63", [](PackText& p) { p.sha256_hex = std::string(63, 'a'); }, "sha256_hex"},
      {"sha 65", [](PackText& p) { p.sha256_hex = std::string(65, 'a'); }, "sha256_hex"},
      {"sha with g", [](PackText& p) { p.sha256_hex = std::string(63, 'a') + "g"; }, "sha256_hex"},
      {"sha surrounded by space", [](PackText& p) { p.sha256_hex = " " + kDigest; }, "sha256_hex"},
      // Computed digests are lower case, so these could never match.
      {"sha upper", [](PackText& p) { p.sha256_hex = std::string(64, 'A'); }, "sha256_hex"},
      {"sha mixed", [](PackText& p) { p.sha256_hex = std::string(63, 'a') + "F"; }, "sha256_hex"},
      {"compressed sha upper", [](PackText& p) { p.compressed_sha256_hex = std::string(64, 'B'); },
       "compressed_sha256_hex"},
      {"url query", [](PackText& p) { p.compressed_download_url += "?x=1"; }, ""},
      {"url fragment", [](PackText& p) { p.compressed_download_url += "#f"; }, ""},
      {"url suffix alone", [](PackText& p) { p.compressed_download_url = ".glimmarydict.zst"; },
       ""},
      {"url more after suffix", [](PackText& p) { p.compressed_download_url += "x"; },
       "compressed_download_url"},
      {"url capital suffix",
       [](PackText& p) { p.compressed_download_url = "https://h/a.GLIMMARYDICT.ZST"; },
       "compressed_download_url"},
      {"url no zst", [](PackText& p) { p.compressed_download_url = "https://h/a.glimmarydict"; },
       "compressed_download_url"},
      {"size zero", [](PackText& p) { p.size_bytes = "0"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pack for each row, so one row's change cannot leak into the next.
    PackText pack;
    c.change(pack);
    auto result = parse_catalog(index_text({pack}), "cat.json");
    if (c.field.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().display();
    } else {
      ASSERT_FALSE(result.has_value());
      // The id is read after the change, so the id rows expect the refused id itself in the error,
      // even when it is empty.
      EXPECT_EQ(result.error(), (E{E::InvalidCatalogPack{pack.id, c.field}}))
          << result.error().display();
    }
  }
}

TEST(DictionaryCatalog, DuplicatesFailAtTheSecondPack) {
  PackText a;
  // Becomes pack-b from en to de beside pack-a from en to de: the ids differ and only the language
  // pair clashes. The error names the later pack.
  PackText same_pair = second_pack();
  same_pair.target_language = a.target_language;
  auto pair = parse_catalog(index_text({a, same_pair}), "c");
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error(), (E{E::InvalidCatalogPack{"pack-b", "language_pair"}}));

  // Keeps the target fr, so the language pairs differ and only the id clashes.
  PackText same_id = second_pack();
  same_id.id = a.id;
  auto id = parse_catalog(index_text({a, same_id}), "c");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), (E{E::InvalidCatalogPack{"pack-a", "id"}}));

  // Language codes are compared letter by letter: zh-Hans to de and zh-hans to de count as two
  // pairs, so this catalog is accepted.
  PackText case_differs = second_pack();
  a.source_language = "zh-Hans";
  case_differs.source_language = "zh-hans";
  case_differs.target_language = a.target_language;
  EXPECT_TRUE(parse_catalog(index_text({a, case_differs}), "c").has_value());
}

// Rows with two things wrong show which check comes first. An empty pack list under schema 5
// reports the version, and one with a blank generation reports the generation, so emptiness is
// tested after both.
TEST(DictionaryCatalog, IndexChecksInOrder) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<E> error;  // nullopt: a CatalogJson error
  };
  PackText pack;
  PackText extra_member = pack;
  extra_member.extra = R"(,"note":"x")";
  std::string no_updated_at = pack.json();
  // Erases from the comma before updated_at to the end of the text. That works because it is the
  // last member json() writes, and it takes the closing brace along, which the next line puts
  // back.
  no_updated_at.erase(no_updated_at.find(R"(,"updated_at")"));
  no_updated_at += "}";
  // The rows without an error value fail while the JSON is read into typed fields.
  // 9223372036854775808 is one more than a signed 64-bit integer can hold, sizes may be neither
  // negative nor fractional, and an unknown, missing or repeated member is refused, as is text
  // after the document.
  const std::vector<Case> cases = {
      {"version 3", index_text({pack}, "3"), E{E::CatalogSchemaVersion{"L", 4, 3}}},
      {"version 5", index_text({pack}, "5"), E{E::CatalogSchemaVersion{"L", 4, 5}}},
      {"version 4.0", index_text({pack}, "4.0"), std::nullopt},
      {"version string", index_text({pack}, "\"4\""), std::nullopt},
      {"version too big", index_text({pack}, "9223372036854775808"), std::nullopt},
      {"no offset", index_text({pack}, "4", "g", "2026-01-01T00:00:00"),
       E{E::InvalidCatalogIndex{"L", "updated_at"}}},
      {"blank generation", index_text({pack}, "4", "   "),
       E{E::InvalidCatalogIndex{"L", "generation"}}},
      {"empty packs", index_text({}), E{E::EmptyCatalog{"L"}}},
      {"empty packs after bad version", index_text({}, "5"), E{E::CatalogSchemaVersion{"L", 4, 5}}},
      {"empty packs after bad generation", index_text({}, "4", ""),
       E{E::InvalidCatalogIndex{"L", "generation"}}},
      {"extra index member", index_text({pack}, "4", "g", "2026-01-01T00:00:00Z", R"(,"x":1)"),
       std::nullopt},
      {"extra pack member", index_text({extra_member}), std::nullopt},
      {"missing pack updated_at",
       R"({"schema_version":4,"generation":"g","updated_at":"2026-01-01T00:00:00Z","packs":[)" +
           no_updated_at + "]}",
       std::nullopt},
      {"negative size", index_text({[] {
         PackText p;
         p.size_bytes = "-1";
         return p;
       }()}),
       std::nullopt},
      {"fraction size", index_text({[] {
         PackText p;
         p.size_bytes = "1.5";
         return p;
       }()}),
       std::nullopt},
      {"trailing text", index_text({pack}) + " x", std::nullopt},
      {"duplicate member",
       index_text({pack}, "4", "g", "2026-01-01T00:00:00Z", R"(,"generation":"h")"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_catalog(c.text, "L");
    ASSERT_FALSE(result.has_value());
    // For JSON errors only the kind and the start of the message are compared, which leaves the
    // JSON reader's own wording free to change.
    if (c.error) {
      EXPECT_EQ(result.error(), *c.error) << result.error().display();
    } else {
      ASSERT_NE(result.error().get<E::CatalogJson>(), nullptr) << result.error().display();
      EXPECT_TRUE(result.error().display().starts_with("failed to parse dictionary catalog L: "));
    }
  }
  // White space around the document is fine, CRLF included, unlike the stray x in the table.
  EXPECT_TRUE(parse_catalog("  \r\n" + index_text({pack}) + "\r\n ", "L").has_value());
}

TEST(DictionaryCatalog, LoadCatalogReadsTheFileOrTheBuiltIn) {
  auto dir = fs::temp_directory_path() / fmt::format("dictionary_catalog_test_{}", ::getpid());
  fs::create_directories(dir);
  // Binary mode keeps the bytes as given. The stream is a temporary that closes at the end of its
  // statement, so the file is complete before its path is returned.
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  };
  // Without a path the built-in catalog is used.
  auto builtin = load_catalog(std::nullopt);
  ASSERT_TRUE(builtin.has_value());
  EXPECT_EQ(builtin->size(), 11u);

  auto good = load_catalog(write("index.json", index_text({PackText{}})));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->front().id, "pack-a");

  // For a file the label in the error is its full path.
  auto bad_version = load_catalog(write("v5.json", index_text({PackText{}}, "5")));
  ASSERT_FALSE(bad_version.has_value());
  EXPECT_EQ(bad_version.error().display(),
            fmt::format("dictionary catalog {} has schema version 5, expected 4",
                        (dir / "v5.json").string()));

  auto missing = load_catalog(dir / "absent.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            fmt::format("failed to read dictionary catalog {}: No such file or directory",
                        (dir / "absent.json").string()));

  // The byte 0xE9 is a letter in Latin-1 but here an incomplete sequence in UTF-8. It is reported
  // as a read error and not as a JSON error, although the structure around it is valid JSON.
  auto not_utf8 = load_catalog(write("latin1.json", "{\"x\":\"\xe9\"}"));
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_NE(not_utf8.error().get<E::CatalogRead>(), nullptr);
  fs::remove_all(dir);
}

TEST(DictionaryCatalogError, DisplayTexts) {
  // Built first because ValidatePack carries it inside; the outer message ends with the text of
  // this inner error.
  gm_dictionary::DictionaryPackError pack_error =
      gm_dictionary::DictionaryPackError::InvalidMetadata{"meta.id",
                                                          "must match installed file name"};
  const std::vector<std::pair<E, std::string>> cases = {
      {E::ReadDir{"/p", "denied"}, "failed to read dictionary pack directory /p: denied"},
      {E::CreateDir{"/p", "denied"}, "failed to create dictionary pack directory /p: denied"},
      {E::WritePack{"/p/a.zst.tmp", "full"},
       "failed to write starter dictionary pack /p/a.zst.tmp: full"},
      {E::RenamePack{"/p/a.tmp", "/p/a", "busy"},
       "failed to install starter dictionary pack /p/a.tmp -> /p/a: busy"},
      {E::ValidatePack{"/p/a", pack_error},
       "failed to validate starter dictionary pack /p/a: invalid dictionary pack metadata field "
       "meta.id: must match installed file name"},
      {E::CatalogRead{"/c.json", "gone"}, "failed to read dictionary catalog /c.json: gone"},
      {E::CatalogJson{"embedded dictionary catalog",
                      gm_json::Error("trailing characters", gm_json::Position{1, 3})},
       "failed to parse dictionary catalog embedded dictionary catalog: trailing characters at "
       "line 1 column 3"},
      {E::CatalogSchemaVersion{"c", 4, 5}, "dictionary catalog c has schema version 5, expected 4"},
      {E::EmptyCatalog{"c"}, "dictionary catalog c is empty"},
      {E::InvalidCatalogIndex{"c", "generation"},
       "dictionary catalog c has invalid field generation"},
      {E::InvalidCatalogPack{"x", "meta.title"},
       "dictionary catalog pack x has invalid field meta.title"},
      {E::CatalogPackMissing{"x"}, "dictionary catalog pack x is missing from the active catalog"},
      {E::Network{"https://h/a", "404"}, "network error while accessing https://h/a: 404"},
      {E::HashPack{"/p/a", "io"}, "failed to hash dictionary pack /p/a: io"},
      {E::SizeMismatch{"x", "/p/a", 10, 9},
       "size mismatch for dictionary pack x at /p/a: expected 10, got 9"},
      {E::HashMismatch{"x", "/p/a", "ab", "cd"},
       "hash mismatch for dictionary pack x at /p/a: expected ab, got cd"},
      {E::DecodePack{"/p/a.zst.tmp", "/p/a.tmp", "incomplete frame"},
       "failed to decode compressed dictionary pack /p/a.zst.tmp -> /p/a.tmp: incomplete frame"},
      {E::RemovePack{"/p/a", "denied"}, "failed to remove dictionary pack /p/a: denied"},
  };
  for (const auto& [error, text] : cases) {
    SCOPED_TRACE(error.variant_name());
    EXPECT_EQ(error.display(), text);
  }
  // debug() gives the kind with its member names, strings in quotes and numbers bare. PrintTo uses
  // this form, so it is what a failed comparison of errors shows.
  EXPECT_EQ((E{E::SizeMismatch{"x", "/p", 10, 9}}).debug(),
            R"(SizeMismatch { pack_id: "x", path: "/p", expected: 10, actual: 9 })");
}

}  // namespace
