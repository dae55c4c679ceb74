// The whole road of a lookup on a private X display: glimmary runs with a fresh data folder and
// the staged OCR models, a text window of our own shows English text, and each round puts the
// pointer on a word, presses the hotkey and waits until the lookup window lists the word's
// dictionary card, in the native popup (the default) and in the lookup overlay. Reports, for each
// window, the median and p90 from the press to the first card, and the share
// of each stage read from the program's log (capture, recognition with term choice, dictionary,
// and the rest: window, event delivery and drawing), the rest split into the wait before the
// lookup task starts, the window's part after the dictionary result and what lies between.
//
//   whole_road_bench [rounds] [native|overlay]   (no window named: both, one after the other)

#include "e2e_support.hpp"
#include "road_figures.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace glimmary::e2e;
using glimmary::test_process::Glimmary;
using glimmary::test_process::TempDir;

// Seconds since the epoch of a log line's RFC 3339 UTC timestamp ("2026-12-21T16:37:33.848389Z").
std::optional<double> line_time(const std::string& line) {
  std::tm tm{};
  const char* rest = strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return std::nullopt;
  double fraction = 0;
  if (*rest == '.') fraction = std::strtod(rest, nullptr);
  return static_cast<double>(timegm(&tm)) + fraction;
}

// The first log line after `from` holding both texts.
std::optional<std::string> find_line(const std::string& log, std::size_t from, const std::string& a,
                                     const std::string& b) {
  for (std::size_t at = log.find(a, from); at != std::string::npos; at = log.find(a, at + 1)) {
    const std::size_t start =
        log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    const std::size_t end = log.find('\n', at);
    std::string line = log.substr(start, end - start);
    if (line.find(b) != std::string::npos) return line;
  }
  return std::nullopt;
}

double field(const std::string& line, const std::string& name) {
  const std::size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return 0;
  return std::strtod(line.c_str() + at + name.size() + 2, nullptr);
}

using glimmary::bench::median;
using glimmary::bench::p90;

