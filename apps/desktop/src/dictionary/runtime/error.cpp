/*
 * Turns a DictionaryCatalogError into text in three forms: the name of its alternative, a readable
 * message and a dump of its fields. Each form visits the same variant, value_, with one lambda per
 * alternative. There is no catch-all lambda, so an alternative added to the variant does not
 * compile until all three visits handle it. debug builds on variant_name for its heading. All
 * three only read the error, so they can be called in any order and repeatedly.
 */
#include "dictionary/runtime/error.hpp"

#include <fmt/format.h>

namespace glimmary::dictionary::runtime {
namespace {

// Merges several lambdas into one object that inherits each call operator. std::visit then picks
// the right one by overload resolution on the type of the held alternative.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets Overloaded{...} work out its base types from the lambdas, whose types have no names to
// write down.
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

using E = DictionaryCatalogError;

// Used by display, where paths stand unquoted in the sentence. debug has its own helper, which
// adds quotes.
std::string show(const std::filesystem::path& path) {
  return path.string();
}

}  // namespace

// Each name is a string literal, so the returned view stays valid after the error object is gone.
std::string_view DictionaryCatalogError::variant_name() const {
  // std::visit needs one return type for all lambdas; here it is const char*, turned into the view
  // on return.
  return std::visit(Overloaded{
                        [](const E::ReadDir&) { return "ReadDir"; },
                        [](const E::CreateDir&) { return "CreateDir"; },
                        [](const E::WritePack&) { return "WritePack"; },
                        [](const E::RenamePack&) { return "RenamePack"; },
                        [](const E::ValidatePack&) { return "ValidatePack"; },
                        [](const E::CatalogRead&) { return "CatalogRead"; },
                        [](const E::CatalogJson&) { return "CatalogJson"; },
                        [](const E::CatalogSchemaVersion&) { return "CatalogSchemaVersion"; },
                        [](const E::EmptyCatalog&) { return "EmptyCatalog"; },
                        [](const E::InvalidCatalogIndex&) { return "InvalidCatalogIndex"; },
                        [](const E::InvalidCatalogPack&) { return "InvalidCatalogPack"; },
                        [](const E::CatalogPackMissing&) { return "CatalogPackMissing"; },
                        [](const E::Network&) { return "Network"; },
                        [](const E::HashPack&) { return "HashPack"; },
                        [](const E::SizeMismatch&) { return "SizeMismatch"; },
                        [](const E::HashMismatch&) { return "HashMismatch"; },
                        [](const E::DecodePack&) { return "DecodePack"; },
                        [](const E::RemovePack&) { return "RemovePack"; },
                    },
                    value_);
}

// One line of prose per alternative, with the cause last where the alternative holds one.
std::string DictionaryCatalogError::display() const {
  return std::visit(
      Overloaded{
          [](const E::ReadDir& e) {
            return fmt::format("failed to read dictionary pack directory {}: {}", show(e.path),
                               e.source);
          },
          [](const E::CreateDir& e) {
            return fmt::format("failed to create dictionary pack directory {}: {}", show(e.path),
                               e.source);
          },
          [](const E::WritePack& e) {
            return fmt::format("failed to write starter dictionary pack {}: {}", show(e.path),
                               e.source);
          },
          [](const E::RenamePack& e) {
            return fmt::format("failed to install starter dictionary pack {} -> {}: {}",
                               show(e.from), show(e.to), e.source);
          },
          [](const E::ValidatePack& e) {
            // The source is an error object with texts of its own, so its display text is appended
            // and the message reads as a chain from the outer step to the inner cause.
            return fmt::format("failed to validate starter dictionary pack {}: {}", show(e.path),
                               e.source.display());
          },
          [](const E::CatalogRead& e) {
            return fmt::format("failed to read dictionary catalog {}: {}", show(e.path), e.source);
          },
          [](const E::CatalogJson& e) {
            // The path can also be the label of the built-in catalog, which then appears here in
            // place of a file path.
            return fmt::format("failed to parse dictionary catalog {}: {}", show(e.path),
                               e.source.display());
          },
          [](const E::CatalogSchemaVersion& e) {
            // The sentence names the actual version first, although parse_catalog fills expected
            // first. A catalog of version 3 reads "has schema version 3, expected 4".
            return fmt::format("dictionary catalog {} has schema version {}, expected {}",
                               show(e.path), e.actual, e.expected);
          },
          [](const E::EmptyCatalog& e) {
            return fmt::format("dictionary catalog {} is empty", show(e.path));
          },
          [](const E::InvalidCatalogIndex& e) {
            return fmt::format("dictionary catalog {} has invalid field {}", show(e.path), e.field);
          },
          [](const E::InvalidCatalogPack& e) {
            // This alternative is filled without the catalog's path, so only the pack id locates
            // the fault. A second pack for a language pair already taken reads "has invalid field
            // language_pair". If the id itself is empty, the message has a gap where the id would
            // stand.
            return fmt::format("dictionary catalog pack {} has invalid field {}", e.pack_id,
                               e.field);
          },
          [](const E::CatalogPackMissing& e) {
            return fmt::format("dictionary catalog pack {} is missing from the active catalog",
                               e.pack_id);
          },
          [](const E::Network& e) {
            // Names the URL instead of a path.
            return fmt::format("network error while accessing {}: {}", e.url, e.message);
          },
          [](const E::HashPack& e) {
            return fmt::format("failed to hash dictionary pack {}: {}", show(e.path), e.source);
          },
          [](const E::SizeMismatch& e) {
            // Here the expected value comes first and the actual one second, the reverse of the
            // schema version message above. Both values have the same type, so swapped arguments
            // would still compile.
            return fmt::format("size mismatch for dictionary pack {} at {}: expected {}, got {}",
                               e.pack_id, show(e.path), e.expected, e.actual);
          },
          [](const E::HashMismatch& e) {
            return fmt::format("hash mismatch for dictionary pack {} at {}: expected {}, got {}",
                               e.pack_id, show(e.path), e.expected, e.actual);
          },
          [](const E::DecodePack& e) {
            return fmt::format("failed to decode compressed dictionary pack {} -> {}: {}",
                               show(e.from), show(e.to), e.source);
          },
          [](const E::RemovePack& e) {
            return fmt::format("failed to remove dictionary pack {}: {}", show(e.path), e.source);
          },
      },
      value_);
}

// Gives every field by name, in a form that keeps odd characters visible. For a blank title it
// yields InvalidCatalogPack { pack_id: "glimmary-de-en", field: "title" }.
std::string DictionaryCatalogError::debug() const {
  // fmt's "?" format puts the text in quotes and escapes special characters, so a line break
  // inside a message shows as \n and the dump stays on one line.
  auto q = [](const auto& text) { return fmt::format("{:?}", text); };
  auto p = [&](const std::filesystem::path& path) { return q(path.string()); };
  std::string fields = std::visit(
      Overloaded{
          [&](const E::ReadDir& e) {
            return fmt::format("path: {}, source: {}", p(e.path), q(e.source));
          },
          [&](const E::CreateDir& e) {
            return fmt::format("path: {}, source: {}", p(e.path), q(e.source));
          },
          [&](const E::WritePack& e) {
            return fmt::format("path: {}, source: {}", p(e.path), q(e.source));
          },
          [&](const E::RenamePack& e) {
            return fmt::format("from: {}, to: {}, source: {}", p(e.from), p(e.to), q(e.source));
          },
          [&](const E::ValidatePack& e) {
            // The nested dump goes in without q: it is already structured, and quoting it would
            // escape its inner quotes.
            return fmt::format("path: {}, source: {}", p(e.path), e.source.debug());
          },
          [&](const E::CatalogRead& e) {
            return fmt::format("path: {}, source: {}", p(e.path), q(e.source));
          },
          [&](const E::CatalogJson& e) {
            // Unlike the source of ValidatePack, the JSON error goes in as its display text, so it
            // is quoted like any other string.
            return fmt::format("path: {}, source: {}", p(e.path), q(e.source.display()));
          },
          [&](const E::CatalogSchemaVersion& e) {
            // Numbers stand without quotes, which sets them apart from text fields.
            return fmt::format("path: {}, expected: {}, actual: {}", p(e.path), e.expected,
                               e.actual);
          },
          [&](const E::EmptyCatalog& e) { return fmt::format("path: {}", p(e.path)); },
          [&](const E::InvalidCatalogIndex& e) {
            return fmt::format("path: {}, field: {}", p(e.path), q(e.field));
          },
          [&](const E::InvalidCatalogPack& e) {
            return fmt::format("pack_id: {}, field: {}", q(e.pack_id), q(e.field));
          },
          [&](const E::CatalogPackMissing& e) { return fmt::format("pack_id: {}", q(e.pack_id)); },
          [&](const E::Network& e) {
            return fmt::format("url: {}, message: {}", q(e.url), q(e.message));
          },
          [&](const E::HashPack& e) {
            return fmt::format("path: {}, source: {}", p(e.path), q(e.source));
          },
          [&](const E::SizeMismatch& e) {
            return fmt::format("pack_id: {}, path: {}, expected: {}, actual: {}", q(e.pack_id),
                               p(e.path), e.expected, e.actual);
          },
          [&](const E::HashMismatch& e) {
            // The digests are text and get quotes, while the sizes in SizeMismatch above are plain
            // numbers, though the fields have the same names.
            return fmt::format("pack_id: {}, path: {}, expected: {}, actual: {}", q(e.pack_id),
                               p(e.path), q(e.expected), q(e.actual));
          },
          [&](const E::DecodePack& e) {
            return fmt::format("from: {}, to: {}, source: {}", p(e.from), p(e.to), q(e.source));
          },
          [&](const E::RemovePack& e) {
            return fmt::format("path: {}, source: {}", p(e.path), q(e.source));
          },
      },
      value_);
  // The outer doubled braces print as single ones around the fields. An EmptyCatalog gives
  // EmptyCatalog { path: "..." }.
  return fmt::format("{} {{ {} }}", variant_name(), fields);
}

}  // namespace glimmary::dictionary::runtime
