// ocr-image: recognises the text of one image file with the OCR engine and prints the lines,
// their boxes, characters and confidences as JSON, with the time of each stage.
//
//   ocr-image [--pack FOLDER] IMAGE LANGUAGE
//
// FOLDER is the prepared OCR asset folder (default: $GLIMMARY_OCR_PACK, else .cache/ocr-pack).
// Images larger than 960 pixels on a side are refused, as the engine refuses them.

#include <fmt/format.h>
#include <gm-json/writer.hpp>
#include <gm-ocr/engine.hpp>
#include <gm-ocr/pack.hpp>
#include <gm-ocr/runtime.hpp>

#include <QImage>
#include <QString>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int fail(const std::string& message) {
  std::fprintf(stderr, "ocr-image: %s\n", message.c_str());
  return 1;
}

std::string utf8(char32_t ch) {
  return QString::fromUcs4(&ch, 1).toStdString();
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path pack;
  if (const char* env = std::getenv("GLIMMARY_OCR_PACK")) pack = env;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pack") == 0 && i + 1 < argc) {
      pack = argv[++i];
    } else {
      args.emplace_back(argv[i]);
    }
  }
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: ocr-image [--pack FOLDER] IMAGE LANGUAGE\n");
    return 2;
  }
  if (pack.empty()) pack = std::filesystem::path(".cache") / "ocr-pack";
  const std::string& path = args[0];
  const std::string& language = args[1];

  const auto started = Clock::now();
  QImage loaded(QString::fromStdString(path));
  if (loaded.isNull()) return fail(fmt::format("cannot read image {}", path));
  loaded = loaded.convertToFormat(QImage::Format_RGB888);
  gm_ocr::Image image =
      gm_ocr::Image::blank(static_cast<std::uint32_t>(loaded.width()),
                           static_cast<std::uint32_t>(loaded.height()), gm_ocr::PixelFormat::Rgb8);
  for (int row = 0; row < loaded.height(); ++row) {
    std::memcpy(image.pixels.data() + static_cast<std::size_t>(row) * image.width * 3,
                loaded.constScanLine(row), static_cast<std::size_t>(image.width) * 3);
  }
  const double read_ms = ms_since(started);

  auto t = Clock::now();
  auto resolved = gm_ocr::pack::ModelPack::resolve_language(pack, language);
  if (!resolved) return fail(resolved.error().display());
  if (auto ok =
          gm_ocr::runtime::load_library(resolved->runtime_library, resolved->runtime_library_asset);
      !ok) {
    return fail(ok.error().message);
  }
  if (auto ok = gm_ocr::runtime::init_environment("default"); !ok) return fail(ok.error().message);
  auto engine = gm_ocr::OcrEngine::create(gm_ocr::pack::EngineConfig::from_pack(*resolved));
  if (!engine) return fail(engine.error().display());
  const double load_ms = ms_since(t);

  t = Clock::now();
  if (auto warmed = (*engine)->warm_up(); !warmed) return fail(warmed.error().display());
  const double warm_ms = ms_since(t);

  t = Clock::now();
  auto found = [&] {
    auto session = (*engine)->lock_detection();
    return gm_ocr::OcrEngine::detect(*session, image);
  }();
  if (!found) return fail(found.error().display());
  const double detect_ms = ms_since(t);

  t = Clock::now();
  std::vector<gm_ocr::recognize::RecognizedLine> lines;
  for (const auto& box : found->boxes) {
    auto line = (*engine)->recognize_line(image, box);
    if (!line) return fail(line.error().display());
    lines.push_back(std::move(*line));
  }
  const double recognize_ms = ms_since(t);

  gm_json::Writer w(gm_json::Style::pretty_lf());
  w.begin_object();
  w.key("image");
  w.string(path);
  w.key("language");
  w.string(language);
  w.key("width");
  w.integer(image.width);
  w.key("height");
  w.integer(image.height);
  w.key("lines");
  w.begin_array();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    w.begin_object();
    w.key("text");
    w.string(line.text);
    w.key("confidence");
    w.number(line.confidence);
    w.key("detection_score");
    w.number(found->boxes[i].score);
    w.key("vertical");
    w.boolean(line.vertical);
    w.key("box");
    w.begin_array();
    for (const auto& corner : line.quad) {
      w.begin_array();
      w.number(corner.x);
      w.number(corner.y);
      w.end_array();
    }
    w.end_array();
    w.key("chars");
    w.begin_array();
    for (const auto& ch : line.chars) {
      w.begin_object();
      w.key("ch");
      w.string(utf8(ch.ch));
      w.key("confidence");
      w.number(ch.confidence);
      w.key("x");
      w.number(ch.x);
      w.key("y");
      w.number(ch.y);
      w.key("width");
      w.number(ch.width);
      w.key("height");
      w.number(ch.height);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("timings_ms");
  w.begin_object();
  w.key("read_image");
  w.number(read_ms);
  w.key("load_engine");
  w.number(load_ms);
  w.key("warm_up");
  w.number(warm_ms);
  w.key("detect");
  w.number(detect_ms);
  w.key("recognize");
  w.number(recognize_ms);
  w.key("detect_and_recognize");
  w.number(detect_ms + recognize_ms);
  w.key("total");
  w.number(ms_since(started));
  w.end_object();
  w.end_object();
  std::printf("%s\n", std::move(w).text().c_str());
  return 0;
}
