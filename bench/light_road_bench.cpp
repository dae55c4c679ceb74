// What a day of lookups costs the machine: glimmary runs on a private X display (Xvfb with
// openbox) with a fresh data folder, the staged OCR models and the native popup, and reads real
// text nobody here wrote: licences from /usr/share/common-licenses and manual pages, a page at a
// time in a text window, in several fonts, light and dark. Each lookup puts the pointer on a word
// with xdotool, presses the hotkey, waits until the lookup has settled (its dictionary result, or
// its failure) and presses Escape until the window goes. Prints the program's resident memory
// after Ready and after 10, 100 and all lookups, its CPU time and the wall time per lookup, and
// the CPU it uses over an idle minute with the main window closed to the tray (with the threads
// that used any).
//
//   light_road_bench [lookups] [idle seconds] [program]   (defaults 500, 60 and the build's)

#include "e2e_support.hpp"
#include "road_figures.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace glimmary::e2e;
using glimmary::test_process::Glimmary;
using glimmary::test_process::TempDir;
using Clock = std::chrono::steady_clock;

// The program's console output, read as it grows.
class LogTail {
 public:
  explicit LogTail(fs::path path) : path_(std::move(path)) {}
  // Everything written since the last call is appended to text(); returns the new part.
  std::string poll() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(read_));
    std::string fresh((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    read_ += fresh.size();
    text_ += fresh;
    return fresh;
  }
  const std::string& text() const { return text_; }
  std::size_t size() const { return text_.size(); }
  std::size_t count(const std::string& needle, std::size_t from = 0) const {
    std::size_t n = 0;
    for (std::size_t at = text_.find(needle, from); at != std::string::npos;
         at = text_.find(needle, at + 1))
      ++n;
    return n;
  }
  bool has(const std::string& needle, std::size_t from) const {
    return text_.find(needle, from) != std::string::npos;
  }

 private:
  fs::path path_;
  std::size_t read_ = 0;
  std::string text_;
};

// Resident memory of a process in MB (VmRSS), and its peak (VmHWM).
std::pair<double, double> resident_mb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  double rss = 0, hwm = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) rss = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    if (line.starts_with("VmHWM:")) hwm = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return {rss, hwm};
}

