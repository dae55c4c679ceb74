#include "gm-dictionary/pack_error.hpp"

#include <fmt/format.h>

namespace gm_dictionary {
namespace {

template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

using E = DictionaryPackError;

}  // namespace

std::string SqliteError::debug() const {
  return fmt::format("SqliteError {{ code: {}, message: {:?} }}", code, message);
}

std::string_view DictionaryPackError::variant_name() const {
  return std::visit(
      Overloaded{
          [](const E::Sqlite&) { return "Sqlite"; },
          [](const E::UnsupportedFormatVersion&) { return "UnsupportedFormatVersion"; },
          [](const E::UnsupportedNormalizationContractVersion&) {
            return "UnsupportedNormalizationContractVersion";
          },
          [](const E::MissingMetadataKey&) { return "MissingMetadataKey"; },
          [](const E::InvalidMetadata&) { return "InvalidMetadata"; },
          [](const E::InvalidData&) { return "InvalidData"; },
          [](const E::InvalidArticle&) { return "InvalidArticle"; },
          [](const E::InvalidFormKind&) { return "InvalidFormKind"; },
          [](const E::InvalidSenseRole&) { return "InvalidSenseRole"; },
          [](const E::InvalidSearchTier&) { return "InvalidSearchTier"; },
          [](const E::InvalidLookupRequest&) { return "InvalidLookupRequest"; },
          [](const E::MissingSchemaObject&) { return "MissingSchemaObject"; },
          [](const E::InvalidReference&) { return "InvalidReference"; },
      },
      value_);
}

std::string DictionaryPackError::display() const {
  return std::visit(
      Overloaded{
          [](const E::Sqlite& e) {
            return fmt::format("SQLite dictionary error: {}", e.error.message);
          },
          [](const E::UnsupportedFormatVersion& e) {
            return fmt::format(
                "unsupported dictionary pack format version {}; supported version is {}", e.found,
                e.supported);
          },
          [](const E::UnsupportedNormalizationContractVersion& e) {
            return fmt::format(
                "unsupported dictionary normalization contract version {}; supported version is {}",
                e.found, e.supported);
          },
          [](const E::MissingMetadataKey& e) {
            return fmt::format("missing dictionary pack metadata key {}", e.key);
          },
          [](const E::InvalidMetadata& e) {
            return fmt::format("invalid dictionary pack metadata field {}: {}", e.field, e.reason);
          },
          [](const E::InvalidData& e) {
            return fmt::format("invalid dictionary pack data field {}: {}", e.field, e.reason);
          },
          [](const E::InvalidArticle& e) {
            return fmt::format("invalid dictionary article for entry {}: {}", e.entry_id, e.reason);
          },
          [](const E::InvalidFormKind& e) {
            return fmt::format("invalid dictionary form kind {}", e.value);
          },
          [](const E::InvalidSenseRole& e) {
            return fmt::format("invalid dictionary sense role {}", e.value);
          },
          [](const E::InvalidSearchTier& e) {
            return fmt::format("invalid dictionary search tier {}", e.value);
          },
          [](const E::InvalidLookupRequest& e) {
            // Count first, then the field's name.
            return fmt::format("dictionary lookup request has {} {}; at most {} are supported",
                               e.actual, e.field, e.limit);
          },
          [](const E::MissingSchemaObject& e) {
            return fmt::format("missing dictionary pack schema {} {}", e.object_kind, e.name);
          },
          [](const E::InvalidReference& e) {
            return fmt::format("invalid dictionary pack reference {}: {} has no {}", e.field,
                               e.value, e.target);
          },
      },
      value_);
}

std::string DictionaryPackError::debug() const {
  const std::string_view name = variant_name();
  return std::visit(
      Overloaded{
          [&](const E::Sqlite& e) { return fmt::format("{}({})", name, e.error.debug()); },
          [&](const E::UnsupportedFormatVersion& e) {
            return fmt::format("{} {{ found: {}, supported: {} }}", name, e.found, e.supported);
          },
          [&](const E::UnsupportedNormalizationContractVersion& e) {
            return fmt::format("{} {{ found: {}, supported: {} }}", name, e.found, e.supported);
          },
          [&](const E::MissingMetadataKey& e) {
            return fmt::format("{} {{ key: {:?} }}", name, e.key);
          },
          [&](const E::InvalidMetadata& e) {
            return fmt::format("{} {{ field: {:?}, reason: {:?} }}", name, e.field, e.reason);
          },
          [&](const E::InvalidData& e) {
            return fmt::format("{} {{ field: {:?}, reason: {:?} }}", name, e.field, e.reason);
          },
          [&](const E::InvalidArticle& e) {
            return fmt::format("{} {{ entry_id: {}, reason: {:?} }}", name, e.entry_id, e.reason);
          },
          [&](const E::InvalidFormKind& e) {
            return fmt::format("{} {{ value: {} }}", name, e.value);
          },
          [&](const E::InvalidSenseRole& e) {
            return fmt::format("{} {{ value: {} }}", name, e.value);
          },
          [&](const E::InvalidSearchTier& e) {
            return fmt::format("{} {{ value: {} }}", name, e.value);
          },
          [&](const E::InvalidLookupRequest& e) {
            return fmt::format("{} {{ field: {:?}, actual: {}, limit: {} }}", name, e.field,
                               e.actual, e.limit);
          },
          [&](const E::MissingSchemaObject& e) {
            return fmt::format("{} {{ object_kind: {:?}, name: {:?} }}", name, e.object_kind,
                               e.name);
          },
          [&](const E::InvalidReference& e) {
            return fmt::format("{} {{ field: {:?}, value: {}, target: {:?} }}", name, e.field,
                               e.value, e.target);
          },
      },
      value_);
}

}  // namespace gm_dictionary
