/*
 * Checks the texts the Debug page and its copied report are made of, without a window. Runs are
 * put into chosen states and turned into label and value rows; those same rows reappear in the
 * report as "Latest lookup" lines. The copy is tested in two steps, first the clipboard read-back
 * that gives an outcome, then the log event made from that outcome. The last tests build the
 * report from hand-filled inputs and check lines by index, so adding or moving a fixed report line
 * means updating those numbers.
 */
#include "ui/pages/debug/debug_page_model.hpp"
#include "ui/pages/debug/debug_tab.hpp"

#include <gm-log/log.hpp>
#include <velm/testing.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace {

using namespace glimmary::lookup;
using glimmary::ui::debug_page::ai_request_rows;
using glimmary::ui::debug_page::attempts_label;
using glimmary::ui::debug_page::capture_caption;
using glimmary::ui::debug_page::latest_run_rows;
using glimmary::ui::debug_page::RowList;
using model::LookupRun;
using model::LookupTrigger;
using snapshot::LookupSnapshot;
using snapshot::RecognitionOutcome;
using snapshot::RecognitionState;

// For checks by label alone. Two traits matter to callers: emplace keeps the first of two equal
// labels, so a duplicate row goes unnoticed here, and reading a missing label with [] adds it as
// an empty string, so absence has to be tested with count.
std::map<std::string, std::string> as_map(const RowList& rows) {
  std::map<std::string, std::string> map;
  for (const auto& [label, value] : rows) map.emplace(std::string(label), value);
  return map;
}

// Keeps order and duplicates, which as_map loses.
std::vector<std::string> labels(const RowList& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.emplace_back(row.first);
  return out;
}

// Supplies the smallest pieces a run can be built from. Tests take a snapshot from word or fill in
// their own, wrap it with run_of and then set the dictionary or AI state they need.
class DebugPageTest : public ::testing::Test {
 protected:
  // The run takes its clock from the test dispatcher, so it is not tied to real time.
  LookupRun run_of(LookupSnapshot snapshot, LookupTrigger trigger = LookupTrigger::Hotkey) {
    return LookupRun(trigger, std::move(snapshot), dispatcher_.clock());
  }
  // Snapshot #7 with a recognized word. The fractional cursor shows the rounding, 812.6 to 813 and
  // 455.2 to 455. The capture is left at its default, which reads as a mock preview of 0x0 with an
  // empty message.
  static LookupSnapshot word(std::string term) {
    LookupSnapshot s;
    s.snapshot_id = 7;
    s.cursor = {812.6, 455.2};
    s.recognition = RecognitionOutcome::make(std::move(term), "Local CPU OCR (English)");
    return s;
  }
  // One entry, even a blank one, is enough for the result to count as found.
  static model::DictionaryPackResult found() {
    gm_dictionary::DictionaryPackMeta meta;
    meta.id = "en";
    gm_dictionary::DictionaryLookup lookup;
    lookup.entries.emplace_back();
    return model::DictionaryPackResult::found(meta, lookup);
  }
  velm::TestDispatcher dispatcher_;
};

