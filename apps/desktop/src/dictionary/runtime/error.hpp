/*
 * Failures travel as a tagged value: each nested struct carries the paths, ids or texts that
 * belong to one kind of failure, and a single variant holds whichever occurred. Callers build a
 * struct and let it convert implicitly to the class, usually inside std::unexpected. Readers take
 * it apart with `value()` or `get<T>()`, or ask for one of the text forms. Defaulted comparisons
 * on the structs make whole errors comparable.
 */
#pragma once

// The one error enumeration of the dictionary library: catalog, install, scan and the store all
// report their failures as one of these variants, and users see its text.

#include "gm-dictionary/pack_error.hpp"
#include "gm-json/error.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace glimmary::dictionary::runtime {

class DictionaryCatalogError {
 public:
  // `source` of the file-system variants is the underlying error's own text.
  struct ReadDir {
    std::filesystem::path path;
    std::string source;
    bool operator==(const ReadDir&) const = default;
  };
  struct CreateDir {
    std::filesystem::path path;
    std::string source;
    bool operator==(const CreateDir&) const = default;
  };
  struct WritePack {
    std::filesystem::path path;
    std::string source;
    bool operator==(const WritePack&) const = default;
  };
  struct RenamePack {
    std::filesystem::path from;
    std::filesystem::path to;
    std::string source;
    bool operator==(const RenamePack&) const = default;
  };
  // Keeps the pack library's typed error instead of its text, so comparing two errors compares the
  // underlying cause too.
  struct ValidatePack {
    std::filesystem::path path;
    gm_dictionary::DictionaryPackError source;
    bool operator==(const ValidatePack&) const = default;
  };
  struct CatalogRead {
    std::filesystem::path path;
    std::string source;
    bool operator==(const CatalogRead&) const = default;
  };
  struct CatalogJson {
    std::filesystem::path path;
    gm_json::Error source;
    bool operator==(const CatalogJson&) const = default;
  };
  struct CatalogSchemaVersion {
    std::filesystem::path path;
    std::int64_t expected = 0;
    std::int64_t actual = 0;
    bool operator==(const CatalogSchemaVersion&) const = default;
  };
  struct EmptyCatalog {
    std::filesystem::path path;
    bool operator==(const EmptyCatalog&) const = default;
  };
  struct InvalidCatalogIndex {
    std::filesystem::path path;
    std::string field;
    bool operator==(const InvalidCatalogIndex&) const = default;
  };
  // `field` names the first entry found wrong, for example "id", "compressed_download_url" or
  // "meta.title".
  struct InvalidCatalogPack {
    std::string pack_id;
    std::string field;
    bool operator==(const InvalidCatalogPack&) const = default;
  };
  struct CatalogPackMissing {
    std::string pack_id;
    bool operator==(const CatalogPackMissing&) const = default;
  };
  struct Network {
    std::string url;
    std::string message;
    bool operator==(const Network&) const = default;
  };
  struct HashPack {
    std::filesystem::path path;
    std::string source;
    bool operator==(const HashPack&) const = default;
  };
  // `actual` is the size on disk. Copying and unpacking stop one byte past the limit, so an
  // oversized body for an expected 100 shows as 101, not its full length.
  struct SizeMismatch {
    std::string pack_id;
    std::filesystem::path path;
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
    bool operator==(const SizeMismatch&) const = default;
  };
  struct HashMismatch {
    std::string pack_id;
    std::filesystem::path path;
    std::string expected;
    std::string actual;
    bool operator==(const HashMismatch&) const = default;
  };
  // Covers read and write failures during unpacking as well as bad zstd data.
  struct DecodePack {
    std::filesystem::path from;
    std::filesystem::path to;
    std::string source;
    bool operator==(const DecodePack&) const = default;
  };
  struct RemovePack {
    std::filesystem::path path;
    std::string source;
    bool operator==(const RemovePack&) const = default;
  };

  using Value = std::variant<ReadDir, CreateDir, WritePack, RenamePack, ValidatePack, CatalogRead,
                             CatalogJson, CatalogSchemaVersion, EmptyCatalog, InvalidCatalogIndex,
                             InvalidCatalogPack, CatalogPackMissing, Network, HashPack,
                             SizeMismatch, HashMismatch, DecodePack, RemovePack>;

  // Implicit on purpose of use: `std::unexpected(E::WritePack{...})` converts straight to this
  // class. The first condition excludes the class itself, because otherwise this template would
  // beat the copy constructor for a non-const lvalue.
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, DictionaryCatalogError> &&
           std::is_constructible_v<Value, T&&>) DictionaryCatalogError(T&& variant)
      : value_(std::forward<T>(variant)) {}

  const Value& value() const { return value_; }
  // Null when another variant is held, so test the pointer before using it. T must be one of the
  // listed structs, or the call does not compile.
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }
  std::string_view variant_name() const;

  // The text users and logs see.
  std::string display() const;
  // The variant name with its fields by name.
  std::string debug() const;

  friend bool operator==(const DictionaryCatalogError&, const DictionaryCatalogError&) = default;

 private:
  // There is no default constructor, so an error starts out with a variant its creator chose.
  Value value_;
};

}  // namespace glimmary::dictionary::runtime
