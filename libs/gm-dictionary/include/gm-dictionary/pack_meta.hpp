#pragma once

// The validated metadata of an opened pack, from its meta table.

#include <cstdint>
#include <string>

namespace gm_dictionary {

struct DictionaryPackMeta {
  std::string id;
  std::string title;
  std::string source_language;  // exactly as stored
  std::string target_language;  // exactly as stored
  std::int64_t format_version = 0;
  std::int64_t entry_count = 0;
  std::int64_t normalization_contract_version = 0;

  friend bool operator==(const DictionaryPackMeta&, const DictionaryPackMeta&) = default;
};

}  // namespace gm_dictionary
