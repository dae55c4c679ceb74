// Recording a finished lookup: thumbnail sizes and pixels, the cursor mapping, lossless WebP,
// and save_lookup against a real store.db.

#include "history/recording.hpp"
#include "history_fixture.hpp"
#include "history_run_fixture.hpp"

#include <gm-log/log.hpp>
#include <velm/testing.hpp>

#include <gtest/gtest.h>
#include <webp/decode.h>

#include <string>
#include <vector>

namespace glimmary::history::test {
namespace {

using recording::ImageSize;
using recording::RecordOutcome;

// Gives an empty vector when the bytes don't decode, so a comparison with real pixels then fails.
// The decoder allocates the pixel buffer, which has to go back through WebPFree after the copy.
// The cast to size_t comes first so that the product isn't computed in int.
std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& webp, int& width, int& height) {
  std::uint8_t* pixels = WebPDecodeRGBA(webp.data(), webp.size(), &width, &height);
  if (!pixels) return {};
  std::vector<std::uint8_t> out(pixels, pixels + std::size_t(width) * height * 4);
  WebPFree(pixels);
  return out;
}

TEST(HistoryRecording, ThumbnailSizesFitTheBoxWithoutUpscaling) {
  struct Case {
    ImageSize capture, thumbnail;
  };
  // The smaller of 240/width and 135/height sets the scale, capped at 1. For 1280x1024 that is
  // 135/1024, and 1280 * 135 / 1024 = 168.75 rounds to 169. Very flat or narrow captures would
  // round to 0, as 1 * 240 / 100000 does, so a side is held at 1 or more.
  const std::vector<Case> cases = {
      {{1920, 1080}, {240, 135}}, {{1280, 1024}, {169, 135}}, {{1000, 1000}, {135, 135}},
      {{1440, 900}, {216, 135}},  {{3000, 10}, {240, 1}},     {{100, 50}, {100, 50}},
      {{100000, 1}, {240, 1}},    {{1, 100000}, {1, 135}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capture.width << "x" << c.capture.height);
    EXPECT_EQ(recording::thumbnail_size(c.capture.width, c.capture.height), c.thumbnail);
  }
}

TEST(HistoryRecording, ResizeKeepsFlatColoursAndAveragesEdges) {
  // Left half black, right half white: the middle column of a 2:1 reduction blends them.
  const std::uint32_t w = 8, h = 4;
  // Four bytes per pixel, row by row. Colour bytes are 0 in columns 0 to 3 and 200 in columns 4 to
  // 7; alpha is 255 throughout.
  std::vector<std::uint8_t> rgba(w * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) rgba[(y * w + x) * 4 + c] = c == 3 ? 255 : (x < 4 ? 0 : 200);
  auto out = recording::resize_rgba(rgba, {w, h}, {4, 2});
  ASSERT_EQ(out.size(), 4u * 2 * 4);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[3 * 4], 200);
  // Output pixel 1 covers source columns 2 and 3, both black, so a value above 0 requires a filter
  // that reaches past its own two columns. Pixel 2 is the mirror case on the bright side.
  EXPECT_GT(out[1 * 4], 0);
  EXPECT_LT(out[2 * 4], 200);
  // Opaque input must stay opaque; blending must not lower alpha at the edge.
  for (std::size_t i = 3; i < out.size(); i += 4) EXPECT_EQ(out[i], 255);
}

