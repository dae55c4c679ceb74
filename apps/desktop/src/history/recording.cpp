/*
 * Turns a lookup run into a stored history entry. record_job takes ownership of the run and passes
 * it to save_lookup, which builds the answer, checks the screenshot, encodes both images, maps the
 * cursor, inserts the entry and reads the list back. Cheap checks come first, so a run with
 * nothing to keep is skipped before any pixel work. The size checks must stay ahead of
 * encode_webp, which stops the process on sides it cannot encode. No state is kept between calls,
 * and expected failures come back as a RecordOutcome.
 */
#include "history/recording.hpp"

#include <gm-capture/error.hpp>
#include <gm-log/log.hpp>
#include <velm/invariant.hpp>

#include <fmt/format.h>
#include <webp/encode.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace glimmary::history::recording {
namespace {

constexpr std::string_view kLogTarget = "glimmary_desktop::history::recording";

using lookup::model::LookupRun;
using lookup::snapshot::ImageCapture;
using lookup::snapshot::trim_unicode;

// Part milliseconds are cut off, so 1.9 ms gives 1. A negative span is caught first, since the
// cast to unsigned would turn it into a huge number.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The result points into `state`, so it is valid only while that state lives unchanged. An answer
// that is still streaming counts too, and null covers both a finished state without an answer and
// the remaining states.
const lookup::model::AiAnswer* ai_answer(const lookup::model::LookupAiState& state) {
  if (const auto* streaming = std::get_if<lookup::model::AiStreaming>(&state))
    return &streaming->answer;
  if (const auto* finished = std::get_if<lookup::model::AiFinished>(&state))
    return finished->answer ? &*finished->answer : nullptr;
  return nullptr;
}

bool blank(std::string_view text) {
  return trim_unicode(text).empty();
}

// Returns the text untrimmed. Surrounding white space is removed later, when
// HistoryAiContext::make normalizes it.
std::optional<std::string> present(const std::string& text) {
  if (blank(text)) return std::nullopt;
  return text;
}

// Saturates because converting an out-of-range double to an integer is undefined. For example,
// 134.6 gives 135 and 0.3 gives 1. NaN also gives 1, since std::max keeps its first argument when
// the comparison is false.
std::uint32_t round_side(double value) {
  double rounded = std::max(1.0, std::round(value));
  if (!(rounded < 4294967295.0)) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

// One pass of the triangle filter along a dimension: weights[i] for output index i.
struct Tap {
  // Index of the input pixel that weights[0] applies to; the others follow without gaps.
  std::size_t first = 0;
  std::vector<float> weights;
};

// Maps each output pixel's centre back to input coordinates and weights the input pixels by their
// distance from it. For in = 4 and out = 2 the ratio is 2, so output 0 has centre 1.0 and a window
// of -1 to 3, cut to 0 to 3. The raw weights 0.75, 0.75 and 0.25 sum to 1.75 and become about
// 0.43, 0.43 and 0.14.
std::vector<Tap> triangle_taps(std::uint32_t in, std::uint32_t out) {
  const double ratio = static_cast<double>(in) / out;
  // When enlarging, the ratio is below 1. Holding the scale at 1 keeps the triangle from becoming
  // narrower than the spacing of the input pixels.
  const double scale = std::max(ratio, 1.0);
  const double support = scale;  // the triangle's radius is 1 input pixel, widened by the ratio
  std::vector<Tap> taps(out);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * ratio;
    auto left = static_cast<std::int64_t>(std::floor(center - support));
    auto right = static_cast<std::int64_t>(std::ceil(center + support));
    // The window is half-open, from left up to but not including right. Clamping cuts it at the
    // image edges and still leaves at least one pixel in it.
    left = std::clamp<std::int64_t>(left, 0, in - 1);
    right = std::clamp<std::int64_t>(right, left + 1, in);
    Tap& tap = taps[i];
    tap.first = static_cast<std::size_t>(left);
    double sum = 0;
    std::vector<double> raw;
    for (std::int64_t j = left; j < right; ++j) {
      double w = std::max(0.0, 1.0 - std::abs((j + 0.5 - center) / scale));
      raw.push_back(w);
      sum += w;
    }
    if (sum <= 0) {  // cannot happen for a non-empty window, but never divide by zero
      raw.assign(raw.size(), 0.0);
      raw[0] = sum = 1.0;
    }
    // Dividing by the sum of the weights that were kept makes them add up to 1 even where the
    // window was cut, so edges do not darken.
    for (double w : raw) tap.weights.push_back(static_cast<float>(w / sum));
  }
  return taps;
}

// For failures before the insert: the same text goes into the log and into the returned outcome.
RecordOutcome prepare_failed(const RecordError& error, const LookupRun& run,
                             std::chrono::steady_clock::time_point start) {
  std::string text = error.display();
  gm_log::error(kLogTarget, "History worker failed to prepare entry",
                {{"operation", "history_record_worker"},
                 {"snapshot_id", run.snapshot.snapshot_id},
                 {"trigger", lookup::model::trigger_name(run.trigger)},
                 {"elapsed_ms", elapsed_ms(start)},
                 {"error", text}});
  return RecordOutcome::failed(std::move(text));
}

RecordError capture_error(std::string reason) {
  return {
      RecordError::Capture{gm_capture::CaptureError::capture_failed(std::move(reason)).display()}};
}

RecordOutcome skip(const LookupRun& run, std::chrono::steady_clock::time_point start) {
  gm_log::debug(kLogTarget, "History worker skipped non-durable lookup",
                {{"operation", "history_record_worker"},
                 {"snapshot_id", run.snapshot.snapshot_id},
                 {"trigger", lookup::model::trigger_name(run.trigger)},
                 {"elapsed_ms", elapsed_ms(start)}});
  return RecordOutcome::skipped();
}

}  // namespace

