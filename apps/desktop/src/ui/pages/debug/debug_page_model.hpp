#pragma once

// What the Debug tab and the diagnostics report show: the facts about the latest lookup run,
// written once as label/value rows, the endpoint switch, the desktop facts and the page's texts
// read from its input. Pure functions of their inputs; nothing here keeps state.
//
//   auto model = debug_page::build_model(input);
//   model.copy_status;   // "Not copied yet." before the first copy

#include "lookup/hotkey.hpp"
#include "lookup/model.hpp"
#include "server/config.hpp"
#include "settings/record.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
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
// A timing's milliseconds in decimal.
std::string millis_text(lookup::model::Milliseconds ms);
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

// One option of the Debug tab's server endpoint switch.
struct EndpointChoice {
  server::config::ServerConfig config;
  std::string_view id;     // "debug-server-endpoint-production" or "…-local"
  std::string_view label;  // "Production" or "Local"
  bool selected = false;
};

struct EndpointChoices {
  std::string api_label;
  EndpointChoice production;
  EndpointChoice local;
};

// The two choices for the current configuration; Local is selected exactly when its web origin
// is the local one, Production otherwise.
EndpointChoices endpoint_choices(const server::config::ServerConfig& current);

// What lookups and sign-in need of this desktop, as the reports name it: the X11 display the
// program draws on and captures, the grab of the global hotkey, and where the session token is
// kept.
struct DesktopFacts {
  std::string x11_display = "not set";
  std::string hotkey_grab = "not registered";
  std::string secret_service = "in use";
};
// The display from DISPLAY; the grab from the flow's hotkey state; the credential store kind.
DesktopFacts desktop_facts(const char* display, const lookup::hotkey::HotkeyState& hotkey,
                           bool memory_credential_store);
// "X11 display: {}.", "Hotkey grab: {}.", "Secret Service: {}.".
std::vector<std::string> desktop_fact_lines(const DesktopFacts& facts);
// "{label}: {value}." with no second full stop when the value already ends a sentence.
std::string report_line(std::string_view label, std::string_view value);

// What the diagnostics report reads of the stores, gathered by the main window.
struct DiagnosticsReportInputs {
  std::string_view lifecycle_stage;
  DesktopFacts desktop;
  std::filesystem::path settings_path;
  std::filesystem::path log_dir;
  settings::AppSettings settings;
  std::vector<std::uint8_t> pack_state_codes;  // one per pack of the dictionary library
  std::filesystem::path packs_dir;
  std::uint64_t lookup_sessions = 0;
  bool debug_tools_unlocked = false;
  std::string auth_state;
  std::string api_label;
  bool auth_session_present = false;
  std::uint64_t history_entries = 0;
  std::string startup_to_window;
  std::string executable_size;
  std::string bundle_size;
  std::string launch_context;
  std::string recent_event = "No events yet.";
  std::optional<std::string> dictionary_error;
  std::optional<std::string> history_error;
  std::optional<std::string> settings_save_error;
  std::optional<lookup::model::LookupRun> latest_run;
};

// The report's lines, joined with a line feed and without one at the end.
std::string diagnostics_report_text(const DiagnosticsReportInputs& in);

// What the main window gives the Debug tab at each render.
struct DebugPageInput {
  std::optional<lookup::model::LookupRun> latest_run;
  std::uint64_t lookup_sessions = 0;
  std::string last_event = "No events yet.";
  std::optional<std::string> copy_status;
  EndpointChoices endpoints;
  bool debug_tools_unlocked = false;
};

// The latest run as the page shows it. Its labels point into the input's run.
struct LatestRunModel {
  RowList rows;             // latest_run_rows
  std::string word;         // the "Word candidate" row's value: the word under the cursor
  std::string caption;      // capture_caption
  RowList ai_request_rows;  // ai_request_rows
  RowList timings;          // each timing's label with "{ms} ms"
};

// The page's texts; a pure function of the input, which must outlive it.
struct DebugPageModel {
  std::string lookup_sessions;
  std::string_view debug_tools;  // "Unlocked" or "Locked"
  std::string copy_status;       // "Not copied yet." before the first copy
  std::string last_event;
  std::optional<LatestRunModel> latest;  // nothing before the first run
};

DebugPageModel build_model(const DebugPageInput& input);

}  // namespace glimmary::ui::debug_page
