#pragma once

// The one error of the capture library. Callers turn it into its display text where it leaves
// their subsystem (a skipped trigger's log field, a lookup's capture failure).

#include <string>

namespace gm_capture {

class CaptureError {
 public:
  enum class Kind { CursorPosition, MonitorLookup, Capture };

  static CaptureError cursor_position(std::string message) {
    return CaptureError(Kind::CursorPosition, std::move(message));
  }
  // Wraps the screen layer's error text (listing, naming or geometry reads).
  static CaptureError monitor_lookup(std::string message) {
    return CaptureError(Kind::MonitorLookup, std::move(message));
  }
  // Wraps the screen layer's error text (grabbing or wrapping the image).
  static CaptureError capture_failed(std::string message) {
    return CaptureError(Kind::Capture, std::move(message));
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The kind's prefix followed by the message.
  std::string display() const;

  friend bool operator==(const CaptureError&, const CaptureError&) = default;

 private:
  CaptureError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

}  // namespace gm_capture
