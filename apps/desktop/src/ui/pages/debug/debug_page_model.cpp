/*
 * Turns a lookup run and the gathered application facts into display text, for the Debug tab
 * through build_model and for the clipboard report through diagnostics_report_text. Both take
 * their rows from latest_run_rows and ai_request_rows, so the tab and the report give the same
 * values for the same run. Those rows are put together from small helpers that each reduce one
 * variant or optional of the run to a phrase. The helpers test the recognition in a fixed order,
 * pending, then word, then no word, and the last step relies on one of the three being present.
 */
#include "ui/pages/debug/debug_page_model.hpp"

#include "process/program_version.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <variant>

namespace glimmary::ui::debug_page {
namespace {

using lookup::model::AiFinished;
using lookup::model::AiNotRequested;
using lookup::model::AiStreaming;
using lookup::model::DictionaryApplied;
using lookup::model::DictionaryPending;
using lookup::model::DictionaryRefining;
using lookup::model::LookupRun;
using lookup::snapshot::RecognitionState;

constexpr std::string_view kDeadlineText = "Text recognition exceeded its deadline.";
constexpr std::string_view kNoSourceApp = "Source app unavailable";

// Converts a crop side to whole pixels by dropping the fraction: 640.7 gives 640, while -3 and NaN
// give 0. The cap at the largest 32-bit value comes before the cast because converting an
// out-of-range double to an integer is undefined behaviour.
std::uint32_t crop_dimension(double value) {
  if (!(value > 0)) return 0;  // also NaN
  return static_cast<std::uint32_t>(std::min(value, 4294967295.0));
}

// nearbyint follows the current rounding mode, by default halves to even, so 10.5,11.5 reads
// "10,12". The values are whole by the time they are formatted, and {:.0f} just leaves out the
// decimal point.
std::string cursor_text(const LookupRun& run) {
  return fmt::format("{:.0f},{:.0f}", std::nearbyint(run.snapshot.cursor.x),
                     std::nearbyint(run.snapshot.cursor.y));
}

// "Recognizing text" while waiting, "Recognition failed" once it timed out or failed.
std::string_view pending_label(const RecognitionState& state) {
  return state.is_waiting() ? "Recognizing text" : "Recognition failed";
}

// The failure text of a pending recognition that ended, if it did.
std::optional<std::string> recognition_error(const RecognitionState& state) {
  // A recognition that is still waiting falls to the default and gives nothing, which callers read
  // as "no error yet".
  switch (state.kind) {
    case RecognitionState::Kind::TimedOut:
      return std::string(kDeadlineText);
    case RecognitionState::Kind::Failed:
      return state.reason;
    default:
      return std::nullopt;
  }
}

// Gives the status phrase while the recognition is pending or has failed, the term once there is a
// word, and otherwise the title of the miss. no_word() is dereferenced unchecked, so a further
// recognition outcome would need its own branch before it.
std::string word_candidate(const LookupRun& run) {
  const auto& recognition = run.snapshot.recognition;
  if (const auto* state = recognition.pending_state()) return std::string(pending_label(*state));
  if (const auto* word = recognition.word()) return word->term;
  return recognition.no_word()->title;
}

// A pending recognition has no source label of its own yet, so a fixed one stands in; a word and a
// miss each bring theirs.
std::string word_source(const LookupRun& run) {
  const auto& recognition = run.snapshot.recognition;
  if (recognition.pending_state()) return "Screen OCR";
  if (const auto* word = recognition.word()) return word->source_label;
  return recognition.no_word()->source_label;
}

std::string source_app(const LookupRun& run) {
  const auto& context = run.snapshot.source_context;
  return context ? context->label() : std::string(kNoSourceApp);
}

// The missing word is tested first, so a run without one says so whatever its dictionary state
// holds. After the two unfinished states, any_found decides between the two final sentences.
std::string dictionary_text(const LookupRun& run) {
  if (!run.has_word()) return "No selected word";
  if (std::holds_alternative<DictionaryPending>(run.dictionary)) return "Pending";
  if (std::holds_alternative<DictionaryRefining>(run.dictionary)) return "Refining with AI entry";
  return lookup::model::any_found(run.dictionary) ? "Dictionary entry ready."
                                                  : "No dictionary result.";
}

std::string ai_text(const LookupRun& run) {
  if (std::holds_alternative<AiNotRequested>(run.ai)) return "Not requested";
  if (std::holds_alternative<AiStreaming>(run.ai)) return "AI streaming";
  // std::get throws if the variant holds something else, so a new AI state needs a branch above
  // this line. A finished request without an answer is reported as denied.
  return std::get<AiFinished>(run.ai).answer ? "AI ready" : "AI denied";
}

// Picks one reason when several apply, the first match winning: an AI denial, then a capture
// permission error, then a recognition that timed out or failed, then the detail of a miss. A run
// with both a denial and a permission error therefore shows the denial here, while latest_run_rows
// still lists the permission error in a row of its own.
std::string failure_reason(const LookupRun& run) {
  if (const auto* finished = std::get_if<AiFinished>(&run.ai); finished && !finished->answer) {
    return finished->denial.text();
  }
  if (run.snapshot.permission_error) return *run.snapshot.permission_error;
  const auto& recognition = run.snapshot.recognition;
  if (const auto* state = recognition.pending_state()) {
    // A pending recognition that is still waiting has no error, so it passes through and ends at
    // "None".
    if (auto error = recognition_error(*state)) return *error;
  }
  if (const auto* miss = recognition.no_word()) return miss->detail;
  return "None";
}

// Looks at the recognition alone, unlike failure_reason, so an AI denial or a permission error
// does not appear as a word candidate error. The result is empty for a found word and for a
// recognition still waiting, and latest_run_rows then leaves the row out.
std::optional<std::string> word_candidate_error(const LookupRun& run) {
  const auto& recognition = run.snapshot.recognition;
  if (const auto* state = recognition.pending_state()) return recognition_error(*state);
  if (const auto* miss = recognition.no_word()) return miss->detail;
  return std::nullopt;
}

// A display_entry counts in both the applied and the refining state, so the answer can be true
// before refining has finished. A pending dictionary gives false.
bool refined_by_ai(const LookupRun& run) {
  if (const auto* applied = std::get_if<DictionaryApplied>(&run.dictionary)) {
    return applied->display_entry.has_value();
  }
  if (const auto* refining = std::get_if<DictionaryRefining>(&run.dictionary)) {
    return refining->display_entry.has_value();
  }
  return false;
}

}  // namespace

std::string attempts_label(const LookupRun& run) {
  if (!run.ai_transport) return "Pending";
  const auto& transport = *run.ai_transport;
  // Singular and plural are chosen separately for the two counts, and zero takes the plural:
  // counts of 1 and 0 give "1 attempt, 0 retries".
  return fmt::format("{} attempt{}, {} retr{}", transport.attempt_count,
                     transport.attempt_count == 1 ? "" : "s", transport.retry_count,
                     transport.retry_count == 1 ? "y" : "ies");
}

std::string capture_caption(const LookupRun& run) {
  if (const auto* image = std::get_if<lookup::snapshot::ImageCapture>(&run.snapshot.capture)) {
    return fmt::format("OCR/AI crop {}x{} px", crop_dimension(image->width),
                       crop_dimension(image->height));
  }
  // std::get throws unless the capture is a MockPreview, so another kind of capture needs its own
  // branch above.
  const auto& mock = std::get<lookup::snapshot::MockPreview>(run.snapshot.capture);
  return fmt::format("Mock screenshot preview {}x{}: {}", mock.width, mock.height, mock.text);
}

// The order of the fixed rows matters: build_model reads the word candidate by its position, index
// 2, so a row inserted before it would change the word shown. RowList keeps labels as views; the
// string literals used here live as long as the program, and a label built at run time would
// dangle.
RowList latest_run_rows(const LookupRun& run) {
  RowList rows{
      {"Trigger", std::string(lookup::model::trigger_name(run.trigger))},
      {"Snapshot", run.snapshot_label()},
      {"Word candidate", word_candidate(run)},
      {"Cursor", cursor_text(run)},
      {"Word candidate source", word_source(run)},
      {"Source app", source_app(run)},
      {"Capture preview", capture_caption(run)},
      {"Dictionary", dictionary_text(run)},
      {"AI Context", ai_text(run)},
      {"Overlay state", std::string(lookup::model::run_state_label(run))},
      {"Failure reason", failure_reason(run)},
      {"Copy status", run.copy_status.display()},
      {"Retry count", fmt::format("{}", run.retry_count)},
      {"AI transport", attempts_label(run)},
  };
  // Optional rows go after the fixed ones, so the positions of the fixed rows stay the same for
  // every run.
  if (const auto& context = run.snapshot.source_context) {
    if (context->app_id) rows.emplace_back("Source app id", *context->app_id);
    if (context->window_title) rows.emplace_back("Source window", *context->window_title);
  }
  if (run.snapshot.permission_error) {
    rows.emplace_back("Capture permission", *run.snapshot.permission_error);
  }
  if (auto error = word_candidate_error(run)) rows.emplace_back("Word candidate error", *error);
  return rows;
}

// word is null while the recognition is pending or has missed, and the rows that need it then read
// "Unavailable". The trace id joins the snapshot id and the retry count, so a retry on the same
// snapshot gets a different id: snapshot 7 at retry count 1 reads "desktop-7-1".
RowList ai_request_rows(const LookupRun& run) {
  const auto* word = run.snapshot.recognition.word();
  const auto& context = run.snapshot.source_context;
  RowList rows{
      {"AI trace id", fmt::format("desktop-{}-{}", run.snapshot.snapshot_id, run.retry_count)},
      {"AI transport", attempts_label(run)},
      {"AI selected word", word ? word->term : "Unavailable"},
      {"AI language pair", fmt::format("{} -> {}", run.source_language, run.target_language)},
      {"AI OCR source", word_source(run)},
      {"AI OCR context", word && word->ocr_context ? *word->ocr_context : "Unavailable"},
      {"AI dictionary source", refined_by_ai(run) ? "AI refined" : "OCR"},
      {"AI dictionary context", dictionary_text(run)},
      {"AI screenshot context", capture_caption(run)},
      {"AI image crop", std::holds_alternative<lookup::snapshot::ImageCapture>(run.snapshot.capture)
                            ? "Available"
                            : "Unavailable"},
      {"AI Context", run.ai_context_enabled ? "Enabled" : "Disabled"},
      {"AI source app", context ? context->app_name : std::string(kNoSourceApp)},
  };
  if (context && context->window_title)
    rows.emplace_back("AI source window", *context->window_title);
  return rows;
}

std::string_view ClipboardCopyOutcome::result_code() const {
  switch (kind) {
    case Kind::Copied:
      return "copied";
    case Kind::ReadBackUnavailable:
      return "read-back-unavailable";
    case Kind::ReadBackMismatch:
      return "read-back-mismatch";
  }
  // Reached just for a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind is not handled.
  return "read-back-unavailable";
}

std::string ClipboardCopyOutcome::user_text(std::string_view subject) const {
  switch (kind) {
    case Kind::Copied:
      return fmt::format("Copied {}.", subject);
    case Kind::ReadBackUnavailable:
      return fmt::format("{} copy failed: clipboard text was unavailable.", subject);
    case Kind::ReadBackMismatch:
      return fmt::format("{} copy failed: clipboard read-back differed ({}/{} bytes).", subject,
                         expected_len, actual_len);
  }
  return {};
}

std::string millis_text(lookup::model::Milliseconds ms) {
  std::string digits;
  // The digits come out lowest first and each is put in front: 305 yields "5", "05", "305". The
  // test sits at the end of the loop so that 0 still produces one digit.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(ms % 10)));
    ms /= 10;
  } while (ms != 0);
  return digits;
}

