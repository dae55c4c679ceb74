#include "lookup/flow_task.hpp"

#include "dictionary/runtime/term_selection.hpp"
#include "platform/lookup_capture.hpp"

#include <gm-log/log.hpp>
#include <gm-ocr/detect.hpp>
#include <gm-ocr/engine.hpp>
#include <gm-ocr/image.hpp>
#include <gm-ocr/text.hpp>
#include <gm-screen-text/screen_text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glimmary::lookup::flow {
namespace {

using gm_ocr::OcrEngine;
using gm_screen_text::CropMapping;
using gm_screen_text::ScreenTextObservation;
using snapshot::CaptureDisplay;
using snapshot::ImageCapture;
using snapshot::MockPreview;
using snapshot::RecognitionOutcome;

std::uint64_t elapsed_ms(velm::Instant since, velm::Instant now) {
  if (now <= since) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string permission_debug(const std::optional<std::string>& error) {
  if (!error) return "None";
  return fmt::format("Some({})", gm_log::Value(*error).debug_text());
}

struct Recognition {
  RecognitionOutcome outcome;
  bool failed = false;
  bool cancelled = false;
  std::string error;
};

Recognition failure(std::string text) {
  Recognition r;
  r.failed = true;
  r.error = std::move(text);
  return r;
}

Recognition cancelled() {
  Recognition r;
  r.cancelled = true;
  return r;
}

std::optional<gm_ocr::Image> ocr_image(const gm_capture::LookupCrop& crop) {
  std::optional<gm_capture::image::RgbaImage> rgba = crop.rgba_image();
  if (!rgba || rgba->width == 0 || rgba->height == 0) return std::nullopt;
  gm_ocr::Image image;
  image.width = rgba->width;
  image.height = rgba->height;
  image.format = gm_ocr::PixelFormat::Rgba8;
  image.pixels = std::move(rgba->pixels);
  if (!image.valid()) return std::nullopt;
  return image;
}

bool ends_with_hyphen(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text.ends_with("-") || text.ends_with("\u2010") || text.ends_with("\u2011");
}

// How many pixels to add on the crop's left. A word broken by a hyphen at the end of the
// pointer's line goes on at the start of the next line, which a wide window (a terminal) puts
// beyond the crop's left edge when the pointer's line itself starts beyond it. Then recognition
// reads the crop widened to the left, as far as the detector's input allows, so that the two
// halves can be joined.
std::uint32_t widening(const std::vector<gm_ocr::recognize::RecognizedLine>& lines,
                       const gm_capture::LookupCrop& crop, double px, double py) {
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const auto& box = lines[i].quad;
    if (px < box[0].x || px > box[1].x || py < box[0].y || py > box[2].y) continue;
    const auto& next = lines[i + 1].quad;
    // A line that starts within half its height of the edge is taken as cut by it: the box
    // of a line reaches about that far beyond its first letter.
    const bool cut = box[0].x < 0.5f * (box[2].y - box[0].y);
    if (!ends_with_hyphen(lines[i].text) || next[0].y <= box[0].y || !cut) return 0;
    const double room = static_cast<double>(gm_ocr::detect::kMaxSide) - crop.width();
    return static_cast<std::uint32_t>(std::max(0.0, std::min(crop.x(), room)));
  }
  return 0;
}

// Recognition of the crop and the term choice, with the slot held.
Recognition recognize(const BackgroundLookup& input, const ocr_assets::LookupState& state,
                      const TriggerDisplayCapture& shot, std::size_t& lines_recognized) {
  const gm_dictionary::SupportedLanguage* language = input.request.source_language;
  const std::string_view code = language != nullptr ? language->code : std::string_view{};
  const std::string_view name = language != nullptr ? language->name : std::string_view{};
  if (!state.prepared || !state.prepared->engine) {
    return failure(std::string(kRecognitionNotReady));
  }
  if (!state.prepared->serves(code)) {
    return failure(fmt::format(fmt::runtime(kLanguageNotReady), name));
  }
  std::optional<gm_ocr::Image> read = ocr_image(*shot.crop);
  if (!read) return failure(std::string(kInvalidRgba));
  gm_ocr::Image image = std::move(*read);

  OcrEngine& engine = *state.prepared->engine;
  const velm::CancellationToken& token = input.cancel;
  // Declared before the registration, which must end first: its callback uses the control.
  std::unique_ptr<gm_ocr::engine::RunControl> control;
  if (auto made = gm_ocr::engine::RunControl::create()) {
    control = std::move(*made);
  } else {
    // Without one the lookup still stops between lines when it is cancelled.
    gm_log::debug(
        kRecognitionTarget, "Lookup inference cannot be interrupted",
        {{"operation", "lookup_ocr"}, {"snapshot_id", input.snapshot_id}, {"error", made.error()}});
  }
  velm::CancelRegistration registration;
  if (control) {
    registration = token.on_cancel([stop = control.get()] { stop->terminate(); });
  }
  if (token.is_cancelled()) return cancelled();

  std::vector<gm_ocr::recognize::RecognizedLine> lines;
  // Detection and every line of one image; nothing when cancelled, else an error text or none.
  const auto read_lines = [&](const gm_ocr::Image& picture) -> std::optional<std::string> {
    lines.clear();
    auto detection = [&] {
      auto session = engine.lock_detection();
      return OcrEngine::detect(*session, picture, control.get());
    }();
    if (token.is_cancelled()) return std::nullopt;
    if (!detection) return detection.error().display();
    lines.reserve(detection->boxes.size());
    for (const auto& box : detection->boxes) {
      if (token.is_cancelled()) return std::nullopt;
      auto line = engine.recognize_line(picture, box, control.get());
      if (token.is_cancelled()) return std::nullopt;
      if (!line) return line.error().display();
      lines.push_back(std::move(*line));
      ++lines_recognized;
    }
    return std::string();
  };

  const auto pixel_width = static_cast<std::uint32_t>(shot.crop->width());
  const auto pixel_height = static_cast<std::uint32_t>(shot.crop->height());
  auto mapping =
      CropMapping::create({shot.origin.x, shot.origin.y}, {shot.size.width, shot.size.height},
                          pixel_width, pixel_height);
  if (!mapping) return failure(mapping.error().display());
  const auto& cursor = input.request.trigger_snapshot.logical_cursor;
  auto point = mapping->to_crop({cursor.x, cursor.y});
  if (!point) return failure(point.error().display());

  auto outcome = read_lines(image);
  if (!outcome) return cancelled();
  if (!outcome->empty()) return failure(std::move(*outcome));
  if (const std::uint32_t extra = widening(lines, *shot.crop, point->x, point->y); extra > 0) {
    const gm_capture::LookupCrop wide(shot.crop->image(), shot.crop->x() - extra, shot.crop->y(),
                                      shot.crop->width() + extra, shot.crop->height());
    const double per_pixel = shot.size.width / shot.crop->width();
    auto wide_mapping = CropMapping::create({shot.origin.x - extra * per_pixel, shot.origin.y},
                                            {shot.size.width + extra * per_pixel, shot.size.height},
                                            pixel_width + extra, pixel_height);
    std::optional<gm_ocr::Image> wide_image = ocr_image(wide);
    if (wide_mapping && wide_image) {
      image = std::move(*wide_image);
      mapping = std::move(wide_mapping);
      point->x += extra;
      outcome = read_lines(image);
      if (!outcome) return cancelled();
      if (!outcome->empty()) return failure(std::move(*outcome));
      // Only the lines the crop showed, now read whole: text wholly in the added strip belongs
      // to what stands beside them (another window, another column).
      std::erase_if(lines, [extra](const gm_ocr::recognize::RecognizedLine& line) {
        return line.quad[1].x <= static_cast<float>(extra);
      });
    }
  }
  registration.reset();

  std::vector<gm_screen_text::ObservedWord> words;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto built = gm_ocr::text::observed_words(lines[i], i, image.width, image.height, words);
    if (!built) return failure(built.error().display());
  }
  auto observation = ScreenTextObservation::create(image.width, image.height, std::move(words));
  if (!observation) {
    return failure(gm_ocr::OcrError::inference(
                       fmt::format("invalid recognized text: {}", observation.error().display()))
                       .display());
  }