// Labels are compared as a list to fix their order, and the values afterwards by label. This run
// has neither a recognition error nor a denied permission, so the rows for those are absent from
// the list.
TEST_F(DebugPageTest, AWordRunGivesTheFourteenRowsInOrder) {
  auto snapshot = word("garden");
  snapshot.source_context = gm_source_context::SourceContext::make("Editor", "editor", "Editor");
  auto run = run_of(snapshot);
  run.mark_dictionary_ready({found()});
  // The first number is attempts and the second retries; the last check expects "1 attempt, 2
  // retries", with singular and plural chosen separately.
  run.ai_transport = model::AiTransport{1, 2};

  const auto rows = latest_run_rows(run);
  const std::vector<std::string> expected_labels{"Trigger",
                                                 "Snapshot",
                                                 "Word candidate",
                                                 "Cursor",
                                                 "Word candidate source",
                                                 "Source app",
                                                 "Capture preview",
                                                 "Dictionary",
                                                 "AI Context",
                                                 "Overlay state",
                                                 "Failure reason",
                                                 "Copy status",
                                                 "Retry count",
                                                 "AI transport",
                                                 "Source app id",
                                                 "Source window"};
  EXPECT_EQ(labels(rows), expected_labels);
  auto map = as_map(rows);
  EXPECT_EQ(map["Trigger"], "hotkey");
  EXPECT_EQ(map["Snapshot"], "Snapshot #7 at 813,455");
  EXPECT_EQ(map["Cursor"], "813,455");
  EXPECT_EQ(map["Word candidate"], "garden");
  EXPECT_EQ(map["Word candidate source"], "Local CPU OCR (English)");
  // A title equal to the name shows the name alone, and still gets its own row.
  EXPECT_EQ(map["Source app"], "Editor");
  EXPECT_EQ(map["Source window"], "Editor");
  EXPECT_EQ(map["Capture preview"], "Mock screenshot preview 0x0: ");
  EXPECT_EQ(map["Dictionary"], "Dictionary entry ready.");
  EXPECT_EQ(map["AI Context"], "Not requested");
  EXPECT_EQ(map["Overlay state"], "Dictionary found");
  EXPECT_EQ(map["Failure reason"], "None");
  EXPECT_EQ(map["Copy status"], "Not copied");
  EXPECT_EQ(map["Retry count"], "0");
  EXPECT_EQ(map["AI transport"], "1 attempt, 2 retries");
}

