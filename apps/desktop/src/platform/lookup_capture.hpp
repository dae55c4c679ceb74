#pragma once

// The capture of the trigger display for a lookup task: the monitor recorded at the trigger is
// grabbed whole once its geometry and scale are checked unchanged, checked again after the
// grab, and the crop round the pointer is sized from the monitor's scale. Runs synchronously on
// the task's background thread, on a capture connection of its own.

#include "lookup/flow_task.hpp"

#include "gm-capture/lookup_capture.hpp"

namespace glimmary::platform::lookup_capture {

using gm_capture::lookup_capture::TriggerDisplayCapture;

inline std::expected<TriggerDisplayCapture, gm_capture::CaptureError> capture_trigger_display(
    const gm_capture::TriggerSnapshot& trigger) {
  return gm_capture::lookup_capture::capture_trigger_display(trigger);
}

// The capture of the default X display, as the lookup task takes it.
inline lookup::flow::CaptureTriggerDisplay x11_capture() {
  return
      [](const gm_capture::TriggerSnapshot& trigger) { return capture_trigger_display(trigger); };
}

}  // namespace glimmary::platform::lookup_capture