  dictionary::runtime::ProbePacks probe;
  probe.skipped = input.request.missing_packs;
  probe.packs = dictionary::runtime::open_probe_packs(input.request.selected_packs, probe.skipped);
  auto selected = dictionary::runtime::select_lookup_term(*observation, point->x, point->y, code,
                                                          std::move(probe));
  if (!selected) return failure(selected.error().display());
  if (!*selected) {
    Recognition none;
    none.outcome = RecognitionOutcome::make("No word under cursor", "Local OCR miss",
                                            "No readable word was found near the cursor.");
    return none;
  }
  const dictionary::runtime::TermSelection& selection = **selected;
  auto frame = mapping->to_desktop(selection.rect);
  if (!frame) return failure(frame.error().display());

  const auto& trigger = input.request.trigger_snapshot;
  gm_log::info(
      kRecognitionTarget, "Selected OCR term",
      {{"operation", "lookup_term_choice"},
       {"snapshot_id", input.snapshot_id},
       {"monitor_id", trigger.monitor},
       {"scale", trigger.scale},
       {"bounds_accuracy", dictionary::runtime::term_pick_method_name(selection.pick_method)}});
  Recognition found;
  found.outcome = RecognitionOutcome::make(selection.term, fmt::format("Local CPU OCR ({})", name));
  found.outcome.set_ocr_context(selection.ocr_context);
  const auto& observed = observation->words();
  const bool vertical =
      selection.cursor_token < observed.size() && observed[selection.cursor_token].vertical;
  found.outcome.set_word_frame({frame->x, frame->y, frame->width, frame->height, vertical});
  return found;
}