EndpointChoices endpoint_choices(const server::config::ServerConfig& current) {
  using server::config::EndpointSource;
  using server::config::ServerConfig;
  // A single flag drives both selected fields, so exactly one choice is selected. A configuration
  // with any other web origin therefore shows as Production.
  const bool local = current.web_origin == server::config::kLocalWebOrigin;
  return EndpointChoices{
      .api_label = current.api_label(),
      .production = {ServerConfig::make(std::string(server::config::kProductApiServer),
                                        EndpointSource::DefaultProduction),
                     "debug-server-endpoint-production", "Production", !local},
      .local = {ServerConfig::make(std::string(server::config::kDebugLocalEndpoint),
                                   EndpointSource::DebugLocal),
                "debug-server-endpoint-local", "Local", local},
  };
}

DesktopFacts desktop_facts(const char* display, const lookup::hotkey::HotkeyState& hotkey,
                           bool memory_credential_store) {
  DesktopFacts facts;
  // An empty DISPLAY is treated like an unset one, and the default "not set" stays.
  if (display != nullptr && *display != '\0') facts.x11_display = display;
  // A registered hotkey wins over a recorded failure. With neither, the default "not registered"
  // stays.
  if (hotkey.registered()) {
    facts.hotkey_grab =
        fmt::format("held for {}", hotkey.hotkey ? hotkey.hotkey->display_text() : "the hotkey");
  } else if (const std::string* failure = hotkey.failure()) {
    facts.hotkey_grab = fmt::format("failed: {}", *failure);
  }
  if (memory_credential_store) facts.secret_service = "not used (in-memory credential store)";
  return facts;
}

