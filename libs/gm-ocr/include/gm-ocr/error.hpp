#pragma once

// The one error type of the OCR library: every operation of the engine, the runtime binding and
// the model pack returns it, and callers show or log its display() text.

#include <string>
#include <string_view>

namespace gm_ocr {

class OcrError {
 public:
  enum class Kind { ModelLoad, CharsetInvalid, Inference, Image };

  OcrError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static OcrError model_load(std::string message) { return {Kind::ModelLoad, std::move(message)}; }
  static OcrError charset_invalid(std::string message) {
    return {Kind::CharsetInvalid, std::move(message)};
  }
  static OcrError inference(std::string message) { return {Kind::Inference, std::move(message)}; }
  static OcrError image(std::string message) { return {Kind::Image, std::move(message)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // "model load failed: {}", "charset invalid: {}", "inference failed: {}", "image error: {}".
  std::string display() const;

  friend bool operator==(const OcrError&, const OcrError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace gm_ocr
