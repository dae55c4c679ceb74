#pragma once

// The facts the Debug tab and the diagnostics report show about the latest lookup run, written
// once as label/value rows. Pure functions of a run snapshot; nothing here keeps state.

#include "lookup/model.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glimmary::ui::debug_page {

using RowList = std::vector<std::pair<std::string_view, std::string>>;

// "Pending" without an AI transport record, else "1 attempt, 0 retries", "2 attempts, 1 retry"…
std::string attempts_label(const lookup::model::LookupRun& run);
// "OCR/AI crop {w}x{h} px" for a captured crop, else "Mock screenshot preview {w}x{h}: {text}".
std::string capture_caption(const lookup::model::LookupRun& run);
// Fourteen rows, then "Source app id", "Source window", "Capture permission" and "Word candidate
// error" where the run has them.
RowList latest_run_rows(const lookup::model::LookupRun& run);
// Twelve rows, then "AI source window" where the run has a window title.
RowList ai_request_rows(const lookup::model::LookupRun& run);

}  // namespace glimmary::ui::debug_page
