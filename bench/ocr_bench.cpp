// The whole OCR of a 480×270 screen crop of about 8 lines (detection, then every line in
// reading order), beside the bare cost of the two model sessions on the very tensors that
// recognition feeds them, and beside the Tesseract command on the same crops written as PNG.
// The crops are drawn here with Qt (several fonts, 11 to 20 px, light and dark themes).
//
//   ocr_bench [--pack FOLDER] [benchmark flags]
//
// GLIMMARY_OCR_BENCH_VARIANTS (tuning.hpp: "name:spin=0,plans=0;...") adds an engine per variant
// of the session settings; ocr/whole_crop then runs each on the same crops in the same rotation,
// beside the program's own and Tesseract, and prints each one's time, CPU and ratio.
//
// The process runs under the program's allocator bounds (platform/memory: its arena count and
// mmap threshold), and as the program gives free heap pages back after every lookup, the heap is
// trimmed after every way through a crop (outside the timing), so the next one pays for mapping
// its pages again as a lookup does. GLIMMARY_OCR_BENCH_ALLOCATOR ("arenas=0,trim=0,mmap=4", keys
// of tuning.hpp) sets other bounds for the whole process; compare them by alternating runs.
//
// FOLDER is the prepared OCR asset folder (default: $GLIMMARY_OCR_PACK, else the source tree's
// .cache/ocr-pack staged by tools/setup). Each benchmark reports the median of its repetitions;
// one iteration is one crop (or one bare run), cycling through the crops. ocr/whole_crop runs
// ours, the bare sessions and Tesseract on each crop in turn, so its ratios are paired and hold
// up on a busy machine. Tesseract runs twice on each crop: as a user runs it (OpenMP's own thread
// count) and held to our sessions' 4 threads; on a busy machine the second is the quicker, and
// the ratio is taken to the quicker of the two. The summary at the end gives the targets: pre-
// and post-processing add under 15% to the bare model cost, the whole crop takes less time than
// Tesseract, and our character error rate is under 2%; beside it, the word accuracy (words read
// exactly, a lost or false space counting against both words).

#include "skip_or_fail.hpp"

#include <fmt/format.h>
#include <gm-log/log.hpp>
#include <gm-ocr/detect.hpp>
#include <gm-ocr/engine.hpp>
#include <gm-ocr/pack.hpp>
#include <gm-ocr/recognize.hpp>
#include <gm-ocr/runtime.hpp>

#include <QGuiApplication>
#include <QImage>
#include <QString>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <functional>

#include "platform/memory.hpp"
#include "screen_render.hpp"
#include "tuning.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using gm_ocr::Image;
using gm_ocr::engine::InputTensor;
using gm_ocr::engine::OcrEngine;
using gm_ocr::engine::Session;
using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 7;
// Tesseract uses OpenMP; beside its own run it runs once held to our sessions' thread budget.
const std::string kTesseractThreads = fmt::format("{}", gm_ocr::engine::kIntraOpThreads);

// One crop with everything the benchmarks need prepared outside the timing.
struct Crop {
  std::string name;
  Image image;
  std::string expected;  // the text drawn, lines joined
  fs::path png;
  // The bare inputs: the detector's padded tensor and each detected line's tensor, exactly as
  // recognition builds them.
  gm_ocr::detect::preprocess::DetectionTensor detector;
  std::vector<gm_ocr::recognize::preprocess::LineTensor> lines;
};

struct Setup {
  std::unique_ptr<OcrEngine> engine;
  // Engines with other session settings, compared with the program's own in ocr/whole_crop.
  std::vector<std::pair<std::string, std::unique_ptr<OcrEngine>>> variants;
  std::vector<Crop> crops;
  fs::path folder;  // the PNG files
  double our_cer = 0;
  double tesseract_cer = -1;  // negative: Tesseract did not run
  double our_word_accuracy = 0;
  double tesseract_word_accuracy = -1;
  std::size_t characters = 0;
  std::size_t line_count = 0;
  glimmary::platform::memory::Policy allocator;
};