// Each case is a snapshot without a usable word, so the dictionary row says "No selected word"
// throughout. A slow recognition reads just like one that has started, while a timeout and a
// failure share their heading and differ in the reason.
TEST_F(DebugPageTest, WordStatesGiveTheirCandidateTextsAndErrors) {
  struct Case {
    std::string name;
    RecognitionOutcome recognition;
    std::optional<std::string> permission;
    std::string candidate, source, dictionary, overlay, failure;
    // Empty means the "Word candidate error" row must be missing, not merely blank.
    std::optional<std::string> error;
  };
  // The last case has two problems at once. The denied permission becomes the failure reason,
  // since it takes precedence, but the timeout is not lost: it stays in the candidate's own error
  // row.
  const std::vector<Case> cases{
      {"recognizing",
       RecognitionOutcome::pending(RecognitionState::recognizing()),
       {},
       "Recognizing text",
       "Screen OCR",
       "No selected word",
       "Recognizing text",
       "None",
       {}},
      {"slow",
       RecognitionOutcome::pending(RecognitionState::slow()),
       {},
       "Recognizing text",
       "Screen OCR",
       "No selected word",
       "Recognizing text",
       "None",
       {}},
      {"timed out",
       RecognitionOutcome::pending(RecognitionState::timed_out()),
       {},
       "Recognition failed",
       "Screen OCR",
       "No selected word",
       "Recognition failed",
       "Text recognition exceeded its deadline.",
       "Text recognition exceeded its deadline."},
      {"failed",
       RecognitionOutcome::pending(RecognitionState::failed("model gone")),
       {},
       "Recognition failed",
       "Screen OCR",
       "No selected word",
       "Recognition failed",
       "model gone",
       "model gone"},
      {"miss",
       RecognitionOutcome::make("No word under cursor", "Local OCR miss", "blank crop"),
       {},
       "No word under cursor",
       "Local OCR miss",
       "No selected word",
       "No word",
       "blank crop",
       "blank crop"},
      {"permission before failure", RecognitionOutcome::pending(RecognitionState::timed_out()),
       "Screen capture is not allowed.", "Recognition failed", "Screen OCR", "No selected word",
       "Recognition failed", "Screen capture is not allowed.",
       "Text recognition exceeded its deadline."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LookupSnapshot snapshot;
    snapshot.recognition = c.recognition;
    snapshot.permission_error = c.permission;
    auto map = as_map(latest_run_rows(run_of(snapshot)));
    EXPECT_EQ(map["Word candidate"], c.candidate);
    EXPECT_EQ(map["Word candidate source"], c.source);
    EXPECT_EQ(map["Dictionary"], c.dictionary);
    EXPECT_EQ(map["Overlay state"], c.overlay);
    EXPECT_EQ(map["Failure reason"], c.failure);
    // Asks count first, because [] would create the missing entry and make an absent row look like
    // an empty one.
    EXPECT_EQ(map.count("Word candidate error") ? std::optional(map["Word candidate error"])
                                                : std::nullopt,
              c.error);
    // The permission row follows the same rule and appears just when the snapshot carries a
    // permission error.
    EXPECT_EQ(map.count("Capture permission") == 1, c.permission.has_value());
    EXPECT_EQ(map["Source app"], "Source app unavailable");
  }
}

TEST_F(DebugPageTest, DictionaryAndAiStatesGiveTheirTexts) {
  // A word with no dictionary answer yet is "Pending", and the overlay is "Loading".
  auto pending = run_of(word("cat"));
  EXPECT_EQ(as_map(latest_run_rows(pending))["Dictionary"], "Pending");
  EXPECT_EQ(as_map(latest_run_rows(pending))["Overlay state"], "Loading");

  auto missed = run_of(word("cat"));
  // An empty list of results is an answer too: it moves the run from pending to a miss.
  missed.mark_dictionary_ready({});
  EXPECT_EQ(as_map(latest_run_rows(missed))["Dictionary"], "No dictionary result.");

  auto refining = run_of(word("cat"));
  // Assigned directly, as this state lies between two steps of a lookup. The found pack it carries
  // doesn't show as ready while the refinement is going on.
  refining.dictionary = model::DictionaryRefining{std::nullopt, {found()}, "cat"};
  EXPECT_EQ(as_map(latest_run_rows(refining))["Dictionary"], "Refining with AI entry");

  auto streaming = run_of(word("cat"));
  streaming.mark_dictionary_ready({found()});
  // The stream is begun after the dictionary is ready and may be refused, hence the check of the
  // returned value. Once it runs, the AI state replaces "Dictionary found" as the overlay state.
  ASSERT_TRUE(streaming.begin_ai_stream());
  auto map = as_map(latest_run_rows(streaming));
  EXPECT_EQ(map["AI Context"], "AI streaming");
  EXPECT_EQ(map["Overlay state"], "AI streaming");

  auto denied = run_of(word("cat"));
  denied.mark_dictionary_ready({found()});
  // Finished holds either an answer or a denial. Here the answer is empty, so the denial's message
  // also becomes the failure reason, even though the dictionary lookup succeeded.
  denied.ai = model::AiFinished{std::nullopt, model::AiDenial::sign_in_required()};
  map = as_map(latest_run_rows(denied));
  EXPECT_EQ(map["AI Context"], "AI denied");
  EXPECT_EQ(map["Overlay state"], "AI denied");
  EXPECT_EQ(map["Failure reason"], "Sign in to use AI Context.");

  auto answered = run_of(word("cat"));
  answered.mark_dictionary_ready({});
  // The answer is ready although the dictionary had nothing, so a miss there doesn't hide it.
  answered.ai = model::AiFinished{model::AiAnswer{"cat", "猫", {}, ""}, {}};
  EXPECT_EQ(as_map(latest_run_rows(answered))["AI Context"], "AI ready");
}

TEST_F(DebugPageTest, AttemptsAndCaptionTexts) {
  auto run = run_of(word("cat"));
  // No transport recorded yet, which is different from the recorded zero attempts in the last pair
  // below.
  EXPECT_EQ(attempts_label(run), "Pending");
  // Only exactly one takes the singular; zero is plural. Each number picks its own form, as in "2
  // attempts, 1 retry".
  const std::vector<std::pair<model::AiTransport, std::string>> attempts{
      {{1, 0}, "1 attempt, 0 retries"},
      {{2, 1}, "2 attempts, 1 retry"},
      {{1, 2}, "1 attempt, 2 retries"},
      {{0, 0}, "0 attempts, 0 retries"}};
  for (const auto& [transport, text] : attempts) {
    run.ai_transport = transport;
    EXPECT_EQ(attempts_label(run), text);
  }

  run.snapshot.capture = snapshot::MockPreview{"Display unavailable", 480, 270};
  EXPECT_EQ(capture_caption(run), "Mock screenshot preview 480x270: Display unavailable");
  // Sizes become whole pixels by cutting off the fraction, so 480.9 gives 480, unlike the cursor,
  // which is rounded. Negative values and NaN give 0, and anything too large stops at 4294967295,
  // the top of an unsigned 32-bit number. The limits must be applied before the conversion, since
  // converting an out-of-range double to an integer is undefined in C++.
  const std::vector<std::tuple<double, double, std::string>> crops{
      {480.9, 270.0, "OCR/AI crop 480x270 px"},
      {-3.0, std::nan(""), "OCR/AI crop 0x0 px"},
      {1e12, std::numeric_limits<double>::infinity(), "OCR/AI crop 4294967295x4294967295 px"}};
  for (const auto& [width, height, text] : crops) {
    // A fresh capture for each size, with no picture behind it; the caption needs the two numbers
    // alone.
    snapshot::ImageCapture image;
    image.width = width;
    image.height = height;
    run.snapshot.capture = image;
    EXPECT_EQ(capture_caption(run), text);
  }
}

// First a run with everything filled in, then one with next to nothing, to show which rows fall
// back to a text and which one is dropped.
TEST_F(DebugPageTest, AiRequestRows) {
  auto snapshot = word("harbor");
  snapshot.recognition.set_ocr_context("lanterns glow near the harbor");
  snapshot.source_context =
      gm_source_context::SourceContext::make("Reader", "org.reader", "Chapter 1");
  snapshot::ImageCapture image;
  image.width = 480;
  image.height = 270;
  snapshot.capture = image;
  auto run = run_of(snapshot);
  run.source_language = "en";
  run.target_language = "ja";
  // Becomes the last part of the trace id: snapshot 7 with 2 retries gives "desktop-7-2", so each
  // retry can be told apart.
  run.retry_count = 2;
  // The refined word differs from the recognized one, yet the "AI selected word" row stays
  // "harbor"; what the refinement changes is the dictionary source, from "OCR" to "AI refined".
  run.dictionary = model::DictionaryApplied{"harbour", std::nullopt, {found()}};

  const auto rows = ai_request_rows(run);
  ASSERT_EQ(rows.size(), 13u);
  auto map = as_map(rows);
  EXPECT_EQ(map["AI trace id"], "desktop-7-2");
  EXPECT_EQ(map["AI transport"], "Pending");
  EXPECT_EQ(map["AI selected word"], "harbor");
  EXPECT_EQ(map["AI language pair"], "en -> ja");
  EXPECT_EQ(map["AI OCR source"], "Local CPU OCR (English)");
  EXPECT_EQ(map["AI OCR context"], "lanterns glow near the harbor");
  EXPECT_EQ(map["AI dictionary source"], "AI refined");
  EXPECT_EQ(map["AI dictionary context"], "Dictionary entry ready.");
  EXPECT_EQ(map["AI screenshot context"], "OCR/AI crop 480x270 px");
  // Depends on the capture being an image; the sizes are set but no pixels are.
  EXPECT_EQ(map["AI image crop"], "Available");
  EXPECT_EQ(map["AI Context"], "Enabled");
  EXPECT_EQ(map["AI source app"], "Reader");
  EXPECT_EQ(map["AI source window"], "Chapter 1");

  // Still being recognized, with no source application and no picture.
  LookupSnapshot none;
  none.recognition = RecognitionOutcome::pending(RecognitionState::recognizing());
  auto waiting = run_of(none);
  waiting.ai_context_enabled = false;
  map = as_map(ai_request_rows(waiting));
  // One row fewer than above. The source app row stays, with its fallback text, even though the
  // snapshot has no source context.
  EXPECT_EQ(ai_request_rows(waiting).size(), 12u);
  EXPECT_EQ(map["AI selected word"], "Unavailable");
  EXPECT_EQ(map["AI OCR context"], "Unavailable");
  EXPECT_EQ(map["AI dictionary source"], "OCR");
  EXPECT_EQ(map["AI image crop"], "Unavailable");
  EXPECT_EQ(map["AI Context"], "Disabled");
  EXPECT_EQ(map["AI source app"], "Source app unavailable");
}

}  // namespace

