/*
 * Builds the text of a capture error by putting a prefix chosen by its kind in front of the stored
 * message.
 */
#include "gm-capture/error.hpp"

#include <fmt/format.h>

namespace gm_capture {

std::string CaptureError::display() const {
  switch (kind_) {
    case Kind::CursorPosition:
      return fmt::format("Failed to get cursor position: {}", message_);
    case Kind::MonitorLookup:
      return fmt::format("Failed to find monitor at cursor: {}", message_);
    case Kind::Capture:
      return fmt::format("Failed to capture screenshot: {}", message_);
  }
  return message_;
}

}  // namespace gm_capture