// User plus system CPU seconds of a /proc stat file (the process's or one thread's).
double cpu_seconds_of(const fs::path& stat) {
  const std::string text = read_file(stat);
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::strtod(field.c_str(), nullptr);
    if (i == 15) {
      stime = std::strtod(field.c_str(), nullptr);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
double cpu_seconds(pid_t pid) {
  return cpu_seconds_of(fmt::format("/proc/{}/stat", pid));
}

// CPU seconds of each thread, by thread id, with its name.
std::map<std::string, std::pair<std::string, double>> thread_cpu(pid_t pid) {
  std::map<std::string, std::pair<std::string, double>> threads;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
    std::string name = read_file(entry.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    threads[entry.path().filename().string()] = {name, cpu_seconds_of(entry.path() / "stat")};
  }
  return threads;
}

using glimmary::bench::median;
using glimmary::bench::p90;

// The real texts, each as a file of plain lines: licences as they are, manual pages as man
// formats them.
std::vector<fs::path> texts(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const char* name : {"GPL-3", "Apache-2.0", "LGPL-2.1", "MPL-2.0", "Artistic", "GFDL-1.3"}) {
    const fs::path path = fs::path("/usr/share/common-licenses") / name;
    if (fs::exists(path)) files.push_back(path);
  }
  for (const char* page : {"tar", "grep", "find", "rsync", "ssh", "xdotool", "openbox", "cp"}) {
    const fs::path out = dir / (std::string("man-") + page + ".txt");
    test_support::run_command(
        "", {"sh", "-c",
             fmt::format("MANWIDTH=100 man -E ascii -P cat {} 2>/dev/null | col -bx > {}", page,
                         out.string())});
    if (fs::file_size(out) > 2000) files.push_back(out);
  }
  return files;
}

// A word worth looking up: four letters or more, once the punctuation round it is gone.
bool worth_looking_up(std::string word) {
  while (!word.empty() && !std::isalpha(static_cast<unsigned char>(word.back()))) word.pop_back();
  while (!word.empty() && !std::isalpha(static_cast<unsigned char>(word.front()))) word.erase(0, 1);
  return word.size() >= 4 && std::all_of(word.begin(), word.end(), [](char c) {
           return std::isalpha(static_cast<unsigned char>(c)) || c == '-';
         });
}

struct Page {
  std::unique_ptr<TextWindow> window;
  std::vector<Box> words;
};

// The next page of text in a window of its own: files, fonts and colours in turn.
Page open_page(const std::string& display, const fs::path& dir, const std::vector<fs::path>& files,
               int number) {
  static const std::vector<std::pair<std::string, int>> fonts = {{"DejaVu Sans", 15},
                                                                 {"Noto Serif", 16},
                                                                 {"Noto Sans", 14},
                                                                 {"DejaVu Sans Mono", 14},
                                                                 {"DejaVu Serif", 13}};
  const auto& file = files[static_cast<std::size_t>(number) % files.size()];
  const auto& [family, size] = fonts[static_cast<std::size_t>(number) % fonts.size()];
  const int first = 20 * (number / static_cast<int>(files.size()));
  Page page;
  page.window = std::make_unique<TextWindow>(
      display, dir, "page",
      std::vector<std::string>{"--file", file.string(), "--first", std::to_string(first), "--lines",
                               "20", "--family", family, "--size", std::to_string(size), "--dark",
                               number % 4 == 3 ? "1" : "0"});
  std::vector<Box> all;
  for (const auto& [word, box] : page.window->words()) {
    if (worth_looking_up(word)) all.push_back(box);
  }
  // Spread over the page rather than in the order of the word list.
  std::sort(all.begin(), all.end(),
            [](const Box& a, const Box& b) { return std::pair(a.y, a.x) < std::pair(b.y, b.x); });
  for (std::size_t i = 0; i < all.size(); i += std::max<std::size_t>(1, all.size() / 8)) {
    page.words.push_back(all[i]);
  }
  return page;
}

// Puts the main window away the way a user does: closes it (Alt+F4), and with the tray there
// the program stays.
bool hide_main_window(const std::string& display, LogTail& log) {
  const std::string ids =
      run_on(display, {"xdotool", "search", "--onlyvisible", "--name", "^Glimmary$"});
  if (ids.empty()) return true;
  run_on(display, {"xdotool", "windowactivate", "--sync", ids.substr(0, ids.find('\n'))});
  run_on(display, {"xdotool", "key", "--clearmodifiers", "alt+F4"});
  return eventually([&] {
    log.poll();
    return run_on(display, {"xdotool", "search", "--onlyvisible", "--name", "^Glimmary$"}).empty();
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int lookups = argc > 1 ? std::atoi(argv[1]) : 500;
  const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const fs::path program = argc > 3 ? fs::path(argv[3]) : fs::path(GLIMMARY_EXECUTABLE);
  if (!fs::is_directory(staged_ocr_pack() / "models")) {
    fmt::print(stderr, "no staged OCR folder at {} (tools/setup stages it)\n",
               staged_ocr_pack().string());
    return 1;
  }
  auto x = test_support::PrivateXServer::start(true);
  if (!x) {
    fmt::print(stderr, "Xvfb with openbox did not start\n");
    return 1;
  }
  // A tray host, so closing the main window leaves the program running in the tray.
  if (!x->start_client({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                        "--width", "200", "--heighttype", "pixel", "--height", "32"})) {
    fmt::print(stderr, "trayer did not start\n");
    return 1;
  }
  TempDir dir;
  const std::vector<fs::path> files = texts(dir.path());
  write_settings(dir.path() / "settings.json", true);
  fs::create_directories(dir.path() / "runtime");
  fs::permissions(dir.path() / "runtime", fs::perms::owner_all);
  Glimmary glimmary(dir.path() / "out.txt", {dir.path() / "settings.json",
                                             dir.path() / "runtime",
                                             {},
                                             {},
                                             x->display(),
                                             {"GLIMMARY_OCR_PACK=" + staged_ocr_pack().string(),
                                              "LOCALAPPDATA=" + (dir.path() / "data").string()},
                                             program});
  LogTail log(dir.path() / "out.txt");
  const bool ready = eventually(
      [&] {
        log.poll();
        return log.has(R"(to="Ready")", 0) && log.has("Global hotkey registered", 0);
      },
      120s);
  if (!ready) {
    fmt::print(stderr, "glimmary did not become ready:\n{}\n", log.text());
    return 1;
  }
  if (log.has("Could not create status-bar tray", 0)) {
    fmt::print(stderr, "the program found no tray\n");
    return 1;
  }
  const pid_t pid = glimmary.pid();
  if (!hide_main_window(x->display(), log)) {
    fmt::print(stderr, "closing the main window did not put it away:\n{}\n", log.text());
    return 1;
  }
  const double rss_ready = resident_mb(pid).first;

  std::vector<double> walls, cpus;
  std::vector<std::pair<int, double>> rss_at;
  int failed = 0, not_dismissed = 0, page_number = 0;
  Page page;
  std::size_t next_word = 0;
  const auto road_threads_before = thread_cpu(pid);
  const double cpu_before = cpu_seconds(pid);
  const auto road_started = Clock::now();
  for (int round = 0; round < lookups; ++round) {
    if (!page.window || next_word >= page.words.size()) {
      page = {};
      page = open_page(x->display(), dir.path(), files, page_number++);
      next_word = 0;
      if (page.words.empty()) {
        --round;
        continue;
      }
    }
    const Box box = page.words[next_word++];
    run_on(x->display(), {"xdotool", "mousemove", std::to_string(box.centre_x()),
                          std::to_string(box.centre_y())});
    log.poll();
    const std::size_t from = log.size();
    const std::size_t dismissed_before = log.count("Lookup session dismissed");
    const double cpu_at_press = cpu_seconds(pid);
    const auto pressed = Clock::now();
    run_on(x->display(), {"xdotool", "key", "shift+alt+s"});
    // Settled: the dictionary stage has shown its result, or the lookup ended without one.
    const bool settled = eventually(
        [&] {
          log.poll();
          return log.has("Lookup dictionary result applied", from) ||
                 log.has("Lookup dictionary skipped", from) ||
                 log.has("Lookup recognition failed", from) ||
                 log.has("Lookup session failed to open", from) ||
                 (log.has("Lookup task finished", from) &&
                  !log.has("Lookup surface requested", from) &&
                  log.has("Lookup recognition finished", from));
        },
        30s);
    const auto seen = Clock::now();
    if (!settled) ++failed;
    walls.push_back(std::chrono::duration<double>(seen - pressed).count());
    // The window takes the Escape once the window manager has given it the focus; until then it
    // goes to the text window, so it is sent again.
    bool dismissed = !log.has("Lookup surface requested", from);
    for (int attempt = 0; attempt < 10 && !dismissed; ++attempt) {
      run_on(x->display(), {"xdotool", "key", "Escape"});
      dismissed = eventually(
          [&] {
            log.poll();
            return log.count("Lookup session dismissed") > dismissed_before;
          },
          1s);
    }
    if (!dismissed) ++not_dismissed;
    cpus.push_back(cpu_seconds(pid) - cpu_at_press);
    const int done = round + 1;
    if (done == 10 || done == 100) rss_at.emplace_back(done, resident_mb(pid).first);
  }
  const double road_seconds = std::chrono::duration<double>(Clock::now() - road_started).count();
  const double cpu_road = cpu_seconds(pid) - cpu_before;
  const auto road_threads = thread_cpu(pid);
  page = {};
  const auto [rss_all, rss_peak] = resident_mb(pid);
  rss_at.emplace_back(lookups, rss_all);

  // Idle: the main window hidden, no lookup, nothing on screen.
  hide_main_window(x->display(), log);
  std::this_thread::sleep_for(5s);
  const auto threads_before = thread_cpu(pid);
  const double idle_before = cpu_seconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double idle_cpu = cpu_seconds(pid) - idle_before;
  const auto threads_after = thread_cpu(pid);

  fmt::print(
      "light road: {} lookups of real text (licences and manual pages, {} files) in the "
      "native popup\n",
      lookups, files.size());
  fmt::print("  resident memory: after Ready {:.0f} MB", rss_ready);
  for (const auto& [n, mb] : rss_at) fmt::print(", after {} lookups {:.0f} MB", n, mb);
  fmt::print(" (peak {:.0f} MB)\n", rss_peak);
  if (rss_at.size() == 3) {
    fmt::print("  growth from 10 to {} lookups: {:.0f} MB\n", lookups,
               rss_at.back().second - rss_at.front().second);
  }
  fmt::print(
      "  CPU per lookup (press to window gone): median {:.3f} s, mean {:.3f} s, p90 {:.3f} s\n",
      median(cpus), cpus.empty() ? 0 : cpu_road / static_cast<double>(cpus.size()), p90(cpus));
  fmt::print("  wall per lookup (press to settled): median {:.3f} s, p90 {:.3f} s\n", median(walls),
             p90(walls));
  fmt::print(
      "  whole road: {:.1f} s wall, {:.1f} CPU-seconds; {} lookups did not settle, {} "
      "windows did not go\n",
      road_seconds, cpu_road, failed, not_dismissed);
  // Where the road's CPU time went, by thread name (threads of one name summed).
  std::map<std::string, std::pair<double, int>> by_name;
  for (const auto& [tid, after] : road_threads) {
    const auto before = road_threads_before.find(tid);
    auto& [seconds, count] = by_name[after.first];
    seconds += after.second - (before == road_threads_before.end() ? 0 : before->second.second);
    ++count;
  }
  std::vector<std::pair<double, std::string>> ranked;
  for (const auto& [name, used] : by_name) {
    ranked.emplace_back(used.first, fmt::format("{} ({} threads)", name, used.second));
  }
  std::sort(ranked.rbegin(), ranked.rend());
  fmt::print("  CPU of the road by thread:");
  for (std::size_t i = 0; i < std::min<std::size_t>(6, ranked.size()); ++i) {
    fmt::print(" {} {:.1f} s,", ranked[i].second, ranked[i].first);
  }
  fmt::print(" {} threads at the end\n", road_threads.size());
  fmt::print("  idle for {} s with the main window hidden: {:.2f} CPU-seconds\n", idle_seconds,
             idle_cpu);
  for (const auto& [tid, after] : threads_after) {
    const auto before = threads_before.find(tid);
    const double used = after.second - (before == threads_before.end() ? 0 : before->second.second);
    if (used > 0) fmt::print("    thread {} ({}): {:.2f} s\n", tid, after.first, used);
  }
  return 0;
}