// Holds the slot's owner for as long as the lock: the guard goes first.
struct HeldSlot {
  std::shared_ptr<RecognitionSlot> slot;
  RecognitionSlot::Guard guard;
};

}  // namespace

CaptureTriggerDisplay x11_capture() {
  return [](const TriggerSnapshot& trigger) {
    return platform::lookup_capture::capture_trigger_display(trigger);
  };
}

LookupSnapshot run_locked_lookup(BackgroundLookup input, std::shared_ptr<RecognitionSlot> slot,
                                 RecognitionSlot::Guard guard,
                                 const CaptureTriggerDisplay& capture) {
  HeldSlot held{std::move(slot), std::move(guard)};
  const TriggerSnapshot& trigger = input.request.trigger_snapshot;
  const std::uint64_t snapshot_id = input.snapshot_id;

  LookupSnapshot result;
  result.display = CaptureDisplay(trigger.monitor, trigger.scale);
  result.source_context = input.request.source_context;
  result.snapshot_id = snapshot_id;
  result.cursor = {trigger.logical_cursor.x, trigger.logical_cursor.y};
  result.foreground_process_id = input.request.foreground_process_id;

  auto shot = capture(trigger);
  if (!shot) {
    // No screenshot: the snapshot carries the failure; the flow sees the channel end unused.
    { velm::Sender<EarlySnapshot> dropped = std::move(input.early); }
    held.guard.unlock();
    const std::string diagnostic = shot.error().display();
    result.recognition =
        RecognitionOutcome::make("No word under cursor", "Screen capture unavailable", diagnostic);
    result.permission_error = diagnostic;
    result.capture = MockPreview{diagnostic, kMockPreviewWidth, kMockPreviewHeight};
  } else {
    result.capture = ImageCapture{shot->crop, shot->origin.x, shot->origin.y, shot->size.width,
                                  shot->size.height};
    result.recognition = RecognitionOutcome::pending(RecognitionState::recognizing());
    gm_log::info(kTaskTarget, "Lookup screenshot ready",
                 {{"operation", "lookup_capture_ready"},
                  {"snapshot_id", snapshot_id},
                  {"capture_ms", elapsed_ms(input.started_at, input.clock.now())}});
    {
      // A flow that no longer listens has dropped the lookup; the message goes nowhere then.
      velm::Sender<EarlySnapshot> early = std::move(input.early);
      (void)early.send(EarlySnapshot{result, input.clock.now()});
    }

    std::size_t lines_recognized = 0;
    Recognition recognition = recognize(input, *held.guard, *shot, lines_recognized);
    if (recognition.cancelled) {
      gm_log::debug(kRecognitionTarget, "Lookup recognition cancelled",
                    {{"operation", "lookup_ocr_failed"},
                     {"snapshot_id", snapshot_id},
                     {"reason", "cancelled"},
                     {"lines_recognized", static_cast<std::uint64_t>(lines_recognized)}});
      recognition.outcome =
          RecognitionOutcome::pending(RecognitionState::failed(std::string(kRecognitionCancelled)));
    } else if (recognition.failed) {
      gm_log::warn(kRecognitionTarget, "Lookup recognition failed",
                   {{"operation", "lookup_ocr_failed"},
                    {"snapshot_id", snapshot_id},
                    {"error", recognition.error}});
      recognition.outcome =
          RecognitionOutcome::pending(RecognitionState::failed(std::move(recognition.error)));
    }
    held.guard.unlock();
    result.recognition = std::move(recognition.outcome);
  }

  const auto [width, height] = snapshot::capture_size(result.capture);
  const gm_dictionary::SupportedLanguage* language = input.request.source_language;
  gm_log::info(kTaskTarget, "Lookup task finished",
               {{"operation", "lookup_capture"},
                {"snapshot_id", snapshot_id},
                {"source_language", language != nullptr ? language->code : std::string_view{}},
                {"capture_kind", snapshot::capture_kind(result.capture)},
                {"capture_width", width},
                {"capture_height", height},
                {"permission_error", permission_debug(result.permission_error)},
                {"lookup_ms", elapsed_ms(input.started_at, input.clock.now())}});
  return result;
}