Setup* g_setup = nullptr;

fs::path pack_folder(int& argc, char** argv) {
  fs::path folder;
  if (const char* env = std::getenv("GLIMMARY_OCR_PACK")) folder = env;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pack") == 0 && i + 1 < argc) {
      folder = argv[++i];
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  argv[argc] = nullptr;
  return folder.empty() ? fs::path(GLIMMARY_OCR_BENCH_DEFAULT_PACK) : folder;
}

// The same crop of a detected line that OcrEngine::recognize_line makes: the box's bounding
// rectangle, rounded outwards and clamped to the image, turned upright when tall (Full contract).
Image line_crop(const Image& image, const gm_ocr::detect::DetectedBox& box, bool full) {
  float minx = box.corners[0].x, maxx = minx, miny = box.corners[0].y, maxy = miny;
  for (const auto& c : box.corners) {
    minx = std::min(minx, c.x);
    maxx = std::max(maxx, c.x);
    miny = std::min(miny, c.y);
    maxy = std::max(maxy, c.y);
  }
  const double x0 = std::max(std::floor(static_cast<double>(minx)), 0.0);
  const double y0 = std::max(std::floor(static_cast<double>(miny)), 0.0);
  const double x1 =
      std::min(std::ceil(static_cast<double>(maxx)), static_cast<double>(image.width));
  const double y1 =
      std::min(std::ceil(static_cast<double>(maxy)), static_cast<double>(image.height));
  const auto cw = static_cast<std::uint32_t>(x1 - x0), ch = static_cast<std::uint32_t>(y1 - y0);
  Image crop = image.crop(static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0), cw, ch);
  if (full && static_cast<float>(ch) / static_cast<float>(cw) >= 1.5f) crop = crop.rotate270();
  return crop;
}

// The whole recognition of one crop: detection under its lock, then each line.
std::expected<std::string, std::string> recognize(OcrEngine& engine, const Image& image) {
  auto found = [&] {
    auto session = engine.lock_detection();
    return OcrEngine::detect(*session, image);
  }();
  if (!found) return std::unexpected(found.error().display());
  std::string text;
  for (const auto& box : found->boxes) {
    auto line = engine.recognize_line(image, box);
    if (!line) return std::unexpected(line.error().display());
    text += line->text;
    text += '\n';
  }
  return text;
}

// Runs `tesseract PNG stdout -l eng` directly (no shell) and returns what it printed: as a user
// runs it (the environment as it is, OpenMP's own thread count), or held to our sessions' thread
// budget.
std::expected<std::string, std::string> run_tesseract(const fs::path& png, bool limited = false) {
  static const std::vector<std::string> own = [] {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return env;
  }();
  static const std::vector<std::string> budget = [] {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "OMP_THREAD_LIMIT=", 17) != 0) env.emplace_back(*e);
    }
    env.push_back("OMP_THREAD_LIMIT=" + kTesseractThreads);
    return env;
  }();
  std::vector<char*> envp;
  for (const auto& e : limited ? budget : own) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string path = png.string();
  std::array<char*, 6> argv{const_cast<char*>("tesseract"), path.data(),
                            const_cast<char*>("stdout"),    const_cast<char*>("-l"),
                            const_cast<char*>("eng"),       nullptr};

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "tesseract", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return std::unexpected(fmt::format("cannot start tesseract: {}", std::strerror(spawned)));
  }
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(fmt::format("tesseract failed on {} (status {})", path, status));
  }
  return out;
}

// Character error rate without white space; Tesseract's page breaks count as white space.
std::size_t errors_in(const std::string& expected, std::string got, std::size_t& total) {
  std::erase_if(got, [](char c) { return c == '\f' || c == '\r'; });
  const auto want = gm_ocr::testing::without_spaces(expected);
  total += want.size();
  return gm_ocr::testing::edit_distance(want, gm_ocr::testing::without_spaces(got));
}

