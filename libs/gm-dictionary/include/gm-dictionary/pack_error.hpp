/*
 * Carries one pack failure as a value: a variant holds one case struct at a time, each with the
 * data its message needs. Code builds a case, lets it convert to the error type on return, and
 * callers either pick the case apart through get and value or turn it into text. Equality goes
 * member by member, so two errors match only when they hold the same case with equal fields.
 */
#pragma once

// The one error type of the dictionary pack library: pack open, lookup and article decode.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace gm_dictionary {

// An error of the SQLite access layer, kept as its result code and its own text.
struct SqliteError {
  int code = 0;
  std::string message;

  std::string debug() const;
  friend bool operator==(const SqliteError&, const SqliteError&) = default;
};

class DictionaryPackError {
 public:
  struct Sqlite {
    SqliteError error;
    bool operator==(const Sqlite&) const = default;
  };
  struct UnsupportedFormatVersion {
    std::int64_t found = 0;
    std::int64_t supported = 0;
    bool operator==(const UnsupportedFormatVersion&) const = default;
  };
  struct UnsupportedNormalizationContractVersion {
    std::int64_t found = 0;
    std::int64_t supported = 0;
    bool operator==(const UnsupportedNormalizationContractVersion&) const = default;
  };
  struct MissingMetadataKey {
    std::string key;
    bool operator==(const MissingMetadataKey&) const = default;
  };
  // Article validation returns this too, when the pack's source language code is not supported:
  // the fault then lies with the pack, not with one entry.
  struct InvalidMetadata {
    std::string field;
    std::string reason;
    bool operator==(const InvalidMetadata&) const = default;
  };
  struct InvalidData {
    std::string field;
    std::string reason;
    bool operator==(const InvalidData&) const = default;
  };
  // Marks an article that was too long, could not be read as JSON or broke a validation rule. The
  // reason is readable text written at the point of failure.
  struct InvalidArticle {
    std::int64_t entry_id = 0;
    std::string reason;
    bool operator==(const InvalidArticle&) const = default;
  };
  struct InvalidFormKind {
    std::int64_t value = 0;
    bool operator==(const InvalidFormKind&) const = default;
  };
  struct InvalidSenseRole {
    std::int64_t value = 0;
    bool operator==(const InvalidSenseRole&) const = default;
  };
  struct InvalidSearchTier {
    std::int64_t value = 0;
    bool operator==(const InvalidSearchTier&) const = default;
  };
  struct InvalidLookupRequest {
    std::string field;
    std::size_t actual = 0;
    std::size_t limit = 0;
    bool operator==(const InvalidLookupRequest&) const = default;
  };
  struct MissingSchemaObject {
    std::string object_kind;
    std::string name;
    bool operator==(const MissingSchemaObject&) const = default;
  };
  struct InvalidReference {
    std::string field;
    std::int64_t value = 0;
    std::string target;
    bool operator==(const InvalidReference&) const = default;
  };

  using Value =
      std::variant<Sqlite, UnsupportedFormatVersion, UnsupportedNormalizationContractVersion,
                   MissingMetadataKey, InvalidMetadata, InvalidData, InvalidArticle,
                   InvalidFormKind, InvalidSenseRole, InvalidSearchTier, InvalidLookupRequest,
                   MissingSchemaObject, InvalidReference>;

  // Left implicit so that a case struct can be returned where the error type is expected. The
  // first two constraints matter for overload choice: without them this forwarding template would
  // beat the copy constructor for a non-const error, and a SqliteError could be drawn here instead
  // of to its own constructor.
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, DictionaryPackError> &&
           !std::is_same_v<std::remove_cvref_t<T>, SqliteError> &&
           std::is_constructible_v<Value, T&&>) DictionaryPackError(T&& variant)
      : value_(std::forward<T>(variant)) {}
  // SQLite failures pass up without a mapping at each call.
  DictionaryPackError(SqliteError error) : value_(Sqlite{std::move(error)}) {}

  const Value& value() const { return value_; }
  // Null when another case is held, so a caller can test and read in one step. The pointer aims
  // into this object and must not outlive it.
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }
  std::string_view variant_name() const;

  // The text the program shows or logs.
  std::string display() const;
  // Variant name with named fields, for logging inside another error.
  std::string debug() const;

  friend bool operator==(const DictionaryPackError&, const DictionaryPackError&) = default;

 private:
  Value value_;
};

}  // namespace gm_dictionary
