/*
 * Turns plain page input into the texts the page shows, with no window involved: first the
 * diagnostics rows with their fallbacks, then the section for the latest run. The run's rows and
 * caption are compared with the functions that make them, whose exact wording is covered in
 * debug_page_test.cpp.
 */
#include "ui/pages/debug/debug_page_model.hpp"

#include <velm/testing.hpp>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace glimmary::ui::debug_page {
namespace {

using lookup::model::LookupRun;
using lookup::model::LookupTrigger;
using lookup::snapshot::LookupSnapshot;
using lookup::snapshot::RecognitionOutcome;

TEST(DebugPageModel, TheDiagnosticsTextsBeforeAndAfterTheFirstCopy) {
  // Default input means nothing has happened yet: tools locked, nothing copied, no run.
  DebugPageInput input;
  auto model = build_model(input);
  EXPECT_EQ(model.lookup_sessions, "0");
  EXPECT_EQ(model.debug_tools, "Locked");
  EXPECT_EQ(model.copy_status, "Not copied yet.");
  EXPECT_EQ(model.last_event, "No events yet.");
  EXPECT_FALSE(model.latest);

  input.lookup_sessions = 12;
  input.debug_tools_unlocked = true;
  input.copy_status = "Copied diagnostics.";
  input.last_event = "Lookup finished.";
  model = build_model(input);
  EXPECT_EQ(model.lookup_sessions, "12");
  EXPECT_EQ(model.debug_tools, "Unlocked");
  EXPECT_EQ(model.copy_status, "Copied diagnostics.");
  EXPECT_EQ(model.last_event, "Lookup finished.");
}

TEST(DebugPageModel, TheLatestRunGivesItsWordCaptionRowsAndTimings) {
  velm::TestDispatcher dispatcher;
  LookupSnapshot snapshot;
  snapshot.snapshot_id = 3;
  snapshot.recognition = RecognitionOutcome::make("lantern", "Local CPU OCR (English)");
  // The snapshot is moved into the run and must not be used after this line.
  LookupRun run(LookupTrigger::Hotkey, std::move(snapshot), dispatcher.clock());
  // Replaces whatever the run recorded at construction, so exactly two timings come out. Zero is
  // still shown, as "0 ms".
  run.timings = {{"capture", 0}, {"recognition", 1042}};

  DebugPageInput input;
  input.latest_run = run;
  const auto model = build_model(input);
  ASSERT_TRUE(model.latest);
  const auto& latest = *model.latest;
  // The word under the cursor is the "Word candidate" row's value.
  EXPECT_EQ(latest.word, "lantern");
  EXPECT_EQ(latest.rows, latest_run_rows(run));
  EXPECT_EQ(latest.ai_request_rows, ai_request_rows(run));
  EXPECT_EQ(latest.caption, capture_caption(run));
  const RowList timings{{"capture", "0 ms"}, {"recognition", "1042 ms"}};
  EXPECT_EQ(latest.timings, timings);
}

}  // namespace
}  // namespace glimmary::ui::debug_page
