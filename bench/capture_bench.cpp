// Capture of the trigger display and its crop on the current X display ($DISPLAY), 1920×1080
// expected. Each benchmark reports the median of its repetitions; the target for capture and
// crop together is under 15 ms with MIT-SHM.
//
//   DISPLAY=:0 capture_bench

#include "gm-capture/fake_screen.hpp"
#include "gm-capture/lookup_capture.hpp"
#include "gm-capture/platform/windows.hpp"
#include "gm-capture/platform/x11.hpp"
#include "skip_or_fail.hpp"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using gm_capture::platform::x11::X11Screen;
namespace windows = gm_capture::platform::windows;
namespace lookup_capture = gm_capture::lookup_capture;

std::unique_ptr<X11Screen> open_or_skip(benchmark::State& state, bool use_shm) {
  auto screen = X11Screen::open(nullptr, {.use_shm = use_shm});
  if (!screen) {
    bench_support::skip_or_fail(state, screen.error());
    return nullptr;
  }
  if (use_shm && !(*screen)->uses_shm()) {
    bench_support::skip_or_fail(state, "the X server offers no MIT-SHM");
    return nullptr;
  }
  return std::move(*screen);
}

void grab_monitor(benchmark::State& state, bool use_shm) {
  auto screen = open_or_skip(state, use_shm);
  if (!screen) return;
  const auto trigger = windows::trigger_snapshot(*screen);
  if (!trigger) {
    bench_support::skip_or_fail(state, trigger.error());
    return;
  }
  for (auto _ : state) {
    auto image = screen->capture_monitor(trigger->monitor);
    benchmark::DoNotOptimize(image);
  }
  state.counters["width"] = trigger->monitor_width;
  state.counters["height"] = trigger->monitor_height;
}

void BM_GrabMonitorShm(benchmark::State& state) {
  grab_monitor(state, true);
}
void BM_GrabMonitorGetImage(benchmark::State& state) {
  grab_monitor(state, false);
}

// The lookup's whole capture: its own connection, the checks, the grab and the crop's pixels.
void BM_CaptureTriggerDisplayAndCrop(benchmark::State& state) {
  auto screen = open_or_skip(state, true);
  if (!screen) return;
  const auto trigger = windows::trigger_snapshot(*screen);
  if (!trigger) {
    bench_support::skip_or_fail(state, trigger.error());
    return;
  }
  screen.reset();
  for (auto _ : state) {
    auto capture = lookup_capture::capture_trigger_display(*trigger);
    if (!capture) {
      bench_support::skip_or_fail(state, capture.error().display());
      return;
    }
    benchmark::DoNotOptimize(capture->crop->rgba());
  }
}

// Crop work on 1920×1080 pictures. Each iteration gets a fresh crop, made outside the timing.
// Busy pixels (every pixel differs from its neighbours) are the hard case for the PNG encoder.
const std::vector<std::uint8_t>& busy_picture() {
  static const auto picture = [] {
    gm_capture::screen::FakeScreen screen;
    gm_capture::screen::FakeMonitor monitor;
    monitor.id = 1;
    monitor.width = 1920;
    monitor.height = 1080;
    screen.monitor_list.push_back(monitor);
    return std::move(screen.capture_monitor(1)->rgba);
  }();
  return picture;
}

// Dark strokes in lines on a light page, like the text a lookup is taken of.
const std::vector<std::uint8_t>& page_picture() {
  static const auto picture = [] {
    std::vector<std::uint8_t> rgba(std::size_t{1920} * 1080 * 4, 0xf4);
    for (std::size_t y = 0; y < 1080; ++y) {
      for (std::size_t x = 0; x < 1920; ++x) {
        const bool ink = y % 24 >= 6 && y % 24 < 18 && (x * 7 + y / 24 * 13) % 11 < 3;
        std::uint8_t* p = rgba.data() + (y * 1920 + x) * 4;
        if (ink) p[0] = p[1] = p[2] = 0x20;
        p[3] = 0xff;
      }
    }
    return rgba;
  }();
  return picture;
}

std::shared_ptr<gm_capture::LookupCrop> fresh_crop(const std::vector<std::uint8_t>& picture) {
  auto image = gm_capture::image::CapturedImage::from_rgba(picture, 1920, 1080);
  return std::make_shared<gm_capture::LookupCrop>(std::move(*image), 720, 405, 480, 270);
}

void BM_CropRgba(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto crop = fresh_crop(busy_picture());
    state.ResumeTiming();
    benchmark::DoNotOptimize(crop->rgba());
  }
}

void crop_png(benchmark::State& state, const std::vector<std::uint8_t>& picture) {
  for (auto _ : state) {
    state.PauseTiming();
    auto crop = fresh_crop(picture);
    crop->rgba();
    state.ResumeTiming();
    benchmark::DoNotOptimize(crop->png());
  }
}

void BM_CropPngBusy(benchmark::State& state) {
  crop_png(state, busy_picture());
}
void BM_CropPngPage(benchmark::State& state) {
  crop_png(state, page_picture());
}

// Fixed iteration counts keep every repetition alike, so the median is over equal runs.
void configure(benchmark::internal::Benchmark* b, int iterations) {
  b->Unit(benchmark::kMillisecond)
      ->Iterations(iterations)
      ->Repetitions(9)
      ->ReportAggregatesOnly(true);
}

BENCHMARK(BM_GrabMonitorShm)->Apply([](auto* b) { configure(b, 50); });
BENCHMARK(BM_GrabMonitorGetImage)->Apply([](auto* b) { configure(b, 20); });
BENCHMARK(BM_CaptureTriggerDisplayAndCrop)->Apply([](auto* b) { configure(b, 50); });
BENCHMARK(BM_CropRgba)->Apply([](auto* b) { configure(b, 100); });
BENCHMARK(BM_CropPngBusy)->Apply([](auto* b) { configure(b, 50); });
BENCHMARK(BM_CropPngPage)->Apply([](auto* b) { configure(b, 50); });

}  // namespace

BENCHMARK_MAIN();