std::string RecordError::display() const {
  if (const auto* capture = std::get_if<Capture>(&value))
    return fmt::format("history capture error: {}", capture->text);
  return std::get<store::HistoryError>(value).display();
}

// The smaller of the two ratios wins, so both sides fit. 1000 × 1000 has ratios 0.24 and 0.135 and
// becomes 135 × 135. 8000 × 10 uses 0.03 and becomes 240 × 1, as its height of 0.3 is raised to 1.
// 100 × 50 is capped at 1.0 and stays as it is.
ImageSize thumbnail_size(std::uint32_t width, std::uint32_t height) {
  const double scale = std::min({static_cast<double>(kThumbnailWidth) / width,
                                 static_cast<double>(kThumbnailHeight) / height, 1.0});
  return {round_side(width * scale), round_side(height * scale)};
}

// Filters rows first, then columns, with each of the four channels treated independently, alpha
// included. The intermediate picture stays in float, so values are rounded only once, at the end.
// All sides must be at least 1.
std::vector<std::uint8_t> resize_rgba(std::span<const std::uint8_t> rgba, ImageSize from,
                                      ImageSize to) {
  const std::size_t in_w = from.width;
  // Vertical pass: from.width × to.height, in floating point.
  std::vector<float> middle(in_w * to.height * 4);
  const auto rows = triangle_taps(from.height, to.height);
  for (std::uint32_t y = 0; y < to.height; ++y) {
    const Tap& tap = rows[y];
    float* out = &middle[y * in_w * 4];
    for (std::size_t k = 0; k < tap.weights.size(); ++k) {
      const float w = tap.weights[k];
      const std::uint8_t* in = &rgba[(tap.first + k) * in_w * 4];
      // Adds one weighted input row to the output row, all channels in a single run. This relies
      // on `middle` starting out as zeros.
      for (std::size_t i = 0; i < in_w * 4; ++i) out[i] += w * in[i];
    }
  }
  // Horizontal pass, then clamp and round halves away from zero.
  std::vector<std::uint8_t> result(static_cast<std::size_t>(to.width) * to.height * 4);
  const auto columns = triangle_taps(from.width, to.width);
  for (std::uint32_t y = 0; y < to.height; ++y) {
    const float* in = &middle[y * in_w * 4];
    for (std::uint32_t x = 0; x < to.width; ++x) {
      const Tap& tap = columns[x];
      float sum[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < tap.weights.size(); ++k)
        for (int c = 0; c < 4; ++c) sum[c] += tap.weights[k] * in[(tap.first + k) * 4 + c];
      // Float error in the weights can push a full channel slightly above 255, and converting such
      // a value to a byte would be undefined. The clamp therefore has to come before the cast.
      for (int c = 0; c < 4; ++c)
        result[(static_cast<std::size_t>(y) * to.width + x) * 4 + c] =
            static_cast<std::uint8_t>(std::round(std::clamp(sum[c], 0.0f, 255.0f)));
    }
  }
  return result;
}