std::vector<std::string> desktop_fact_lines(const DesktopFacts& facts) {
  return {report_line("X11 display", facts.x11_display),
          report_line("Hotkey grab", facts.hotkey_grab),
          report_line("Secret Service", facts.secret_service)};
}

std::string report_line(std::string_view label, std::string_view value) {
  // Looks at the last character alone: "No events yet." keeps its own full stop, while "in use"
  // becomes "in use.". An empty value still gets the full stop.
  const bool ended = value.ends_with('.') || value.ends_with('!') || value.ends_with('?');
  return fmt::format("{}: {}{}", label, value, ended ? "" : ".");
}

// Lines are collected in a fixed order: program and platform, desktop facts, settings and stores,
// errors that are present, and last the latest lookup. Joining at the end puts line feeds between
// lines without tracking which one is last.
std::string diagnostics_report_text(const DiagnosticsReportInputs& in) {
  const settings::AppSettings& s = in.settings;
  std::uint64_t installed = 0;
  std::uint64_t downloadable = 0;
  std::uint64_t updates = 0;
  // Code 0 counts as installed, 1 as downloadable and every other value as an update, so the three
  // counts add up to the total. Codes 0, 0, 1, 2 give 4 total, 2 installed, 1 downloadable, 1
  // updates.
  for (const std::uint8_t code : in.pack_state_codes) {
    if (code == 0) {
      ++installed;
    } else if (code == 1) {
      ++downloadable;
    } else {
      ++updates;
    }
  }
  std::vector<std::string> lines = {
      "Glimmary VELM diagnostics",
      fmt::format("Version: {}.", process::program_version::kVersion),
      fmt::format("Platform: {}-{}.", "linux", "x86_64"),
      fmt::format("Lifecycle stage: {}.", in.lifecycle_stage),
  };
  for (auto& line : desktop_fact_lines(in.desktop)) lines.push_back(std::move(line));
  // Kept apart from the first list so that the desktop facts land between the lifecycle stage and
  // the settings path.
  const std::vector<std::string> rest = {
      fmt::format("Settings path: {}.", in.settings_path.string()),
      fmt::format("Log directory: {}.", in.log_dir.string()),
      "Log file prefix: glimmary-desktop.log.",
      fmt::format("Hotkey: {}.", s.hotkey.display_text()),
      fmt::format("Force Click enabled: {}.", s.force_click_enabled),
      fmt::format("Next lookup surface: {}.", s.use_native_lookup ? "native" : "glimmary"),
      fmt::format("Appearance: {}.", settings::appearance_log_text(s.appearance)),
      fmt::format("Light theme: {}.", s.light_theme),
      fmt::format("Dark theme: {}.", s.dark_theme),
      fmt::format("Lookup languages: {} -> {}.", s.source_language, s.target_language),
      fmt::format("AI Context: {}.", s.ai_context_enabled ? "enabled" : "disabled"),
      fmt::format("Dictionary library packs: {} total, {} installed, {} downloadable, {} updates.",
                  in.pack_state_codes.size(), installed, downloadable, updates),
      fmt::format("Dictionary packs dir: {}.", in.packs_dir.string()),
      fmt::format("Lookup sessions: {}.", in.lookup_sessions),
      fmt::format("Debug tools: {}.", in.debug_tools_unlocked ? "unlocked" : "locked"),
      fmt::format("Auth state: {}.", in.auth_state),
      fmt::format("Server endpoint: {}.", in.api_label),
      fmt::format("Auth session: {}.", in.auth_session_present ? "present" : "missing"),
      fmt::format("History entries: {}.", in.history_entries),
      fmt::format("Startup to window: {}.", in.startup_to_window),
      fmt::format("Executable size: {}.", in.executable_size),
      fmt::format("App bundle size: {}.", in.bundle_size),
      fmt::format("Launch context: {}.", in.launch_context),
      report_line("Recent event", in.recent_event),
  };
  lines.insert(lines.end(), rest.begin(), rest.end());
  // Each error gets a line when it is set; an absent one leaves no placeholder behind.
  if (in.dictionary_error) {
    lines.push_back(report_line("Dictionary library error", *in.dictionary_error));
  }
  if (in.history_error) lines.push_back(report_line("History error", *in.history_error));
  if (in.settings_save_error) {
    lines.push_back(report_line("Settings save error", *in.settings_save_error));
  }
  if (!in.latest_run) {
    lines.emplace_back("Latest lookup: none.");
  } else {
    const LookupRun& run = *in.latest_run;
    for (const auto& [label, value] : latest_run_rows(run)) {
      lines.push_back(fmt::format("Latest lookup {}: {}.", label, value));
    }
    // The request rows share one line as label=value pairs parted by "; ", unlike the rows above,
    // which get a line each.
    std::vector<std::string> pairs;
    for (const auto& [label, value] : ai_request_rows(run)) {
      pairs.push_back(fmt::format("{}={}", label, value));
    }
    lines.push_back(fmt::format("Latest lookup AI request: {}.", fmt::join(pairs, "; ")));
    std::vector<std::string> timings;
    for (const auto& timing : run.timings) {
      timings.push_back(fmt::format("{}={} ms", timing.label, millis_text(timing.ms)));
    }
    // A run without timings says "none" rather than leaving the sentence without a value.
    lines.push_back(fmt::format(
        "Latest lookup timings: {}.",
        timings.empty() ? std::string("none") : fmt::to_string(fmt::join(timings, "; "))));
  }
  return fmt::to_string(fmt::join(lines, "\n"));
}

