// Recording one finished lookup into a fresh history (lossless WebP of the screenshot, the
// thumbnail, the insert and the reload), for a 1920×1080 and a 3840×2160 capture. The WebP
// encode dominates, which is why recording runs off the main thread. Reports the median.
//
//   history_recording_bench

#include "history/recording.hpp"
#include "skip_or_fail.hpp"

#include <velm/testing.hpp>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include <stdlib.h>

namespace {

namespace fs = std::filesystem;
using namespace glimmary;

// Screen-like content: flat panels with text-like stripes, so the encoder sees what it would.
std::vector<std::uint8_t> screen_rgba(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* p = &pixels[(std::size_t{y} * width + x) * 4];
      const bool ink = (y % 24) < 14 && ((x * 7 + y * 3) % 11) < 4 && (x / 400) % 2 == 0;
      p[0] = ink ? 20 : static_cast<std::uint8_t>(230 - (x / 480) * 10);
      p[1] = ink ? 20 : 232;
      p[2] = ink ? 30 : static_cast<std::uint8_t>(236 - (y / 270) * 8);
      p[3] = 255;
    }
  return pixels;
}

lookup::model::LookupRun make_run(velm::Clock clock, std::uint32_t width, std::uint32_t height) {
  auto image =
      gm_capture::image::CapturedImage::from_rgba(screen_rgba(width, height), width, height);
  lookup::snapshot::LookupSnapshot snap;
  snap.snapshot_id = 1;
  snap.recognition = lookup::snapshot::RecognitionOutcome::make("bank", "Screen OCR");
  snap.capture = lookup::snapshot::ImageCapture{
      std::make_shared<const gm_capture::LookupCrop>(std::move(*image), 0, 0, 300, 120), 0, 0,
      static_cast<double>(width), static_cast<double>(height)};
  lookup::model::LookupRun run(lookup::model::LookupTrigger::Hotkey, std::move(snap), clock);
  run.ai = lookup::model::AiFinished{lookup::model::AiAnswer{"bank", "Ufer", {}, ""}, {}};
  return run;
}

void record_lookup(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  std::string pattern = (fs::temp_directory_path() / "glimmary-history-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  fs::create_directories(dir / "capture");
  fs::create_directories(dir / "thumbnails");
  auto opened = history::store::HistoryDatabase::open(dir);
  if (!opened || !(*opened)->initialize_schema()) {
    bench_support::skip_or_fail(state, "history store did not open");
    fs::remove_all(dir);
    return;
  }
  std::shared_ptr<history::store::HistoryDatabase> database = std::move(*opened);
  velm::TestApp t;
  const auto run = make_run(t.dispatcher->clock(), width, height);
  std::uint64_t id = 1;
  for (auto _ : state) {
    auto outcome = history::recording::record_job(
        std::make_unique<lookup::model::LookupRun>(run.to_snapshot()), database, id++);
    if (outcome.kind != history::recording::RecordOutcome::Kind::Saved) {
      bench_support::skip_or_fail(state, outcome.error);
      break;
    }
  }
  database.reset();
  fs::remove_all(dir);
}

BENCHMARK(record_lookup)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
