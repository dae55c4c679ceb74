// OcrEngine::detect: preprocessing, one inference and the postprocessing of the map.

#include <gm-log/log.hpp>
#include <gm-ocr/detect.hpp>
#include <gm-ocr/engine.hpp>

#include <fmt/format.h>

#include <array>

#include "shape_text.hpp"

namespace gm_ocr::engine {

std::expected<detect::Detection, OcrError> OcrEngine::detect(Session& session, const Image& image,
                                                             const RunControl* control) {
  constexpr std::string_view kTarget = "gm_ocr::detect";
  auto tensor = detect::preprocess::image_tensor(image);
  if (!tensor) return std::unexpected(tensor.error());
  gm_log::debug(kTarget, "detection preprocessing complete",
                {{"size", fmt::format("{}x{}", image.width, image.height)}});

  const std::array<std::int64_t, 4> shape{1, 3, tensor->padded_height, tensor->padded_width};
  auto input = session.make_input(tensor->data, shape);
  if (!input) {
    return std::unexpected(
        OcrError::inference(fmt::format("failed to create input tensor: {}", input.error())));
  }
  auto outputs = session.run(*input, control);
  if (!outputs) return std::unexpected(OcrError::inference(outputs.error()));
  if (outputs->empty()) {
    return std::unexpected(
        OcrError::inference("failed to extract output tensor: model returned no output"));
  }
  const Tensor& output = outputs->front();
  auto values = output.floats();
  if (!values) {
    return std::unexpected(
        OcrError::inference(fmt::format("failed to extract output tensor: {}", values.error())));
  }
  auto dims = output.shape();
  if (!dims) {
    return std::unexpected(
        OcrError::inference(fmt::format("failed to extract output tensor: {}", dims.error())));
  }
  gm_log::debug(kTarget, "detection inference complete", {{"shape", detail::shape_text(*dims)}});

  const auto& d = *dims;
  std::int64_t h = -1, w = -1;
  if (d.size() == 3 && d[0] == 1) {
    h = d[1];
    w = d[2];
  } else if (d.size() == 4 && d[0] == 1 && d[1] == 1) {
    h = d[2];
    w = d[3];
  } else if (d.size() == 4 && d[0] == 1 && d[3] == 1) {
    h = d[1];
    w = d[2];
  }
  if (h < 0 || w < 0 || static_cast<std::size_t>(h * w) != values->size()) {
    return std::unexpected(OcrError::inference(
        fmt::format("unexpected detection output shape {}, expected [1, 1, H, W] or [1, H, W, 1]",
                    detail::shape_text(d))));
  }
  const detect::postprocess::ProbabilityMap map{*values, static_cast<std::uint32_t>(w),
                                                static_cast<std::uint32_t>(h)};
  detect::Detection detection{detect::postprocess::boxes(map)};
  gm_log::debug(kTarget, "detection postprocessing complete",
                {{"lines", static_cast<std::uint64_t>(detection.boxes.size())}});
  return detection;
}

}  // namespace gm_ocr::engine
