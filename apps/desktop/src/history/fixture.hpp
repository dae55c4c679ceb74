#pragma once

// The sample history for development and view tests: four fixed lookups with generated images,
// written through the ordinary insert, and only into an empty history.

#include "history/store.hpp"

#include <gm-dictionary/lookup_record.hpp>

#include <expected>
#include <string_view>

namespace glimmary::history::fixture {

// Writes the four samples when the history is empty; a load or insert error is returned as it
// is (samples written before it stay).
std::expected<void, store::HistoryError> seed_sample_history(store::HistoryDatabase& database);

gm_dictionary::DictionaryLookup sample_lookup(std::string_view term,
                                              std::string_view target_language,
                                              std::string_view part_of_speech,
                                              std::string_view definition,
                                              std::string_view translation);
store::HistoryDictionaryResult sample_dictionary_result(gm_dictionary::DictionaryLookup lookup);

// The sample images: a 3840 × 2160 capture of four flat quadrants and its 240 × 135 thumbnail
// of 16 × 16 block means, both packed RGBA.
std::vector<std::uint8_t> sample_capture_rgba();
std::vector<std::uint8_t> sample_thumbnail_rgba(const std::vector<std::uint8_t>& capture);

}  // namespace glimmary::history::fixture