// Word errors: the edit distance between the word sequences (words split at white space, each
// distinct word one symbol), so a lost or a false space costs a word as term selection sees it.
std::size_t word_errors_in(const std::string& expected, const std::string& got,
                           std::size_t& total) {
  std::map<std::string, char32_t> symbols;
  const auto words = [&](const std::string& text) {
    std::u32string out;
    std::string word;
    for (const char c : text + ' ') {
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != '\f') {
        word.push_back(c);
      } else if (!word.empty()) {
        out.push_back(
            symbols.emplace(word, static_cast<char32_t>(symbols.size() + 1)).first->second);
        word.clear();
      }
    }
    return out;
  };
  const auto want = words(expected);
  total += want.size();
  return gm_ocr::testing::edit_distance(want, words(got));
}

std::expected<void, std::string> prepare(Setup& setup, const fs::path& pack) {
  auto resolved = gm_ocr::pack::ModelPack::resolve_language(pack, "en");
  if (!resolved) {
    return std::unexpected(resolved.error().display() + " (tools/setup stages this folder)");
  }
  if (auto ok =
          gm_ocr::runtime::load_library(resolved->runtime_library, resolved->runtime_library_asset);
      !ok) {
    return std::unexpected(ok.error().message);
  }
  if (auto ok = gm_ocr::runtime::init_environment("default"); !ok) {
    return std::unexpected(ok.error().message);
  }
  auto engine = OcrEngine::create(gm_ocr::pack::EngineConfig::from_pack(*resolved));
  if (!engine) return std::unexpected(engine.error().display());
  if (auto warmed = (*engine)->warm_up(); !warmed) return std::unexpected(warmed.error().display());
  setup.engine = std::move(*engine);
  if (const char* text = std::getenv("GLIMMARY_OCR_BENCH_VARIANTS")) {
    auto variants = glimmary::bench::parse_variants(text);
    if (!variants) return std::unexpected("GLIMMARY_OCR_BENCH_VARIANTS: " + variants.error());
    for (const auto& v : *variants) {
      auto other = OcrEngine::create(gm_ocr::pack::EngineConfig::from_pack(*resolved), v.session);
      if (!other) return std::unexpected(other.error().display());
      if (auto warmed = (*other)->warm_up(); !warmed) {
        return std::unexpected(warmed.error().display());
      }
      setup.variants.emplace_back(v.name, std::move(*other));
    }
  }
  const bool full = setup.engine->contract() == gm_ocr::engine::Contract::Full;

  std::string pattern = (fs::temp_directory_path() / "glimmary-ocr-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return std::unexpected(std::string("cannot create a temp folder"));
  setup.folder = pattern;

  const std::vector<std::string> fonts{"Noto Sans", "DejaVu Sans", "Noto Serif", "DejaVu Serif",
                                       "DejaVu Sans Mono"};
  const std::array<int, 10> sizes{11, 14, 13, 16, 15, 18, 12, 17, 14, 20};
  // Beside the sample, a licence's preamble as a terminal shows it: English punctuated densely,
  // where the recogniser's mostly Chinese alphabet is tempted by its full-width marks.
  const std::string licence =
      "When we speak of free software, we are referring to freedom, not price. Our General "
      "Public Licenses are designed to make sure that you have the freedom to distribute copies "
      "of free software (and charge for them if you wish), that you receive source code or can "
      "get it if you want it, that you can change the software or use pieces of it in new free "
      "programs, and that you know you can do these things. To protect your rights, we need to "
      "prevent others from denying you these rights or asking you to surrender the rights. "
      "Therefore, you have certain responsibilities if you distribute copies of the software, or "
      "if you modify it: responsibilities to respect the freedom of others.";
  const std::array<int, 2> licence_sizes{15, 13};
  for (std::size_t i = 0; i < sizes.size() + licence_sizes.size(); ++i) {
    const bool dark = i % 2 == 1;
    const bool of_licence = i >= sizes.size();
    const std::string family = of_licence ? "DejaVu Sans Mono" : fonts[i / 2];
    const int size = of_licence ? licence_sizes[i - sizes.size()] : sizes[i];
    auto rendered = gm_ocr::testing::render_screen({.family = family,
                                                    .pixel_size = size,
                                                    .dark = dark,
                                                    .corpus_offset = 11 * static_cast<int>(i),
                                                    .paragraph = of_licence ? licence : ""});
    Crop crop;
    crop.name = fmt::format("{} {}px {}{}", family, size, dark ? "dark" : "light",
                            of_licence ? " licence" : "");
    for (const auto& line : rendered.lines) crop.expected += line + "\n";
    crop.png = setup.folder / fmt::format("crop-{}.png", i);
    const QImage png(rendered.image.pixels.data(), static_cast<int>(rendered.image.width),
                     static_cast<int>(rendered.image.height),
                     static_cast<qsizetype>(rendered.image.width) * 3, QImage::Format_RGB888);
    if (!png.save(QString::fromStdString(crop.png.string()), "PNG")) {
      return std::unexpected(fmt::format("cannot write {}", crop.png.string()));
    }
    crop.image = std::move(rendered.image);

    auto detector = gm_ocr::detect::preprocess::image_tensor(crop.image);
    if (!detector) return std::unexpected(detector.error().display());
    crop.detector = std::move(*detector);
    auto found = [&] {
      auto session = setup.engine->lock_detection();
      return OcrEngine::detect(*session, crop.image);
    }();
    if (!found) return std::unexpected(found.error().display());
    for (const auto& box : found->boxes) {
      auto tensor = gm_ocr::recognize::preprocess::line_tensor(line_crop(crop.image, box, full));
      if (!tensor) return std::unexpected(tensor.error().display());
      crop.lines.push_back(std::move(*tensor));
    }
    setup.line_count += crop.lines.size();

    // The bare line tensors must have the widths recognition uses.
    gm_log::Capture capture;
    auto text = recognize(*setup.engine, crop.image);
    if (!text) return std::unexpected(text.error());
    if (full) {
      std::vector<std::string> widths, ours;
      for (const auto& event : capture.events()) {
        if (event.message == "recognition preprocessing complete") {
          widths.push_back(event.text("width").value_or(""));
        }
      }
      for (const auto& line : crop.lines) ours.push_back(fmt::format("{}", line.width));
      if (widths != ours) {
        return std::unexpected(
            fmt::format("{}: line tensor widths differ from recognition's", crop.name));
      }
    }
    setup.crops.push_back(std::move(crop));
  }

  // Accuracy, once per crop, outside the timing.
  std::size_t our_errors = 0, total = 0, word_errors = 0, words = 0;
  for (const auto& crop : setup.crops) {
    auto text = recognize(*setup.engine, crop.image);
    if (!text) return std::unexpected(text.error());
    our_errors += errors_in(crop.expected, *text, total);
    word_errors += word_errors_in(crop.expected, *text, words);
  }
  setup.characters = total;
  setup.our_cer = static_cast<double>(our_errors) / static_cast<double>(total);
  setup.our_word_accuracy = 1.0 - static_cast<double>(word_errors) / static_cast<double>(words);
  std::size_t tesseract_errors = 0;
  total = 0;
  word_errors = 0;
  words = 0;
  for (const auto& crop : setup.crops) {
    auto text = run_tesseract(crop.png);
    if (!text) {
      std::fprintf(stderr, "ocr_bench: %s; Tesseract is left out\n", text.error().c_str());
      return {};
    }
    tesseract_errors += errors_in(crop.expected, *text, total);
    word_errors += word_errors_in(crop.expected, *text, words);
  }
  setup.tesseract_cer = static_cast<double>(tesseract_errors) / static_cast<double>(total);
  setup.tesseract_word_accuracy =
      1.0 - static_cast<double>(word_errors) / static_cast<double>(words);
  return {};
}

template <typename F>
void per_crop(benchmark::State& state, F&& work) {
  std::size_t i = 0;
  for (auto _ : state) {
    Crop& crop = g_setup->crops[i++ % g_setup->crops.size()];
    const auto start = Clock::now();
    if (auto ok = work(crop); !ok) {
      bench_support::skip_or_fail(state, ok.error());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

void BM_OursDetection(benchmark::State& state) {
  per_crop(state, [](const Crop& crop) -> std::expected<void, std::string> {
    auto session = g_setup->engine->lock_detection();
    auto found = OcrEngine::detect(*session, crop.image);
    if (!found) return std::unexpected(found.error().display());
    benchmark::DoNotOptimize(found->boxes.data());
    return {};
  });
}

std::expected<void, std::string> bare_run(Session& session, std::span<float> data,
                                          std::span<const std::int64_t> shape) {
  auto input = session.make_input(data, shape);
  if (!input) return std::unexpected(input.error());
  auto outputs = session.run(*input);
  if (!outputs) return std::unexpected(outputs.error());
  benchmark::DoNotOptimize(outputs->data());
  return {};
}

std::expected<void, std::string> bare_detector(Crop& crop) {
  auto session = g_setup->engine->lock_detection();
  const std::array<std::int64_t, 4> shape{1, 3, crop.detector.padded_height,
                                          crop.detector.padded_width};
  return bare_run(*session, crop.detector.data, shape);
}

std::expected<void, std::string> bare_line(std::vector<float>& data, std::uint32_t width) {
  auto session = g_setup->engine->lock_recognition();
  const std::array<std::int64_t, 4> shape{1, 3, gm_ocr::recognize::kLineHeight, width};
  return bare_run(*session, data, shape);
}

void BM_BareDetector(benchmark::State& state) {
  per_crop(state, [](Crop& crop) { return bare_detector(crop); });
  const auto& tensor = g_setup->crops.front().detector;
  state.SetLabel(fmt::format("{}x{}", tensor.padded_width, tensor.padded_height));
}

// One line of the given tensor width, from a real line resized to it.
void BM_BareRecognizer(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const Crop& crop = g_setup->crops.front();
  const auto& source = crop.lines.back();
  std::vector<float> data(3 * std::size_t{gm_ocr::recognize::kLineHeight} * width);
  const std::size_t plane = std::size_t{gm_ocr::recognize::kLineHeight} * width;
  const std::size_t source_plane = std::size_t{gm_ocr::recognize::kLineHeight} * source.width;
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < gm_ocr::recognize::kLineHeight; ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        data[c * plane + y * width + x] =
            source.data[c * source_plane + y * source.width + x % source.width];
      }
    }
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    if (auto ok = bare_line(data, width); !ok) {
      bench_support::skip_or_fail(state, ok.error());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

// The ways through one crop: ours, the two sessions alone on the tensors that ours feeds them,
// the Tesseract command, and ours with each variant's settings.
std::expected<void, std::string> ours_whole(OcrEngine& engine, Crop& crop) {
  auto text = recognize(engine, crop.image);
  if (!text) return std::unexpected(text.error());
  benchmark::DoNotOptimize(text->data());
  return {};
}

std::expected<void, std::string> bare_whole(Crop& crop) {
  if (auto ok = bare_detector(crop); !ok) return ok;
  for (auto& line : crop.lines) {
    if (auto ok = bare_line(line.data, line.width); !ok) return ok;
  }
  return {};
}

std::expected<void, std::string> tesseract_whole(Crop& crop, bool limited) {
  auto text = run_tesseract(crop.png, limited);
  if (!text) return std::unexpected(text.error());
  benchmark::DoNotOptimize(text->data());
  return {};
}

// CPU seconds and page faults of this process and of its waited-for children (Tesseract).
struct Usage {
  double cpu = 0;
  double faults = 0;
};
Usage usage_now() {
  Usage total;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    total.cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    total.faults += static_cast<double>(usage.ru_minflt + usage.ru_majflt);
  }
  return total;
}

// All of them on the same crop, one after the other in an order that rotates every iteration,
// so a busy machine weighs on them alike: the comparisons are paired. The benchmark's time is
// ours; the others, per crop in milliseconds, and the ratios are counters.
void BM_WholeCrop(benchmark::State& state) {
  struct Way {
    std::string name;
    std::function<std::expected<void, std::string>(Crop&)> work;
    double seconds = 0, cpu = 0, faults = 0;
  };
  std::vector<Way> ways;
  ways.push_back({"ours", [](Crop& c) { return ours_whole(*g_setup->engine, c); }});
  ways.push_back({"bare", bare_whole});
  const bool tesseract = g_setup->tesseract_cer >= 0;
  if (tesseract) {
    ways.push_back({"tesseract", [](Crop& c) { return tesseract_whole(c, false); }});
    ways.push_back({"tesseract4", [](Crop& c) { return tesseract_whole(c, true); }});
  }
  for (auto& [name, engine] : g_setup->variants) {
    OcrEngine* e = engine.get();
    ways.push_back({name, [e](Crop& c) { return ours_whole(*e, c); }});
  }
  std::size_t i = 0;
  for (auto _ : state) {
    Crop& crop = g_setup->crops[i % g_setup->crops.size()];
    double ours = 0;
    for (std::size_t k = 0; k < ways.size(); ++k) {
      const std::size_t w = (k + i) % ways.size();
      const Usage before = usage_now();
      const auto start = Clock::now();
      if (auto ok = ways[w].work(crop); !ok) {
        bench_support::skip_or_fail(state, ok.error());
        return;
      }
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      ways[w].seconds += elapsed;
      const Usage after = usage_now();
      ways[w].cpu += after.cpu - before.cpu;
      ways[w].faults += after.faults - before.faults;
      if (w == 0) ours = elapsed;
      glimmary::platform::memory::release_free_memory();
    }
    ++i;
    state.SetIterationTime(ours);
  }
  if (i == 0) return;
  const double n = static_cast<double>(i);
  state.counters["bare_ms"] = ways[1].seconds / n * 1000.0;
  state.counters["overhead_pct"] = (ways[0].seconds / ways[1].seconds - 1.0) * 100.0;
  state.counters["cer_pct"] = g_setup->our_cer * 100.0;
  state.counters["cpu_ms"] = ways[0].cpu / n * 1000.0;
  state.counters["faults"] = ways[0].faults / n;
  state.counters["bare_faults"] = ways[1].faults / n;
  if (tesseract) {
    state.counters["tesseract_ms"] = ways[2].seconds / n * 1000.0;
    state.counters["tesseract_cpu_ms"] = ways[2].cpu / n * 1000.0;
    // Against the quicker of its two runs: which one that is depends on how busy the machine is.
    state.counters["per_tesseract"] = ways[0].seconds / std::min(ways[2].seconds, ways[3].seconds);
    state.counters["tesseract4_ms"] = ways[3].seconds / n * 1000.0;
    state.counters["tesseract4_cpu_ms"] = ways[3].cpu / n * 1000.0;
  }
  for (std::size_t w = tesseract ? 4 : 2; w < ways.size(); ++w) {
    state.counters[ways[w].name + "_ms"] = ways[w].seconds / n * 1000.0;
    state.counters[ways[w].name + "_cpu_ms"] = ways[w].cpu / n * 1000.0;
    state.counters[ways[w].name + "_faults"] = ways[w].faults / n;
    state.counters[ways[w].name + "_per_ours"] = ways[w].seconds / ways[0].seconds;
    if (tesseract) {
      state.counters[ways[w].name + "_per_tesseract"] =
          ways[w].seconds / std::min(ways[2].seconds, ways[3].seconds);
    }
  }
  state.counters["lines"] =
      static_cast<double>(g_setup->line_count) / static_cast<double>(g_setup->crops.size());
}

// Prints the runs as usual and keeps the medians: times in milliseconds, and the counters.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  MedianReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  std::map<std::string, double> medians;  // benchmark[:counter] -> median

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.aggregate_name == "median" && !run.error_occurred) {
        const auto& n = run.run_name;
        const std::string name = n.args.empty() ? n.function_name : n.function_name + "/" + n.args;
        medians[name] = run.GetAdjustedRealTime();
        for (const auto& [counter, value] : run.counters) medians[name + ":" + counter] = value;
      }
    }
  }
};