// Fills in the facts that hold without a lookup first, then adds the latest run if there is one.
// An empty latest is how the model says that no lookup has run, so the rows are not built from
// placeholders.
DebugPageModel build_model(const DebugPageInput& input) {
  DebugPageModel model{
      .lookup_sessions = fmt::format("{}", input.lookup_sessions),
      .debug_tools = input.debug_tools_unlocked ? "Unlocked" : "Locked",
      .copy_status = input.copy_status.value_or("Not copied yet."),
      .last_event = input.last_event,
      .latest = std::nullopt,
  };
  if (!input.latest_run) return model;
  const LookupRun& run = *input.latest_run;
  LatestRunModel latest{.rows = latest_run_rows(run),
                        .word = {},
                        .caption = capture_caption(run),
                        .ai_request_rows = ai_request_rows(run),
                        .timings = {}};
  // Index 2 is the "Word candidate" row of latest_run_rows, reused so that the heading and the
  // table agree. at() throws if the row list ever becomes too short, where [] would read out of
  // bounds.
  latest.word = latest.rows.at(2).second;
  for (const auto& timing : run.timings) {
    latest.timings.emplace_back(timing.label, fmt::format("{} ms", millis_text(timing.ms)));
  }
  model.latest = std::move(latest);
  return model;
}

}  // namespace glimmary::ui::debug_page
