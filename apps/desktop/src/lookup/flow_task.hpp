#pragma once

// The background half of one lookup: it waits in line for the recognition slot, captures the
// trigger display and cuts the crop round the pointer, sends the early snapshot, recognises the
// crop's text, builds the words and their observation, lets term selection choose the term
// under the pointer and returns the final snapshot. It never fails as a whole: every failure
// becomes part of the snapshot it returns.
//
//   FlowServices services;
//   services.lookup_task =
//       flow::lookup_task_service(recognition_owner, platform::lookup_capture::x11_capture());
//
// The slot is awaited on the main thread, so no pool thread ever blocks on it and a lookup that
// is dropped while it waits just leaves the queue. Once it holds the slot the task runs on the
// background executor without suspending; a lookup cancelled meanwhile (its token) stops between
// recognised lines and ends the inference in progress, so a stale lookup never keeps the slot
// from the next one for longer than part of one line.

#include "lookup/flow.hpp"
#include "startup/ocr_assets.hpp"

#include <gm-capture/error.hpp>
#include <gm-capture/lookup_capture.hpp>

#include <velm/velm.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

namespace glimmary::lookup::flow {

// The one process-wide slot: the prepared engine with its recogniser's languages, behind an
// asynchronous first-come first-served lock shared with the OCR preparation.
using RecognitionSlot = startup::ocr_assets::RecognitionOwner;

using TriggerDisplayCapture = gm_capture::lookup_capture::TriggerDisplayCapture;
// Captures the trigger display and cuts the crop; called on the task's background thread.
using CaptureTriggerDisplay =
    std::function<std::expected<TriggerDisplayCapture, gm_capture::CaptureError>(
        const TriggerSnapshot&)>;

using LookupTaskHook = std::function<velm::Future<LookupSnapshot>(BackgroundLookup, velm::App&)>;

inline constexpr std::string_view kTaskTarget = "glimmary_desktop::lookup::flow";
inline constexpr std::string_view kRecognitionTarget =
    "glimmary_desktop::platform::lookup_capture::implementation";

inline constexpr std::string_view kRecognitionNotReady =
    "Text recognition is not ready. Open Glimmary to finish setup.";
// With the language's English name.
inline constexpr std::string_view kLanguageNotReady =
    "Text recognition for {} is not ready. Open Glimmary to prepare it, then retry.";
inline constexpr std::string_view kInvalidRgba = "Captured RGBA is invalid";
// The reason of a lookup that was cancelled while it recognised; nobody shows it, since the
// flow has dropped the lookup by then.
inline constexpr std::string_view kRecognitionCancelled = "Text recognition was cancelled.";

// The size of the placeholder of a failed capture.
inline constexpr std::uint32_t kMockPreviewWidth = 480;
inline constexpr std::uint32_t kMockPreviewHeight = 270;

// The task with the slot already held, on a background thread: capture, early snapshot,
// recognition, term choice, final snapshot. The slot is released before the final snapshot is
// built, on every path.
LookupSnapshot run_locked_lookup(BackgroundLookup input, std::shared_ptr<RecognitionSlot> slot,
                                 RecognitionSlot::Guard guard,
                                 const CaptureTriggerDisplay& capture);

// The whole task, as a main-thread future: waits for the slot (the only suspension point before
// the background work), then runs run_locked_lookup on the background executor and hands back
// its snapshot. Dropping the future while it waits leaves the slot's queue and nothing else
// happens.
velm::Future<LookupSnapshot> run_lookup_task(BackgroundLookup input,
                                             std::shared_ptr<RecognitionSlot> slot,
                                             CaptureTriggerDisplay capture, velm::App& app);

// FlowServices::lookup_task over the process's slot and a capture (in the program, the X11 one
// of platform/lookup_capture.hpp).
LookupTaskHook lookup_task_service(std::shared_ptr<RecognitionSlot> slot,
                                   CaptureTriggerDisplay capture);

}  // namespace glimmary::lookup::flow
