#pragma once

// The previews' fixed sample data: mocked lookup runs at a chosen stage, the sample source
// application, a sample dictionary result, mocked AI answers and the sample reviewer account.
// Every call builds fresh values; none of them is ever handed to the lookup flow, the lookup
// host or the history.

#include "account/auth_session.hpp"
#include "lookup/model.hpp"

#include <gm-source-context/source_context.hpp>
#include <velm/dispatcher.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::ui::preview {

// "glimmary-en-ru", "Glimmary English–Russian", en → ru.
gm_dictionary::DictionaryPackMeta sample_pack();
// A found result for `word` with the definition and equivalents of "serendipity".
glimmary::lookup::model::DictionaryPackResult sample_dictionary_result(std::string_view word);
// The sample reviewer account, signed in.
account::auth_session::SessionUser reviewer_account();

namespace lookup {

enum class MockLookupStage : std::uint8_t {
  WordRecognised,
  DictionaryFound,
  DictionaryMiss,
  AiStreaming,
  AiReady
};

inline constexpr std::string_view kMockSourceLabel = "Mocked at snapshot boundary";
inline constexpr std::string_view kMockCaptureNote = "OCR is mocked at the snapshot boundary.";

// Application "Reader", id "org.example.Reader", window "Glimmary research notes".
std::optional<gm_source_context::SourceContext> sample_source_context();
// The successive states of a streamed answer for `word`, the last one complete.
std::vector<glimmary::lookup::model::AiAnswer> mock_ai_results(std::string_view word);
// A development run for `word` as far as `stage` goes, snapshot `snapshot_id`.
glimmary::lookup::model::LookupRun mock_lookup_run(std::uint64_t snapshot_id, std::string_view word,
                                                   MockLookupStage stage, velm::Clock clock);

}  // namespace lookup

}  // namespace glimmary::ui::preview
