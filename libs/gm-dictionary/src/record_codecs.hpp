#pragma once

// Field codecs shared by the article and lookup records: kinds and roles are read as signed
// 64-bit integers and range-checked, failing with the pack error's own text.

#include "gm-dictionary/article.hpp"
#include "gm-dictionary/pack_error.hpp"

#include <gm-json/record.hpp>

namespace gm_dictionary::detail {

template <class T, std::int64_t Max, class Error>
struct RangedNumberCodec {
  using value_type = T;
  std::expected<T, gm_json::Error> read(gm_json::Reader& reader) const {
    auto value = reader.read_integer<std::int64_t>();
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value < 0 || *value > Max) {
      // No position: the enclosing record adds it.
      return std::unexpected(gm_json::Error::custom(DictionaryPackError(Error{*value}).display()));
    }
    return static_cast<T>(*value);
  }
  void write(gm_json::Writer& writer, const T& value) const { writer.integer(value); }
};

using FormKindCodec =
    RangedNumberCodec<DictionaryFormKind, kMaxFormKind, DictionaryPackError::InvalidFormKind>;
using SenseRoleCodec =
    RangedNumberCodec<DictionarySenseRole, kMaxSenseRole, DictionaryPackError::InvalidSenseRole>;

}  // namespace gm_dictionary::detail
