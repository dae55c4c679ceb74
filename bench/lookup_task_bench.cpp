// The lookup task from the capture to the final snapshot: a 1280×720 desktop drawn by Qt
// offscreen with 8 lines of text round the pointer, captured through the capture library's code
// (the 480×270 crop), recognised by the real detector and recogniser, words, observation,
// mapping and term choice. Prints the median of the runs, wall time and the process's CPU time.
//
//   GLIMMARY_OCR_PACK=.cache/ocr-pack lookup_task_bench [runs]

#include "lookup/flow_task.hpp"
#include "picture_screen.hpp"

#include <gm-capture/platform/windows.hpp>
#include <gm-capture/screen.hpp>
#include <gm-ocr/engine.hpp>
#include <gm-ocr/pack.hpp>
#include <gm-ocr/runtime.hpp>
#include <velm/testing.hpp>

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QString>

#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace glimmary::lookup;

// User and system CPU seconds of the whole process (every thread of the runtime's pools).
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Turns a seconds-plus-microseconds pair into one number: 2 s and 500000 µs give 2.5.
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

using glimmary::test_screen::PictureScreen;

// Eight lines that fill the 270-pixel crop round the desktop's centre.
QImage desktop() {
  QImage picture(1280, 720, QImage::Format_RGBA8888);
  picture.fill(QColor(0xff, 0xff, 0xff));
  QFont font("Noto Sans");
  font.setPixelSize(15);
  QFontMetrics metrics(font);
  // The 12 extra pixels are the gap between rows. Were the font's height 21, the pitch would be 33
  // and the eight rows would take 264 pixels, just inside the 270-pixel crop.
  const int line_height = metrics.height() + 12;
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::TextAntialiasing, true);
  painter.setFont(font);
  painter.setPen(QColor(0x20, 0x21, 0x24));
  const char* lines[] = {
      "Reading a page of text on the screen", "the reader points at a word it does",
      "not know and presses the lookup key",  "so the program captures the region",
      "round the pointer and recognises it",  "then chooses the word under the",
      "pointer and looks it up in the packs", "that the reader has selected before",
  };
  // Four rows go above y = 360 and four below, so the block stays centred whatever height the font
  // has. The fifth row's top edge falls exactly on 360.
  const int top = 360 - 4 * line_height;
  for (int i = 0; i < 8; ++i) {
    // drawText takes the baseline, hence the added ascent. With the crop centred on x = 640 its
    // left edge is at 400, so text from 420 keeps a 20-pixel margin.
    painter.drawText(420, top + i * line_height + metrics.ascent(), lines[i]);
  }
  return picture;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so the sample vectors hold at least
  // one entry when they are indexed below.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  // Must come before QGuiApplication, which picks its platform plugin on construction. A platform
  // the caller has already set is kept.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication qt(argc, argv);

  const char* pack = std::getenv("GLIMMARY_OCR_PACK");
  const fs::path folder = pack != nullptr ? fs::path(pack) : fs::path(GLIMMARY_BENCH_OCR_PACK);
  auto resolved = gm_ocr::pack::ModelPack::resolve_language(folder, "en");
  if (!resolved) {
    fmt::print(stderr, "lookup_task_bench: {} (tools/setup stages {})\n",
               resolved.error().display(), folder.string());
    return 1;
  }
  // The order matters from here: the runtime library is loaded, then its environment is set up,
  // and only then is an engine created from the same resolved pack.
  if (auto loaded =
          gm_ocr::runtime::load_library(resolved->runtime_library, resolved->runtime_library_asset);
      !loaded) {
    fmt::print(stderr, "lookup_task_bench: {}\n", loaded.error().message);
    return 1;
  }
  if (auto env = gm_ocr::runtime::init_environment("default"); !env) {
    fmt::print(stderr, "lookup_task_bench: {}\n", env.error().message);
    return 1;
  }
  auto engine = gm_ocr::OcrEngine::create(gm_ocr::pack::EngineConfig::from_pack(*resolved));
  // The engine is dereferenced only if its creation succeeded. Warming up here keeps that cost out
  // of the timed runs.
  if (!engine || !(*engine)->warm_up()) {
    fmt::print(stderr, "lookup_task_bench: the engine did not start\n");
    return 1;
  }
  glimmary::startup::ocr_assets::LookupState state;
  state.prepared =
      glimmary::startup::ocr_assets::PreparedRecognition{std::move(*engine), *resolved};
  // The slot takes over the one engine, and every run below shares it.
  auto slot = std::make_shared<flow::RecognitionSlot>(std::move(state));

  auto screen = std::make_shared<PictureScreen>(desktop());
  // The centre of the picture, on the top edge of the fifth row of text.
  screen->point_at({640, 360});
  auto trigger = gm_capture::platform::windows::trigger_snapshot(*screen);
  if (!trigger) {
    fmt::print(stderr, "lookup_task_bench: {}\n", trigger.error());
    return 1;
  }
  // The lambda holds its own shared pointer, so the screen lives as long as any copy of it.
  const flow::CaptureTriggerDisplay capture = [screen](const gm_capture::TriggerSnapshot& t) {
    return gm_capture::lookup_capture::capture_trigger_display(*screen, t);
  };

  velm::TestApp t;
  std::vector<double> ms, cpu_ms;
  std::string term;
  // One run more than asked for: 15 measured runs take 16 passes, with snapshot ids 1 to 16.
  for (int i = 0; i < runs + 1; ++i) {
    flow::CaptureRequest request;
    request.trigger_snapshot = *trigger;
    request.source_language = gm_dictionary::SupportedLanguage::from_code("en");
    flow::BackgroundLookup input{.request = std::move(request),
                                 .snapshot_id = static_cast<std::uint64_t>(i + 1),
                                 .started_at = t.app.now(),
                                 .clock = t.app.clock(),
                                 .early = velm::bounded<flow::EarlySnapshot>(1).first,
                                 .cancel = {}};
    // The request is built and the lock taken before the clocks start, so neither counts as lookup
    // time.
    auto guard = slot->try_lock();
    // CPU time is read outside the wall-clock pair, which keeps the getrusage calls out of the
    // wall time.
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto result = flow::run_locked_lookup(std::move(input), slot, std::move(*guard), capture);
    const auto end = std::chrono::steady_clock::now();
    const double cpu_end = process_cpu_seconds();
    // Keeps the word of the latest run that found one; a run without a word leaves the earlier one
    // in place.
    if (const auto* word = result.recognition.word()) term = word->term;
    // The first run pays for first-use allocations; it is left out.
    if (i > 0) {
      ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
      cpu_ms.push_back((cpu_end - cpu_start) * 1000.0);
    }
  }
  // Sorting puts the minimum first and the maximum last, and the middle index gives the median:
  // the eighth of 15 values, or the upper of the two middle ones for an even count. Wall and CPU
  // times are sorted apart, so their medians may come from different runs.
  std::sort(ms.begin(), ms.end());
  std::sort(cpu_ms.begin(), cpu_ms.end());
  const double median = ms[ms.size() / 2];
  // The capture alone, for the share of the grab and the crop in the figure above.
  std::vector<double> capture_ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto shot = capture(*trigger);
    // Asking for the pixels inside the timed span makes their cost count.
    if (shot) (void)shot->crop->rgba();
    capture_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(capture_ms.begin(), capture_ms.end());
  fmt::print(
      "lookup task, capture to final snapshot (480x270 crop, 8 lines): {:.1f} ms median "
      "of {} runs (min {:.1f}, max {:.1f}); word \"{}\"\n",
      median, ms.size(), ms.front(), ms.back(), term);
  // This sums all threads, so it can exceed the wall time.
  fmt::print("CPU time of the process per run: {:.1f} ms median (min {:.1f}, max {:.1f})\n",
             cpu_ms[cpu_ms.size() / 2], cpu_ms.front(), cpu_ms.back());
  fmt::print("of which the capture and the crop's pixels: {:.1f} ms median\n",
             capture_ms[capture_ms.size() / 2]);
  // Fails only if no run found a word; which word it was is printed but not checked.
  return term.empty() ? 1 : 0;
}