velm::Future<LookupSnapshot> run_lookup_task(BackgroundLookup input,
                                             std::shared_ptr<RecognitionSlot> slot,
                                             CaptureTriggerDisplay capture, velm::App& app) {
  auto guard = co_await slot->lock();
  velm::Task<LookupSnapshot> job =
      app.background_spawn([held = std::make_unique<HeldSlot>(HeldSlot{slot, std::move(guard)}),
                            input = std::move(input), capture = std::move(capture)]() mutable {
        return run_locked_lookup(std::move(input), std::move(held->slot), std::move(held->guard),
                                 capture);
      });
  LookupSnapshot result = co_await job;
  co_return result;
}

LookupTaskHook lookup_task_service(std::shared_ptr<RecognitionSlot> slot,
                                   CaptureTriggerDisplay capture) {
  return [slot = std::move(slot), capture = std::move(capture)](BackgroundLookup input,
                                                                velm::App& app) {
    return run_lookup_task(std::move(input), slot, capture, app);
  };
}

velm::Future<void> run_development_lookup(PendingLookup::Development development,
                                          velm::WeakEntity<LookupFlow> flow, velm::App& app) {
  auto strong = flow.upgrade();
  if (!strong) co_return;
  // The request's id is the one the flow's phase carries.
  const std::uint64_t snapshot_id = development.snapshot_id;
  development.snapshot.snapshot_id = snapshot_id;
  const bool placed = app.update(*strong, [&](LookupFlow& lookups, velm::Context<LookupFlow>& cx) {
    LookupRun run(LookupTrigger::DebugPreview, std::move(development.snapshot), app.clock());
    return lookups
        .request_surface(std::move(run), development.preferences,
                         std::move(development.opening_note), cx)
        .has_value();
  });
  if (!placed) {
    gm_log::warn(kTaskTarget, "Development lookup did not reach a placeable visible session",
                 {{"operation", "lookup_capture"}, {"snapshot_id", snapshot_id}});
  }
}

}  // namespace glimmary::lookup::flow