TEST(HistoryRecording, WebpIsLosslessIncludingAlpha) {
  for (ImageSize size : {ImageSize{1, 1}, ImageSize{64, 32}, ImageSize{333, 7}}) {
    SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
    const auto pixels = pattern_rgba(size.width, size.height);
    const auto webp = recording::encode_webp(pixels, size.width, size.height);
    ASSERT_GT(webp.size(), 12u);
    // A WebP file starts with "RIFF", a four-byte size and "WEBP", so the first chunk's tag stands
    // at byte 12. "VP8L" is the tag of the lossless format.
    EXPECT_EQ(std::string(webp.begin(), webp.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(webp.begin() + 12, webp.begin() + 16), "VP8L");
    int width = 0, height = 0;
    // This call also fills width and height, so it has to run before the two checks below.
    EXPECT_EQ(decode(webp, width, height), pixels);
    EXPECT_EQ(width, int(size.width));
    EXPECT_EQ(height, int(size.height));
  }
}

TEST(HistoryRecording, CursorMapsFromScreenRegionOntoCrop) {
  struct Case {
    double crop_x, crop_y, crop_w, crop_h;
    double origin_x, origin_y, region_w, region_h;
    double cursor_x, cursor_y;
    double want_x, want_y;
  };
  // The cursor's share of the screen region is applied to the crop. In the first case (2880 -
  // 1920) / 1920 = 0.5, and 0.5 * 3840 = 1920; in the second 100 + 50 / 100 * 200 = 200.
  const std::vector<Case> cases = {
      {0, 0, 3840, 2160, 1920, 0, 1920, 1080, 2880, 540, 1920, 1080},
      {100, 50, 200, 100, 1000, 500, 100, 50, 1050, 525, 200, 100},
      {5, 6, 10, 10, 0, 0, 10, 10, 0, 0, 5, 6},
      // A region of zero size maps to the crop's origin instead of NaN.
      {30, 40, 10, 10, 0, 0, 0, 0, 5, 5, 30, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cursor_x << "," << c.cursor_y);
    // The 4x4 pixels are only filler: the expected points follow from the crop rectangle passed
    // beside the image, not from the image's own size.
    auto image = gm_capture::image::CapturedImage::from_rgba(pattern_rgba(4, 4), 4, 4);
    snapshot::ImageCapture capture{std::make_shared<const gm_capture::LookupCrop>(
                                       std::move(*image), c.crop_x, c.crop_y, c.crop_w, c.crop_h),
                                   c.origin_x, c.origin_y, c.region_w, c.region_h};
    const auto point = recording::map_cursor(capture, {c.cursor_x, c.cursor_y});
    EXPECT_DOUBLE_EQ(point.x, c.want_x);
    EXPECT_DOUBLE_EQ(point.y, c.want_y);
  }
}

// Runs record_job against a real store in a temporary folder and captures the log, so a test can
// check the outcome, the files and the log events of one save. The store is built from dir's path,
// so dir has to stay declared before db; it is also destroyed after it.
class SaveLookup : public testing::Test {
 protected:
  velm::TestApp t;
  TempDir dir;
  std::unique_ptr<store::HistoryDatabase> db = open_history(dir.root());
  gm_log::Capture log;

  RecordOutcome save(std::uint64_t id, const RunSpec& spec) {
    auto run = make_run(t.dispatcher->clock(), spec);
    // record_job takes the run over but wants a shared store. The empty deleter lends it the
    // fixture's database without giving up ownership, so no copy of this pointer may be used after
    // the fixture is gone.
    return recording::record_job(std::make_unique<model::LookupRun>(std::move(run)),
                                 std::shared_ptr<store::HistoryDatabase>(db.get(), [](auto*) {}),
                                 id);
  }
};

TEST_F(SaveLookup, StoresTheEntryWithBothImages) {
  RunSpec spec;
  spec.width = 300;
  spec.height = 200;
  spec.ai = ai_answer("Ufer");
  auto outcome = save(42, spec);
  ASSERT_EQ(outcome.kind, RecordOutcome::Kind::Saved) << outcome.error;
  EXPECT_EQ(outcome.snapshot_id, 7u);
  ASSERT_EQ(outcome.entries.size(), 1u);
  const auto& entry = outcome.entries[0];
  EXPECT_EQ(entry.id, 42u);
  // The file name is built from the id handed to save.
  EXPECT_EQ(entry.filename, "lookup-42.webp");
  EXPECT_EQ(entry.monitor_name, "Screen capture");
  EXPECT_EQ(entry.ocr_context, "Screen OCR: bank");
  EXPECT_EQ(entry.answer.term, "bank");
  EXPECT_TRUE(entry.answer.ai_context.has_value());
  ASSERT_EQ(entry.answer.dictionaries.size(), 1u);
  EXPECT_EQ(entry.answer.dictionaries[0].title, "Test pack");
  EXPECT_EQ(entry.target_language, "de");
  EXPECT_EQ(entry.width, 300u);
  EXPECT_DOUBLE_EQ(entry.cursor_x, 10);

  int w = 0, h = 0;
  const auto capture = read_bytes(entry.capture_path);
  EXPECT_EQ(decode({capture.begin(), capture.end()}, w, h), pattern_rgba(300, 200));
  const auto thumb = read_bytes(entry.thumbnail_path);
  decode({thumb.begin(), thumb.end()}, w, h);
  // 135 / 200 = 0.675 is the smaller scale, and 300 * 0.675 = 202.5 rounds up to 203.
  EXPECT_EQ(w, 203);
  EXPECT_EQ(h, 135);
  EXPECT_TRUE(log.find(
      "History worker saved lookup",
      {{"operation", "history_record_worker"}, {"entry_count", "1"}, {"trigger", "hotkey"}}));
}

// 100x50 already fits the 240x135 box, so the thumbnail must equal the capture pixel for pixel.
TEST_F(SaveLookup, SmallCaptureKeepsItsPixelsAsThumbnail) {
  auto outcome = save(5, RunSpec{.width = 100, .height = 50});
  ASSERT_EQ(outcome.kind, RecordOutcome::Kind::Saved) << outcome.error;
  int w = 0, h = 0;
  const auto thumb = read_bytes(outcome.entries[0].thumbnail_path);
  EXPECT_EQ(decode({thumb.begin(), thumb.end()}, w, h), pattern_rgba(100, 50));
}

TEST_F(SaveLookup, NonDurableLookupsAreSkipped) {
  struct Case {
    const char* name;
    RunSpec spec;
  };
  // A lookup needs a capture and some answer to be kept. An AI answer made of whitespace counts as
  // none, so with the results emptied too there is nothing to store.
  const std::vector<Case> cases = {
      {"no capture", RunSpec{.capture = false}},
      {"nothing found", RunSpec{.results = {}}},
      {"blank AI answer", RunSpec{.results = {}, .ai = model::AiAnswer{" ", "\t", {}, " "}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the count of 1 below belongs to this save alone.
    log.clear();
    EXPECT_EQ(save(1, c.spec).kind, RecordOutcome::Kind::Skipped);
    EXPECT_EQ(log.count("History worker skipped non-durable lookup"), 1u);
  }
  EXPECT_TRUE(folder(dir.root() / "capture").empty());
  EXPECT_TRUE(db->load_entries()->empty());
}

// Both cases fail before the store is touched, so the outcome and the log carry the same error
// text and neither files nor rows appear.
TEST_F(SaveLookup, PreparationFailuresWriteNothing) {
  struct Case {
    const char* name;
    RunSpec spec;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"blank dictionary title", RunSpec{.results = {found_result("  ")}},
       "invalid history entry: dictionary title"},
      // libwebp cannot hold a side above 16383 pixels: the record fails, the process goes on.
      {"over the WebP limit", RunSpec{.width = 16384, .height = 1},
       "history capture error: Failed to capture screenshot: 16384x1 screenshot is outside the "
       "WebP size limit of 1 to 16383 pixels per side"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    auto outcome = save(1, c.spec);
    EXPECT_EQ(outcome.kind, RecordOutcome::Kind::Failed);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(log.count("History worker failed to prepare entry"), 1u);
    EXPECT_TRUE(log.find("History worker failed to prepare entry", {{"error", c.error}}));
  }
  EXPECT_TRUE(folder(dir.root() / "capture").empty());
  EXPECT_TRUE(db->load_entries()->empty());
}

TEST_F(SaveLookup, InsertFailureGivesFailedWithoutRecordingEvent) {
  // Putting a plain file where the capture folder was lets preparation succeed and makes the
  // store's own write fail. That is why neither the "saved" nor the "failed to prepare" event may
  // be logged.
  std::filesystem::remove_all(dir.root() / "capture");
  std::ofstream(dir.root() / "capture") << "not a folder";
  auto outcome = save(1, RunSpec{});
  EXPECT_EQ(outcome.kind, RecordOutcome::Kind::Failed);
  EXPECT_TRUE(outcome.error.starts_with("IO error: ")) << outcome.error;
  EXPECT_EQ(log.count("History worker saved lookup"), 0u);
  EXPECT_EQ(log.count("History worker failed to prepare entry"), 0u);
}

// The second save finds id 9 taken and replaces its answer; it still reports Saved and returns the
// one updated entry.
TEST_F(SaveLookup, RecordingAgainUnderTheSameIdUpdatesTheEntry) {
  ASSERT_EQ(save(9, RunSpec{}).kind, RecordOutcome::Kind::Saved);
  auto again = save(9, RunSpec{.ai = ai_answer("Bank")});
  ASSERT_EQ(again.kind, RecordOutcome::Kind::Saved) << again.error;
  ASSERT_EQ(again.entries.size(), 1u);
  EXPECT_EQ(again.entries[0].answer.ai_context->translation, "Bank");
}

}  // namespace
}  // namespace glimmary::history::test