namespace {

using glimmary::ui::debug_page::ClipboardCopyOutcome;
using glimmary::ui::debug_page::copy_diagnostics;
using glimmary::ui::debug_page::copy_with_read_back;

// A clipboard that hands back what a test decides, whatever was written.
class ScriptedClipboard final : public velm::Platform {
 public:
  // An empty answer plays a clipboard that gives no text back.
  explicit ScriptedClipboard(std::optional<std::string> answer) : answer_(std::move(answer)) {}
  bool open_url(std::string_view) override { return false; }
  void hide() override {}
  void activate(bool) override {}
  // Drops the text, so what is read back never depends on what was written. That is how a mismatch
  // can be produced at will.
  void write_clipboard(std::string_view) override {}
  std::optional<std::string> read_clipboard() override { return answer_; }

 private:
  std::optional<std::string> answer_;
};

// Follows each outcome from the read-back through to the log. A copy counts as done only if the
// clipboard returns the same text; no text at all and a different text are separate failures.
TEST(DiagnosticsCopy, ReadBackDecidesTheOutcomeAndItsEvent) {
  using Kind = ClipboardCopyOutcome::Kind;
  const std::string text = "Glimmary VELM diagnostics\nRecent event: café.";
  struct Case {
    std::string name;
    std::optional<std::string> answer;  // nullopt: the real test clipboard
    // Tells the two cases without an answer apart: false uses a clipboard that really stores the
    // text, true one that returns nothing.
    bool scripted;
    ClipboardCopyOutcome outcome;
    std::string level_message;
    std::string user_event;
  };
  // Same length, other content: still a mismatch. Lengths are bytes ("é" is two).
  ASSERT_EQ(text.size(), 46u);
  std::string same_length = text;
  // One changed letter keeps the size at 46 bytes, so a comparison of lengths alone would wrongly
  // report success.
  same_length[0] = 'g';
  // A mismatch carries the bytes written and then the bytes read. "Glimmary" has 8, so the last
  // case logs "46/8 bytes".
  const std::vector<Case> cases{
      {"copied",
       std::nullopt,
       false,
       {Kind::Copied},
       "Finished diagnostics copy",
       "Copied diagnostics."},
      {"unavailable",
       std::nullopt,
       true,
       {Kind::ReadBackUnavailable},
       "Diagnostics copy failed",
       "diagnostics copy failed: clipboard text was unavailable."},
      {"same length",
       same_length,
       true,
       {Kind::ReadBackMismatch, 46, 46},
       "Diagnostics copy failed",
       "diagnostics copy failed: clipboard read-back differed (46/46 "
       "bytes)."},
      {"shorter",
       "Glimmary",
       true,
       {Kind::ReadBackMismatch, 46, 8},
       "Diagnostics copy failed",
       "diagnostics copy failed: clipboard read-back differed (46/8 bytes)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything is new for each case, so no clipboard text carries over from the one before.
    auto dispatcher = std::make_shared<velm::TestDispatcher>();
    std::unique_ptr<velm::Platform> platform;
    if (c.scripted) {
      platform = std::make_unique<ScriptedClipboard>(c.answer);
    } else {
      platform = std::make_unique<velm::TestPlatform>();
    }
    velm::App app(dispatcher, std::move(platform));
    const auto outcome = copy_with_read_back(app, text);
    EXPECT_EQ(outcome, c.outcome);

    // Opened after the copy itself, so the captured events come from copy_diagnostics alone.
    gm_log::Capture capture;
    copy_diagnostics("debug_panel", "diagnostics", outcome);
    auto event = capture.find(c.level_message, {{"operation", "diagnostics_copy"},
                                                {"source", "debug_panel"},
                                                {"result", outcome.result_code()},
                                                {"user_event", c.user_event}});
    ASSERT_TRUE(event);
    // Failures are logged as errors, not as information, so they stand out in the log.
    EXPECT_EQ(event->level,
              outcome.kind == Kind::Copied ? gm_log::Level::Info : gm_log::Level::Error);
  }
}

}  // namespace

namespace {

using glimmary::server::config::EndpointSource;
using glimmary::server::config::ServerConfig;
using glimmary::ui::debug_page::desktop_facts;
using glimmary::ui::debug_page::diagnostics_report_text;
using glimmary::ui::debug_page::DiagnosticsReportInputs;
using glimmary::ui::debug_page::endpoint_choices;

// The choice shown as selected is worked out from the web origin, so two local spellings on port
// 50051 select local while port 50052 on the same machine counts as cloud.
TEST(EndpointChoices, OnlyTheLocalWebOriginSelectsLocal) {
  struct Case {
    std::string endpoint;
    EndpointSource source;
    bool local;
    std::string label;
  };
  const std::vector<Case> cases{
      {"https://api.example.test", EndpointSource::DefaultProduction, false,
       "Cloud API: api.example.test"},
      {"http://127.0.0.1:50051", EndpointSource::DebugLocal, true, "Local API: 127.0.0.1:50051"},
      // Where the endpoint came from does not matter, only the web origin it derives.
      {"http://localhost:50051", EndpointSource::Environment, true, "Local API: localhost:50051"},
      {"http://127.0.0.1:50052", EndpointSource::Environment, false, "Cloud API: 127.0.0.1:50052"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const auto current = ServerConfig::make(c.endpoint, c.source);
    // Checks the assumption the case rests on, that this endpoint derives the local origin, before
    // looking at the buttons.
    ASSERT_EQ(current.web_origin == "http://localhost:5173", c.local);
    const auto choices = endpoint_choices(current);
    EXPECT_EQ(choices.api_label, c.label);
    EXPECT_EQ(choices.local.selected, c.local);
    // Exactly one of the two is selected, never both and never neither.
    EXPECT_NE(choices.production.selected, choices.local.selected);
    EXPECT_EQ(choices.production.id, "debug-server-endpoint-production");
    EXPECT_EQ(choices.local.id, "debug-server-endpoint-local");
    EXPECT_EQ(choices.production.config.endpoint_source, EndpointSource::DefaultProduction);
    EXPECT_TRUE(choices.production.config.endpoint.starts_with("https://"));
    EXPECT_EQ(choices.local.config,
              ServerConfig::make("http://127.0.0.1:50051", EndpointSource::DebugLocal));
  }
}

// Keeps empty lines, including one after a final newline, so stray line breaks change the count.
// On the last line end is npos; end - start is then far past the text, and substr stops at its
// end. The start is at most the text's size, which substr still accepts.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// The optional error lines sit between the fixed part and the closing lookup line, in the order
// dictionary, history, settings. A missing one leaves no gap, so with just a settings error that
// line moves up to the first place.
TEST(DiagnosticsReport, ErrorLinesComeOnlyWhenPresentAndInTheirOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> dictionary, history, settings;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"none", std::nullopt, std::nullopt, std::nullopt, {}},
      {"all three",
       "Catalog unreadable",
       "Database locked",
       "Disk full",
       {"Dictionary library error: Catalog unreadable.", "History error: Database locked.",
        "Settings save error: Disk full."}},
      {"only the last",
       std::nullopt,
       std::nullopt,
       "Disk full",
       {"Settings save error: Disk full."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticsReportInputs in;
    in.lifecycle_stage = "Ready";
    in.dictionary_error = c.dictionary;
    in.history_error = c.history;
    in.settings_save_error = c.settings;
    const std::string text = diagnostics_report_text(in);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_FALSE(text.ends_with("\n"));
    const auto lines = split_lines(text);
    // 31 fixed lines, the errors, and one line for the lookup: 32 with no error and 35 with all
    // three.
    ASSERT_EQ(lines.size(), 31 + c.expected.size() + 1);
    // A value that ends its own sentence gets no second full stop.
    EXPECT_EQ(lines[30], "Recent event: No events yet.");
    // Cuts off the fixed part and the closing line, which leaves the errors alone. The size check
    // above must come first, or the range could run past the end.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 31, lines.end() - 1), c.expected);
    EXPECT_EQ(lines.back(), "Latest lookup: none.");
  }
}

// Uses values that differ from the defaults where it can, and picks out the lines they should
// change. No errors are set, so the run's rows start right at index 31.
TEST(DiagnosticsReport, SettingsPacksAndRunLines) {
  velm::TestDispatcher dispatcher;
  DiagnosticsReportInputs in;
  in.lifecycle_stage = "PermissionCheck";
  in.desktop = desktop_facts(":7", {}, true);
  in.settings.force_click_enabled = true;
  in.settings.use_native_lookup = false;
  in.settings.appearance = glimmary::settings::Appearance::Dark;
  in.settings.source_language = "en";
  in.settings.target_language = "ja";
  in.settings.ai_context_enabled = false;
  // Three equal values, then two, then one, so the three counts in the pack line all differ and a
  // swapped pair would show.
  in.pack_state_codes = {0, 1, 1, 2, 0, 0};
  in.auth_state = "Signed out";
  in.history_entries = 12;
  // The cursor is never set, which is why the snapshot line ends with "at 0,0".
  LookupSnapshot snapshot;
  snapshot.snapshot_id = 7;
  snapshot.recognition = RecognitionOutcome::make("garden", "Screen OCR");
  in.latest_run.emplace(LookupTrigger::Hotkey, snapshot, dispatcher.clock());
  // Emptied so that the closing line takes its "none" form instead of listing durations.
  in.latest_run->timings.clear();

  const auto lines = split_lines(diagnostics_report_text(in));
  // Pairs of line index and full text. Lines in between are left out, so a failure names just the
  // index traced below.
  const std::vector<std::pair<std::size_t, std::string>> expected{
      {3, "Lifecycle stage: PermissionCheck."},
      {4, "X11 display: :7."},
      {5, "Hotkey grab: not registered."},
      {6, "Secret Service: not used (in-memory credential store)."},
      {11, "Force Click enabled: true."},
      {12, "Next lookup surface: glimmary."},
      {13, "Appearance: Dark."},
      {16, "Lookup languages: en -> ja."},
      {17, "AI Context: disabled."},
      {18, "Dictionary library packs: 6 total, 3 installed, 2 downloadable, 1 updates."},
      {22, "Auth state: Signed out."},
      {24, "Auth session: missing."},
      {25, "History entries: 12."},
      {31, "Latest lookup Trigger: hotkey."},
      {32, "Latest lookup Snapshot: Snapshot #7 at 0,0."},
  };
  for (const auto& [index, line] : expected) {
    SCOPED_TRACE(index);
    ASSERT_LT(index, lines.size());
    EXPECT_EQ(lines[index], line);
  }
  // Counted from the function itself, so rows that come and go with the run's state don't break
  // the arithmetic. After them follow two more lines, the AI request and the timings, which gives
  // 31 + run_rows + 2.
  const std::size_t run_rows = latest_run_rows(*in.latest_run).size();
  ASSERT_EQ(lines.size(), 31 + run_rows + 2);
  EXPECT_TRUE(lines[31 + run_rows].starts_with(
      "Latest lookup AI request: AI trace id=desktop-7-0; AI transport=Pending; "));
  EXPECT_EQ(lines.back(), "Latest lookup timings: none.");
}

}  // namespace

namespace {

// Checks the three desktop lines on their own, through the same facts that the full report is
// given.
TEST(DiagnosticsReport, TheDesktopLinesNameTheDisplayTheHotkeyGrabAndTheSecretService) {
  using glimmary::lookup::hotkey::HotkeyState;
  struct Case {
    const char* name;
    // Null stands for a display that isn't set.
    const char* display;
    std::optional<std::string> failure;
    bool memory_store;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {"no display yet, nothing grabbed",
       nullptr,
       std::nullopt,
       false,
       {"X11 display: not set.", "Hotkey grab: not registered.", "Secret Service: in use."}},
      {"a grab that failed, the test store",
       ":42",
       "Super+Alt+S is already in use",
       true,
       {"X11 display: :42.", "Hotkey grab: failed: Super+Alt+S is already in use.",
        "Secret Service: not used (in-memory credential store)."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HotkeyState hotkey;
    // Left untouched, the state means that no grab was attempted or registered; a failure carries
    // its reason into the line after "failed: ".
    if (c.failure) hotkey.value = HotkeyState::Failed{*c.failure};
    EXPECT_EQ(glimmary::ui::debug_page::desktop_fact_lines(
                  desktop_facts(c.display, hotkey, c.memory_store)),
              c.lines);
  }
  // No report line says what a permission of another desktop would be.
  const std::string text = diagnostics_report_text({});
  EXPECT_EQ(text.find("Screen Recording"), std::string::npos);
  EXPECT_EQ(text.find("Accessibility"), std::string::npos);
  EXPECT_EQ(text.find(".."), std::string::npos);
}

}  // namespace
