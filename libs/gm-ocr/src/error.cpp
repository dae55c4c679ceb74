#include "gm-ocr/error.hpp"

#include <fmt/format.h>

namespace gm_ocr {

std::string OcrError::display() const {
  switch (kind_) {
    case Kind::ModelLoad:
      return fmt::format("model load failed: {}", message_);
    case Kind::CharsetInvalid:
      return fmt::format("charset invalid: {}", message_);
    case Kind::Inference:
      return fmt::format("inference failed: {}", message_);
    case Kind::Image:
      return fmt::format("image error: {}", message_);
  }
  return message_;
}

}  // namespace gm_ocr
