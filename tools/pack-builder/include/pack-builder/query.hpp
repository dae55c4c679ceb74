#pragma once

// One lookup in a pack file, as dict-query prints it: the pack's own lookup with the given
// context tokens as strong tokens.

#include <gm-dictionary/pack.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace gm_pack_builder {

gm_dictionary::PackLookupOutcome query_pack(const std::filesystem::path& pack, std::string term,
                                            std::vector<std::string> context_tokens);

}  // namespace gm_pack_builder
