/*
 * Pins the two texts of a DictionaryPackError: the display sentence and the debug form that names
 * the variant and its fields. The first test runs a table of errors against both expected strings,
 * so a changed word, field name or field order fails. The second checks how a plain SqliteError
 * becomes a DictionaryPackError, and how such an error is told apart and compared.
 */
#include "gm-dictionary/pack_error.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

namespace {

using gm_dictionary::DictionaryPackError;
using gm_dictionary::SqliteError;
using E = DictionaryPackError;

// One row of the table: an error and the exact text of each form. The error member takes a
// SqliteError or a variant directly, through implicit conversion.
struct ErrorCase {
  DictionaryPackError error;
  std::string display;
  std::string debug;
};

TEST(DictionaryPackError, DisplayAndDebugTexts) {
  // Negative numbers such as -2 and -7 must keep their sign in both texts. The SQLite code shows
  // only in the debug form; the display carries the message alone.
  const std::vector<ErrorCase> cases = {
      {SqliteError{1, "no such table: forms"}, "SQLite dictionary error: no such table: forms",
       "Sqlite(SqliteError { code: 1, message: \"no such table: forms\" })"},
      {E::UnsupportedFormatVersion{3, 4},
       "unsupported dictionary pack format version 3; supported version is 4",
       "UnsupportedFormatVersion { found: 3, supported: 4 }"},
      {E::UnsupportedNormalizationContractVersion{-2, 1},
       "unsupported dictionary normalization contract version -2; supported version is 1",
       "UnsupportedNormalizationContractVersion { found: -2, supported: 1 }"},
      {E::MissingMetadataKey{"title"}, "missing dictionary pack metadata key title",
       "MissingMetadataKey { key: \"title\" }"},
      {E::InvalidMetadata{"meta.id", "must match installed file name"},
       "invalid dictionary pack metadata field meta.id: must match installed file name",
       "InvalidMetadata { field: \"meta.id\", reason: \"must match installed file name\" }"},
      {E::InvalidData{"entries.rank for entry 5", "must be finite"},
       "invalid dictionary pack data field entries.rank for entry 5: must be finite",
       "InvalidData { field: \"entries.rank for entry 5\", reason: \"must be finite\" }"},
      {E::InvalidArticle{-7, "missing field `c` at line 1 column 9"},
       "invalid dictionary article for entry -7: missing field `c` at line 1 column 9",
       "InvalidArticle { entry_id: -7, reason: \"missing field `c` at line 1 column 9\" }"},
      {E::InvalidFormKind{5}, "invalid dictionary form kind 5", "InvalidFormKind { value: 5 }"},
      {E::InvalidSenseRole{-1}, "invalid dictionary sense role -1",
       "InvalidSenseRole { value: -1 }"},
      {E::InvalidSearchTier{4}, "invalid dictionary search tier 4",
       "InvalidSearchTier { value: 4 }"},
      {E::InvalidLookupRequest{"strong context tokens", 40, 32},
       "dictionary lookup request has 40 strong context tokens; at most 32 are supported",
       "InvalidLookupRequest { field: \"strong context tokens\", actual: 40, limit: 32 }"},
      {E::MissingSchemaObject{"column", "forms.tier"},
       "missing dictionary pack schema column forms.tier",
       "MissingSchemaObject { object_kind: \"column\", name: \"forms.tier\" }"},
      {E::InvalidReference{"forms.variant_id", 7, "article.v.i"},
       "invalid dictionary pack reference forms.variant_id: 7 has no article.v.i",
       "InvalidReference { field: \"forms.variant_id\", value: 7, target: \"article.v.i\" }"},
      // Texts are quoted with their quotes escaped in the debug form, shown raw in the display.
      {E::InvalidArticle{1, "a \"quoted\" \\ reason"},
       "invalid dictionary article for entry 1: a \"quoted\" \\ reason",
       "InvalidArticle { entry_id: 1, reason: \"a \\\"quoted\\\" \\\\ reason\" }"},
  };
  for (const ErrorCase& c : cases) {
    // A failure then prints the row's display text, which tells which row of the loop it came
    // from.
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(DictionaryPackError, SqliteErrorsConvertImplicitly) {
  // The return type forces the conversion: std::unexpected holds a SqliteError, and the expected
  // type must turn it into a DictionaryPackError without a cast.
  const auto failing = []() -> std::expected<int, DictionaryPackError> {
    return std::unexpected(SqliteError{11, "database disk image is malformed"});
  };
  const auto result = failing();
  ASSERT_FALSE(result.has_value());
  const auto* sqlite = result.error().get<E::Sqlite>();
  // A null pointer would mean that another variant is held; stopping here keeps the next line from
  // reading through it.
  ASSERT_NE(sqlite, nullptr);
  EXPECT_EQ(sqlite->error.code, 11);
  EXPECT_EQ(result.error().variant_name(), "Sqlite");
  EXPECT_EQ(result.error(),
            DictionaryPackError(SqliteError{11, "database disk image is malformed"}));
  // Same number 11, other variant: equality must look at the kind of error as well as its values.
  EXPECT_NE(result.error(), DictionaryPackError(E::InvalidFormKind{11}));
}

}  // namespace