// One program on its own display, `rounds` lookups in the chosen window; false when a round
// fails.
bool road(int rounds, bool native) {
  auto x = test_support::PrivateXServer::start(true);
  if (!x) {
    fmt::print(stderr, "Xvfb with openbox did not start\n");
    return false;
  }
  TempDir dir;
  write_settings(dir.path() / "settings.json", native);
  fs::create_directories(dir.path() / "dump");
  fs::create_directories(dir.path() / "runtime");
  fs::permissions(dir.path() / "runtime", fs::perms::owner_all);
  Glimmary glimmary(dir.path() / "out.txt",
                    {dir.path() / "settings.json",
                     dir.path() / "runtime",
                     {},
                     {},
                     x->display(),
                     {"GLIMMARY_OCR_PACK=" + staged_ocr_pack().string(),
                      "GLIMMARY_VELM_ELEMENT_DUMP=" + (dir.path() / "dump").string(),
                      "LOCALAPPDATA=" + (dir.path() / "data").string()}});
  if (!glimmary.wait_for(R"(to="Ready")") || !glimmary.wait_for("Global hotkey registered")) {
    fmt::print(stderr, "glimmary did not become ready:\n{}\n", glimmary.output());
    return false;
  }
  TextWindow text(x->display(), dir.path(), "main");
  const std::vector<std::pair<std::string, std::string>> words = {{"garden", "garden"},
                                                                  {"jumps", "jump"},
                                                                  {"library", "library"},
                                                                  {"quick", "quick"},
                                                                  {"market", "market"}};
  const fs::path dump = dir.path() / "dump" / (native ? "native-lookup.txt" : "lookup-overlay.txt");

  std::vector<double> outside, inside, capture, ocr, dictionary, rest, before_task, after_result;
  // The road's steps as the log shows them, each with the gap since the step before it; the card
  // drawn (the element list written) closes the road.
  struct Step {
    const char* name;
    std::string text, also;
    std::vector<double> gaps;
  };
  std::vector<Step> steps = {
      {"hotkey event", "Global hotkey consumed", "hotkey_event", {}},
      {"lookup task started", "Lookup task started", "lookup_capture", {}},
      {"screenshot ready", "lookup_capture_ready", "capture_ms", {}},
      {"recognition finished", "lookup_ocr_finished", "ocr_ms", {}},
      {"window asked for", "Lookup surface requested", "overlay_open", {}},
      {"window opened",
       native ? "Native lookup opened" : "Lookup overlay view started",
       native ? "winui_open" : "overlay_view",
       {}},
      {"dictionary worker finished", "Lookup dictionary worker finished", "elapsed_ms", {}},
      {"dictionary result applied", "Lookup dictionary result applied", "lookup_dictionary", {}},
  };
  std::vector<double> card_gaps;
  for (int round = 0; round < rounds; ++round) {
    const auto& [word, headword] = words[static_cast<std::size_t>(round) % words.size()];
    auto box = text.word(word);
    if (!box) return false;
    fs::remove(dump);
    run_on(x->display(), {"xdotool", "mousemove", std::to_string(box->centre_x()),
                          std::to_string(box->centre_y())});
    const std::size_t log_from = glimmary.output().size();
    const std::string expected =
        (native ? std::string("\"native-lookup-headword\" \"\" \"")
                : std::string("\"popup-dictionary-glimmary-en-en-dictionary-headword\" \"\" \"")) +
        headword + "\"";
    const auto pressed = std::chrono::steady_clock::now();
    run_on(x->display(), {"xdotool", "key", "shift+alt+s"});
    bool shown = false;
    struct stat info {};
    const auto deadline = pressed + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (read_file(dump).find(expected) != std::string::npos && ::stat(dump.c_str(), &info) == 0) {
        shown = true;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    const auto seen = std::chrono::steady_clock::now();
    if (!shown) {
      const std::string log = glimmary.output();
      fmt::print(stderr, "round {}: no card for {}; the program's log from the press:\n{}\n", round,
                 word, log.substr(std::min(log_from, log.size())));
      return false;
    }
    const std::string log = glimmary.output();
    const auto press_line = find_line(log, log_from, "Global hotkey consumed", "hotkey_event");
    const auto capture_line = find_line(log, log_from, "lookup_capture_ready", "capture_ms");
    const auto ocr_line = find_line(log, log_from, "lookup_ocr_finished", "ocr_ms");
    const auto dictionary_line =
        find_line(log, log_from, "Lookup dictionary worker finished", "elapsed_ms");
    const auto task_line = find_line(log, log_from, "Lookup task started", "lookup_capture");
    const auto applied_line =
        find_line(log, log_from, "Lookup dictionary result applied", "lookup_dictionary");
    const double card_time =
        static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
    outside.push_back(std::chrono::duration<double, std::milli>(seen - pressed).count());
    if (press_line && capture_line && ocr_line && dictionary_line) {
      const double total = (card_time - line_time(*press_line).value_or(card_time)) * 1000.0;
      inside.push_back(total);
      capture.push_back(field(*capture_line, "capture_ms"));
      ocr.push_back(field(*ocr_line, "ocr_ms"));
      dictionary.push_back(field(*dictionary_line, "elapsed_ms"));
      rest.push_back(total - capture.back() - ocr.back() - dictionary.back());
      std::vector<std::optional<double>> at;
      for (const Step& step : steps) {
        const auto line = find_line(log, log_from, step.text, step.also);
        at.push_back(line ? line_time(*line) : std::nullopt);
      }
      if (std::all_of(at.begin(), at.end(), [](const auto& t) { return t.has_value(); })) {
        for (std::size_t i = 1; i < steps.size(); ++i) {
          steps[i].gaps.push_back((*at[i] - *at[i - 1]) * 1000.0);
        }
        card_gaps.push_back((card_time - *at.back()) * 1000.0);
      }
      if (task_line && applied_line) {
        const double pressed_at = line_time(*press_line).value_or(card_time);
        before_task.push_back((line_time(*task_line).value_or(pressed_at) - pressed_at) * 1000.0);
        after_result.push_back((card_time - line_time(*applied_line).value_or(card_time)) * 1000.0);
      }
    }
    // An Escape sent while the window manager has not yet given the new window the focus goes to
    // the text window, so it is sent again until the lookup window goes.
    bool dismissed = false;
    for (int attempt = 0; attempt < 10 && !dismissed; ++attempt) {
      run_on(x->display(), {"xdotool", "key", "Escape"});
      const auto until = std::chrono::steady_clock::now() + 1s;
      while (!dismissed && std::chrono::steady_clock::now() < until) {
        dismissed =
            glimmary::test_process::count_of(glimmary.output(), "Lookup session dismissed") >
            static_cast<std::size_t>(round);
        if (!dismissed) std::this_thread::sleep_for(5ms);
      }
    }
    if (!dismissed) {
      fmt::print(stderr, "round {}: Escape did not dismiss the lookup window:\n{}\n", round,
                 glimmary.output().substr(std::min(log_from, glimmary.output().size())));
      return false;
    }
    std::this_thread::sleep_for(150ms);
  }
  const double total = median(inside);
  auto share = [&](const std::vector<double>& v) {
    return total > 0 ? 100.0 * median(v) / total : 0;
  };
  fmt::print(
      "whole road, hotkey press to first dictionary card in the {}, {} lookups on a 1920x1080 "
      "display\n",
      native ? "native popup" : "lookup overlay", outside.size());
  fmt::print("  from the xdotool call: median {:.1f} ms, p90 {:.1f} ms\n", median(outside),
             p90(outside));
  fmt::print("  inside the program (hotkey event to card drawn): median {:.1f} ms, p90 {:.1f} ms\n",
             total, p90(inside));
  fmt::print(
      "  stages (median, share of the median): capture {:.1f} ms ({:.0f}%), recognition and "
      "term {:.1f} ms ({:.0f}%), dictionary {:.1f} ms ({:.0f}%), window and the rest {:.1f} ms "
      "({:.0f}%)\n",
      median(capture), share(capture), median(ocr), share(ocr), median(dictionary),
      share(dictionary), median(rest), share(rest));
  fmt::print(
      "  the rest (median): hotkey event to lookup task {:.1f} ms, dictionary result to card drawn "
      "{:.1f} ms\n",
      median(before_task), median(after_result));
  fmt::print("  the road step by step (median ms since the step before):");
  for (std::size_t i = 1; i < steps.size(); ++i) {
    fmt::print(" {} {:.1f},", steps[i].name, median(steps[i].gaps));
  }
  fmt::print(" card drawn {:.1f}\n", median(card_gaps));
  std::vector<double> beyond;
  for (std::size_t i = 0; i < inside.size(); ++i) beyond.push_back(inside[i] - ocr[i]);
  fmt::print("  everything outside recognition: median {:.1f} ms (target under 60 ms)\n",
             median(beyond));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string only = argc > 2 ? argv[2] : "";
  if (!fs::is_directory(staged_ocr_pack() / "models")) {
    fmt::print(stderr, "no staged OCR folder at {} (tools/setup stages it)\n",
               staged_ocr_pack().string());
    return 1;
  }
  if (only != "native" && !road(rounds, false)) return 1;
  if (only != "overlay" && !road(rounds, true)) return 1;
  return 0;
}