std::vector<std::uint8_t> encode_webp(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                      std::uint32_t height) {
  velm::invariant(width >= 1 && height >= 1 && width <= kWebpMaxSide && height <= kWebpMaxSide &&
                      rgba.size() >= std::size_t{width} * height * 4,
                  "RGBA images encode to an in-memory WebP buffer");
  WebPConfig config;
  WebPPicture picture;
  // `ok` carries the result through the following steps: && stops at the first failure, so nothing
  // is encoded from a setup that did not succeed.
  bool ok = WebPConfigInit(&config) && WebPPictureInit(&picture);
  config.lossless = 1;
  config.exact = 1;  // keep the colour of transparent pixels: the copy is bit for bit
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  // Makes the import keep ARGB samples. The alternative is a conversion to YUV, which would lose
  // colour before the lossless encoder sees the picture.
  picture.use_argb = 1;
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  // The encoder hands its output over in pieces; WebPMemoryWrite appends each one to the writer
  // found through custom_ptr.
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  ok = ok && WebPValidateConfig(&config) &&
       WebPPictureImportRGBA(&picture, rgba.data(), static_cast<int>(width * 4)) &&
       WebPEncode(&config, &picture);
  std::vector<std::uint8_t> bytes;
  // The bytes must be copied out here, because clearing the writer below frees its buffer.
  if (ok) bytes.assign(writer.mem, writer.mem + writer.size);
  WebPPictureFree(&picture);
  WebPMemoryWriterClear(&writer);
  velm::invariant(ok, "RGBA images encode to an in-memory WebP buffer");
  return bytes;
}

// The capture must have a crop, as it is dereferenced unchecked; save_lookup tests for it first.
// With a region starting at 100 and 200 wide, and a crop starting at 0 and 400 wide, a cursor at
// 150 maps to 0 + 50 × 400 / 200 = 100. Nothing is clamped, so a cursor outside the region lands
// outside the crop.
CursorPoint map_cursor(const ImageCapture& capture, lookup::snapshot::Cursor cursor) {
  const auto& crop = *capture.crop;
  auto axis = [](double crop_origin, double crop_side, double point, double region_origin,
                 double region_side) {
    double mapped = crop_origin + (point - region_origin) * crop_side / region_side;
    return region_side != 0 && std::isfinite(mapped) ? mapped : crop_origin;
  };
  return {axis(crop.x(), crop.width(), cursor.x, capture.origin_x, capture.width),
          axis(crop.y(), crop.height(), cursor.y, capture.origin_y, capture.height)};
}

// One found dictionary result is enough, whatever the AI state. The test on the AI answer is the
// same as in save_lookup, so a change to one belongs in the other as well.
bool has_durable_content(const LookupRun& run) {
  if (lookup::model::any_found(run.dictionary)) return true;
  const auto* answer = ai_answer(run.ai);
  if (!answer) return false;
  return !blank(answer->translation) || !blank(answer->explanation) ||
         !answer->alternatives.empty() || !blank(answer->entry);
}

