#pragma once

// The facts the Debug tab and the diagnostics report show about the latest lookup run, written
// once as label/value rows. Pure functions of a run snapshot; nothing here keeps state.

#include "lookup/hotkey.hpp"
#include "lookup/model.hpp"
#include "server/config.hpp"
#include "settings/record.hpp"

#include <velm/app.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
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

ClipboardCopyOutcome copy_with_read_back(velm::App& app, std::string_view text);
// One event: INFO "Finished diagnostics copy" or ERROR "Diagnostics copy failed", with the
// caller's source code and the user text.
void copy_diagnostics(std::string_view source, std::string_view subject,
                      const ClipboardCopyOutcome& outcome);

}  // namespace glimmary::ui::debug_page