void summary(const std::map<std::string, double>& medians, const Setup& setup) {
  const auto get = [&](const std::string& name) -> const double* {
    auto it = medians.find(name);
    return it == medians.end() ? nullptr : &it->second;
  };
  std::printf(
      "\n%zu crops of 480x270, %.1f lines each on average, %zu characters; %d intra-op "
      "threads\n",
      setup.crops.size(),
      static_cast<double>(setup.line_count) / static_cast<double>(setup.crops.size()),
      setup.characters, gm_ocr::engine::kIntraOpThreads);
  std::printf("allocator: %d arenas (0: the C library's), mmap threshold %d MB (0: sliding), %s\n",
              setup.allocator.arenas, setup.allocator.mmap_threshold_mb,
              setup.allocator.trim ? "trimmed after every crop" : "never trimmed");
  std::vector<std::uint32_t> widths;
  for (const auto& crop : setup.crops) {
    for (const auto& line : crop.lines) widths.push_back(line.width);
  }
  std::sort(widths.begin(), widths.end());
  if (!widths.empty()) {
    std::printf("line tensors: %zu, width %u to %u px, median %u\n", widths.size(), widths.front(),
                widths.back(), widths[widths.size() / 2]);
  }
  const double* ours = get("ocr/whole_crop");
  const double* bare = get("ocr/whole_crop:bare_ms");
  const double* over = get("ocr/whole_crop:overhead_pct");
  const double* tess = get("ocr/whole_crop:tesseract_ms");
  const double* ratio = get("ocr/whole_crop:per_tesseract");
  if (ours) std::printf("whole crop, ours:               %8.1f ms (median)\n", *ours);
  if (bare) std::printf("bare model, same tensors:       %8.1f ms\n", *bare);
  if (over) {
    std::printf(
        "pre- and post-processing:       %+8.1f%% over the bare model (target < 15%%): %s\n", *over,
        *over < 15.0 ? "met" : "NOT met");
  }
  if (tess) std::printf("whole crop, Tesseract:          %8.1f ms\n", *tess);
  if (ratio) {
    std::printf("ours / Tesseract's quicker run: %8.2f (target <= 1): %s\n", *ratio,
                *ratio <= 1.0 ? "met" : "NOT met");
  }
  if (const double* c = get("ocr/whole_crop:cpu_ms")) {
    std::printf("CPU per crop, ours:             %8.1f ms\n", *c);
  }
  if (const double* f = get("ocr/whole_crop:faults")) {
    std::printf("page faults per crop, ours:     %8.0f (bare model %.0f)\n", *f,
                *get("ocr/whole_crop:bare_faults"));
  }
  if (const double* c = get("ocr/whole_crop:tesseract_cpu_ms")) {
    std::printf("CPU per crop, Tesseract:        %8.1f ms\n", *c);
  }
  if (const double* t = get("ocr/whole_crop:tesseract4_ms")) {
    std::printf("Tesseract at %d OpenMP threads: %8.1f ms, CPU %.1f ms\n",
                gm_ocr::engine::kIntraOpThreads, *t, *get("ocr/whole_crop:tesseract4_cpu_ms"));
  }
  for (const auto& [name, engine] : setup.variants) {
    const double* ms = get("ocr/whole_crop:" + name + "_ms");
    const double* cpu = get("ocr/whole_crop:" + name + "_cpu_ms");
    const double* per_ours = get("ocr/whole_crop:" + name + "_per_ours");
    const double* per_tess = get("ocr/whole_crop:" + name + "_per_tesseract");
    const double* faults = get("ocr/whole_crop:" + name + "_faults");
    if (!ms || !cpu || !per_ours || !faults) continue;
    std::printf(
        "variant %-12s %8.1f ms, CPU %7.1f ms, %6.0f faults, %.3f x ours, %.3f x Tesseract\n",
        (name + ":").c_str(), *ms, *cpu, *faults, *per_ours, per_tess ? *per_tess : 0.0);
  }
  if (const double* d = get("ocr/bare_detector")) {
    std::printf("bare detector, 480x288:         %8.1f ms\n", *d);
  }
  for (const char* width : {"160", "320", "640"}) {
    if (const double* r = get(fmt::format("ocr/bare_recognizer_line/{}", width))) {
      std::printf("bare recogniser, %s px line:   %8.1f ms\n", width, *r);
    }
  }
  std::printf("character error rate, ours:     %8.3f%% (target < 2%%): %s\n", setup.our_cer * 100.0,
              setup.our_cer < 0.02 ? "met" : "NOT met");
  if (setup.tesseract_cer >= 0) {
    std::printf("character error rate, Tesseract:%8.2f%%\n", setup.tesseract_cer * 100.0);
  }
  std::printf("word accuracy, ours:            %8.2f%%\n", setup.our_word_accuracy * 100.0);
  if (setup.tesseract_word_accuracy >= 0) {
    std::printf("word accuracy, Tesseract:       %8.2f%%\n", setup.tesseract_word_accuracy * 100.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, as the program does.
  glimmary::platform::memory::Policy allocator;
  if (const char* text = std::getenv("GLIMMARY_OCR_BENCH_ALLOCATOR")) {
    auto bounds = glimmary::bench::parse_variant(std::string(":") + text);
    if (!bounds) {
      std::fprintf(stderr, "ocr_bench: GLIMMARY_OCR_BENCH_ALLOCATOR: %s\n", bounds.error().c_str());
      return 2;
    }
    allocator = {bounds->arenas, bounds->trim, bounds->mmap_threshold_mb};
  }
  glimmary::platform::memory::bound_allocator(allocator);
  const fs::path pack = pack_folder(argc, argv);
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  // Repetitions of the benchmarks interleave, so a busy spell of the machine does not land on
  // one side of a comparison; a later flag on the command line overrides this.
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args{argv[0], interleave.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

  Setup setup;
  setup.allocator = allocator;
  if (auto ok = prepare(setup, pack); !ok) {
    std::fprintf(stderr, "ocr_bench: %s\n", ok.error().c_str());
    return 1;
  }
  g_setup = &setup;
  const auto crops = static_cast<benchmark::IterationCount>(setup.crops.size());

  const auto configure = [&](benchmark::internal::Benchmark* b, benchmark::IterationCount n) {
    b->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(n)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true);
  };
  configure(benchmark::RegisterBenchmark("ocr/whole_crop", BM_WholeCrop), crops);
  configure(benchmark::RegisterBenchmark("ocr/detection", BM_OursDetection), crops);
  configure(benchmark::RegisterBenchmark("ocr/bare_detector", BM_BareDetector), crops);
  configure(benchmark::RegisterBenchmark("ocr/bare_recognizer_line", BM_BareRecognizer)
                ->Arg(160)
                ->Arg(320)
                ->Arg(640),
            crops);

  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  summary(reporter.medians, setup);

  std::error_code ignored;
  fs::remove_all(setup.folder, ignored);
  return 0;
}