RecordOutcome save_lookup(std::uint64_t entry_id, LookupRun snapshot,
                          store::HistoryDatabase& database, std::string source_language,
                          std::string target_language) {
  const auto start = std::chrono::steady_clock::now();
  const auto* capture = std::get_if<ImageCapture>(&snapshot.snapshot.capture);
  // A run without an image capture or without its crop counts as nothing to record, not as an
  // error.
  if (!capture || !capture->crop) return skip(snapshot, start);

  std::optional<store::HistoryAiContext> ai_context;
  if (const auto* answer = ai_answer(snapshot.ai)) {
    // A list of alternatives that are all blank passes this test, but make drops blank texts and
    // may then return nothing. The decision to skip is therefore taken below, on ai_context
    // itself.
    if (!blank(answer->translation) || !blank(answer->explanation) || !blank(answer->entry) ||
        !answer->alternatives.empty())
      ai_context =
          store::HistoryAiContext::make(present(answer->entry), present(answer->translation),
                                        answer->alternatives, present(answer->explanation));
  }

  std::vector<store::HistoryDictionaryResult> dictionaries;
  if (const auto* results = lookup::model::dictionary_results(snapshot.dictionary)) {
    for (const auto& result : *results) {
      // A pack without a lookup is simply left out. One whose lookup is present but rejected by
      // make fails the whole record, so no entry is stored with part of its dictionaries.
      if (!result.lookup) continue;
      auto converted =
          store::HistoryDictionaryResult::make(result.pack.title, result.pack.source_language,
                                               result.pack.target_language, *result.lookup);
      if (!converted) return prepare_failed({converted.error()}, snapshot, start);
      dictionaries.push_back(std::move(*converted));
    }
  }
  if (!ai_context && dictionaries.empty()) return skip(snapshot, start);

  std::string term;
  std::string ocr_label;
  const auto& recognition = snapshot.snapshot.recognition;
  // The term comes from the recognized word, else from the title of the miss, else from a fixed
  // text for the recognition state. With no pending state at all, the text is "Recognition
  // failed".
  if (const auto* word = recognition.word()) {
    term = word->term;
    ocr_label = word->source_label;
  } else if (const auto* miss = recognition.no_word()) {
    term = miss->title;
    ocr_label = miss->source_label;
  } else {
    const auto* state = recognition.pending_state();
    term = state && state->is_waiting() ? "Recognizing text" : "Recognition failed";
    ocr_label = "Screen OCR";
  }
  auto answer = store::HistoryAnswer::make(term, std::move(ai_context), std::move(dictionaries));
  if (!answer) return prepare_failed({answer.error()}, snapshot, start);

  const auto& image = capture->crop->image();
  const std::uint32_t width = image.width();
  const std::uint32_t height = image.height();
  const auto pixels = image.bytes();
  std::uint64_t byte_count = 0;
  // Width × height × 4 can exceed 64 bits, so each multiplication is checked. 1920 × 1080 needs
  // 8,294,400 bytes; a longer buffer is accepted and a shorter one fails the record.
  if (__builtin_mul_overflow(std::uint64_t{width}, std::uint64_t{4}, &byte_count) ||
      __builtin_mul_overflow(byte_count, std::uint64_t{height}, &byte_count) ||
      byte_count > pixels.size())
    return prepare_failed(capture_error("invalid full-frame RGBA dimensions"), snapshot, start);
  // The WebP format cannot hold it; fail the record instead of the process.
  if (width == 0 || height == 0 || width > kWebpMaxSide || height > kWebpMaxSide)
    return prepare_failed(
        capture_error(fmt::format(
            "{}x{} screenshot is outside the WebP size limit of 1 to {} pixels per side", width,
            height, kWebpMaxSide)),
        snapshot, start);

  recording::PreparedHistoryEntry entry;
  entry.capture_webp = encode_webp(pixels, width, height);
  const ImageSize thumb = thumbnail_size(width, height);
  // An unchanged size means the screenshot already fits the thumbnail box, so the original pixels
  // are encoded without passing through the filter.
  if (thumb == ImageSize{width, height}) {
    entry.thumbnail_webp = encode_webp(pixels, width, height);
  } else {
    entry.thumbnail_webp =
        encode_webp(resize_rgba(pixels, {width, height}, thumb), thumb.width, thumb.height);
  }
  // The clock is read here, after the encoding, so this is the time of recording.
  entry.captured_at =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const CursorPoint cursor = map_cursor(*capture, snapshot.snapshot.cursor);

  entry.id = entry_id;
  // The name is derived from the id alone, as in lookup-42.webp for 42, so distinct ids give
  // distinct names.
  entry.filename = fmt::format("lookup-{}.webp", entry_id);
  entry.width = width;
  entry.height = height;
  entry.cursor_x = cursor.x;
  entry.cursor_y = cursor.y;
  entry.monitor_name = std::string(kMonitorName);
  entry.answer = std::move(*answer);
  entry.source_context = snapshot.snapshot.source_context;
  // Uses the term as recognized, not the normalized copy inside the answer. A failed recognition
  // gives "Screen OCR: Recognition failed".
  entry.ocr_context = fmt::format("{}: {}", ocr_label, term);
  entry.source_language = std::move(source_language);
  entry.target_language = std::move(target_language);

  if (auto inserted = database.insert_entry(entry); !inserted)
    return RecordOutcome::failed(inserted.error().display());
  // If reading the list back fails, the outcome is Failed although the insert has already
  // succeeded.
  auto entries = database.load_entries();
  if (!entries) return RecordOutcome::failed(entries.error().display());
  gm_log::info(kLogTarget, "History worker saved lookup",
               {{"operation", "history_record_worker"},
                {"snapshot_id", snapshot.snapshot.snapshot_id},
                {"trigger", lookup::model::trigger_name(snapshot.trigger)},
                {"elapsed_ms", elapsed_ms(start)},
                {"entry_count", entries->size()}});
  return RecordOutcome::saved(std::move(*entries), snapshot.snapshot.snapshot_id);
}

RecordOutcome record_job(std::unique_ptr<LookupRun> snapshot,
                         std::shared_ptr<store::HistoryDatabase> database, std::uint64_t entry_id) {
  // The languages are copied out first, because moving the run into the call would leave its own
  // strings unspecified.
  std::string source = snapshot->source_language;
  std::string target = snapshot->target_language;
  RecordOutcome outcome =
      save_lookup(entry_id, std::move(*snapshot), *database, std::move(source), std::move(target));
  // Releases the run and the database reference before returning. Parameters may otherwise live
  // until the caller's full expression ends, which would keep the database held while the outcome
  // is already in use.
  snapshot.reset();
  database.reset();
  return outcome;
}

}  // namespace glimmary::history::recording
