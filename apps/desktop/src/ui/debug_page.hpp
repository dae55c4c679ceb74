#pragma once

// The facts the Debug tab and the diagnostics report show about the latest lookup run, written
// once as label/value rows. Pure functions of a run snapshot; nothing here keeps state.

#include "lookup/model.hpp"

#include <velm/app.hpp>

#include <cstdint>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glimmary::ui::debug_page {

inline constexpr std::string_view kLogTarget = "glimmary_desktop::ui::debug_page";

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

// A clipboard write checked by reading the clipboard back at once.
struct ClipboardCopyOutcome {
  enum class Kind : std::uint8_t { Copied = 0, ReadBackUnavailable = 1, ReadBackMismatch = 2 };
  Kind kind = Kind::Copied;
  std::uint64_t expected_len = 0;  // ReadBackMismatch: bytes written
  std::uint64_t actual_len = 0;    // ReadBackMismatch: bytes read back

  // "copied", "read-back-unavailable" or "read-back-mismatch".
  std::string_view result_code() const;
  // "Copied diagnostics.", "diagnostics copy failed: clipboard text was unavailable." or
  // "diagnostics copy failed: clipboard read-back differed (12/10 bytes)." for the subject.
  std::string user_text(std::string_view subject) const;
  friend bool operator==(const ClipboardCopyOutcome&, const ClipboardCopyOutcome&) = default;
};

ClipboardCopyOutcome copy_with_read_back(velm::App& app, std::string_view text);
// One event: INFO "Finished diagnostics copy" or ERROR "Diagnostics copy failed", with the
// caller's source code and the user text.
void copy_diagnostics(std::string_view source, std::string_view subject,
                      const ClipboardCopyOutcome& outcome);

}  // namespace glimmary::ui::debug_page
