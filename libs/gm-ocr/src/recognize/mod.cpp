// OcrEngine::recognize_line and OcrEngine::recognize_crop under both output contracts.

#include <fmt/format.h>
#include <gm-log/log.hpp>
#include <gm-ocr/engine.hpp>
#include <gm-ocr/recognize.hpp>
#include <gm-ocr/text.hpp>

#include <algorithm>
#include <array>
#include <cmath>

#include "shape_text.hpp"

namespace gm_ocr::engine {
namespace {

constexpr std::string_view kEngineTarget = "gm_ocr::engine";
constexpr std::string_view kRecognizeTarget = "gm_ocr::recognize";

using recognize::DecodedText;
using recognize::RecognitionBounds;

std::expected<DecodedText, OcrError> run_full(Session& session, const pack::Alphabet& alphabet,
                                              recognize::preprocess::LineTensor& tensor,
                                              const RecognitionBounds& bounds, bool vertical,
                                              const RunControl* control) {
  gm_log::debug(
      kRecognizeTarget, "recognition preprocessing complete",
      {{"width", std::uint64_t{tensor.width}}, {"height", std::uint64_t{recognize::kLineHeight}}});
  const std::array<std::int64_t, 4> shape{1, 3, recognize::kLineHeight, tensor.width};
  auto input = session.make_input(tensor.data, shape);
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
  gm_log::debug(kRecognizeTarget, "recognition inference complete",
                {{"shape", detail::shape_text(*dims)}});
  std::size_t count = 1;
  for (std::size_t i = 0; i < dims->size(); ++i) {
    if ((*dims)[i] < 0) {
      return std::unexpected(OcrError::inference(fmt::format(
          "recognition output shape contains invalid dimension {}: {}", i, (*dims)[i])));
    }
    count *= static_cast<std::size_t>((*dims)[i]);
  }
  if (count != values->size()) {
    return std::unexpected(OcrError::inference(
        fmt::format("failed to reshape output: shape {} needs {} values, the output holds {}",
                    detail::shape_text(*dims), count, values->size())));
  }
  return ctc::decode({*values, *dims, {}}, alphabet.classes, tensor.width, bounds, vertical);
}

std::expected<DecodedText, OcrError> run_reduced(Session& session,
                                                 const std::vector<std::string>& tokens,
                                                 recognize::preprocess::LineTensor& tensor,
                                                 const RecognitionBounds& bounds, bool vertical,
                                                 const RunControl* control) {
  const std::array<std::int64_t, 4> shape{1, 3, recognize::kLineHeight, tensor.width};
  auto input = session.make_input(tensor.data, shape);
  if (!input) return std::unexpected(OcrError::inference(input.error()));
  auto outputs = session.run(*input, control);
  if (!outputs) return std::unexpected(OcrError::inference(outputs.error()));
  const auto named = [&](std::string_view name) -> const Tensor* {
    for (const Tensor& t : *outputs) {
      if (t.name() == name) return &t;
    }
    return nullptr;
  };
  const Tensor* indices_out = named("ctc_indices");
  if (!indices_out) return std::unexpected(OcrError::inference("missing ctc_indices"));
  const Tensor* probs_out = named("ctc_probs");
  if (!probs_out) return std::unexpected(OcrError::inference("missing ctc_probs"));
  auto indices = indices_out->int64s();
  if (!indices) return std::unexpected(OcrError::inference(indices.error()));
  auto probs = probs_out->floats();
  if (!probs) return std::unexpected(OcrError::inference(probs.error()));
  auto index_dims = indices_out->shape();
  if (!index_dims) return std::unexpected(OcrError::inference(index_dims.error()));
  auto prob_dims = probs_out->shape();
  if (!prob_dims) return std::unexpected(OcrError::inference(prob_dims.error()));
  const auto& d = *index_dims;
  if (d.size() != 2 || d[0] != 1 || d[1] < 0 || static_cast<std::size_t>(d[1]) != indices->size() ||
      *prob_dims != d || probs->size() != indices->size()) {
    return std::unexpected(OcrError::inference("unexpected reduced CTC output dimensions"));
  }
  return reduced::decode_reduced_output(*indices, *probs, tokens, bounds, vertical);
}

}  // namespace

std::expected<DecodedText, OcrError> OcrEngine::recognize_crop(Session& session, const Image& crop,
                                                               const RecognitionBounds& bounds,
                                                               bool vertical,
                                                               const RunControl* control) const {
  auto tensor = recognize::preprocess::line_tensor(crop);
  if (!tensor) return std::unexpected(tensor.error());
  if (const auto* full = std::get_if<FullDecoder>(&decoder_)) {
    return run_full(session, full->alphabet, *tensor, bounds, vertical, control);
  }
  return run_reduced(session, std::get<ReducedDecoder>(decoder_).tokens, *tensor, bounds, vertical,
                     control);
}

std::expected<recognize::RecognizedLine, OcrError> OcrEngine::recognize_line(
    const Image& image, const detect::DetectedBox& box, const RunControl* control) {
  if (image.width == 0 || image.height == 0) {
    return std::unexpected(OcrError::image("line crop has zero dimensions"));
  }
  if (image.width > recognize::kMaxLineSide || image.height > recognize::kMaxLineSide) {
    return std::unexpected(OcrError::image("line exceeds recognition input budget"));
  }
  if (!image.valid()) return std::unexpected(OcrError::image("pixel buffer does not match size"));
  for (const auto& corner : box.corners) {
    if (!std::isfinite(corner.x) || !std::isfinite(corner.y)) {
      return std::unexpected(OcrError::image("nonfinite detection geometry"));
    }
  }
  float minx = box.corners[0].x, maxx = minx, miny = box.corners[0].y, maxy = miny;
  for (const auto& corner : box.corners) {
    minx = std::min(minx, corner.x);
    maxx = std::max(maxx, corner.x);
    miny = std::min(miny, corner.y);
    maxy = std::max(maxy, corner.y);
  }
  if (!(maxx > minx && maxy > miny)) {
    return std::unexpected(OcrError::image("empty detection geometry"));
  }
  // In double, so corners far outside the image cannot overflow the integer conversion.
  const double x0 = std::max(std::floor(static_cast<double>(minx)), 0.0);
  const double y0 = std::max(std::floor(static_cast<double>(miny)), 0.0);
  const double x1 =
      std::min(std::ceil(static_cast<double>(maxx)), static_cast<double>(image.width));
  const double y1 =
      std::min(std::ceil(static_cast<double>(maxy)), static_cast<double>(image.height));
  if (!(x1 > x0 && y1 > y0)) return std::unexpected(OcrError::image("empty detection geometry"));
  const auto cx = static_cast<std::uint32_t>(x0), cy = static_cast<std::uint32_t>(y0);
  const auto cw = static_cast<std::uint32_t>(x1 - x0), ch = static_cast<std::uint32_t>(y1 - y0);

  Image crop = image.crop(cx, cy, cw, ch);
  bool vertical = false;
  if (contract() == Contract::Full && static_cast<float>(ch) / static_cast<float>(cw) >= 1.5f) {
    gm_log::debug(kEngineTarget, "rotating tall crop 270° (vertical text)",
                  {{"width", std::uint64_t{cw}}, {"height", std::uint64_t{ch}}});
    crop = crop.rotate270();
    vertical = true;
  }
  const RecognitionBounds bounds{static_cast<float>(cx), static_cast<float>(cy),
                                 static_cast<float>(cw), static_cast<float>(ch)};
  std::expected<DecodedText, OcrError> decoded = [&] {
    auto recognition = lock_recognition();
    return recognize_crop(*recognition, crop, bounds, vertical, control);
  }();
  if (!decoded) return std::unexpected(decoded.error());
  text::latin_punctuation(*decoded);

  gm_log::debug(kEngineTarget, "line recognized",
                {{"chars", static_cast<std::uint64_t>(decoded->chars.size())},
                 {"confidence", fmt::format("{:.3f}", decoded->confidence)}});
  return recognize::RecognizedLine{std::move(decoded->text), std::move(decoded->chars), box.corners,
                                   decoded->confidence, vertical};
}

}  // namespace gm_ocr::engine
