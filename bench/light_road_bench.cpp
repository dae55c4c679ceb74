// What a day of lookups costs the machine: glimmary runs on a private X display (Xvfb with
// openbox) with a fresh data folder, the staged OCR models and the native popup, and reads real
// text nobody here wrote: licences from /usr/share/common-licenses and manual pages, a page at a
// time in a text window, in several fonts, light and dark. Each lookup puts the pointer on a word
// with xdotool, presses the hotkey, waits until the lookup has settled (its dictionary result, or
// its failure) and presses Escape until the window goes. Prints the program's resident memory
// after Ready and after 10, 100 and all lookups, its CPU time and the wall time per lookup, and
// the CPU it uses over an idle minute with the main window closed to the tray (with the threads
// that used any). Beside each lookup the Tesseract command reads the same 480x270 crop round the
// pointer, one after the other, so the ratio of the two holds on a busy machine.
//
//   light_road_bench [lookups] [idle seconds] [program]   (defaults 500, 60 and the build's)
//
// GLIMMARY_ROAD_VARIANTS (tuning.hpp: "now:;before:spin=-1,arenas=0,trim=0") runs one program
// per variant, each on a display of its own (the benchmarks' build of the program, which reads
// its settings), all on the same pages and words: every round looks the word up in each in an
// order that rotates, so the comparison is paired. Each variant's figures are printed apart.

#include "e2e_support.hpp"
#include "road_figures.hpp"
#include "tuning.hpp"

#include <fmt/format.h>
#include <xcb/xcb.h>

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

// The 480x270 crop round the pointer as the program cuts it at scale 1 (centred on the pointer,
// moved inside the screen), written as a PPM file for Tesseract.
bool write_crop(const std::string& display, int x, int y, const fs::path& path) {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screen_number);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
  const xcb_screen_t* screen = it.data;
  const int width = std::min<int>(480, screen->width_in_pixels);
  const int height = std::min<int>(270, screen->height_in_pixels);
  const int left = std::clamp(x - width / 2, 0, screen->width_in_pixels - width);
  const int top = std::clamp(y - height / 2, 0, screen->height_in_pixels - height);
  xcb_get_image_reply_t* image = xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<std::int16_t>(left),
                    static_cast<std::int16_t>(top), static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height), ~0u),
      nullptr);
  bool ok = false;
  if (image && xcb_get_image_data_length(image) >= width * height * 4) {
    const std::uint8_t* bgrx = xcb_get_image_data(image);
    std::string ppm = fmt::format("P6\n{} {}\n255\n", width, height);
    for (int i = 0; i < width * height; ++i) {
      ppm.push_back(static_cast<char>(bgrx[4 * i + 2]));
      ppm.push_back(static_cast<char>(bgrx[4 * i + 1]));
      ppm.push_back(static_cast<char>(bgrx[4 * i]));
    }
    std::ofstream(path, std::ios::binary) << ppm;
    ok = true;
  }
  std::free(image);
  xcb_disconnect(c);
  return ok;
}

// Seconds the Tesseract command takes on a crop, with the thread budget of our sessions; negative
// when it did not run, or did not finish within 20 s (its OpenMP threads can stall for
// minutes on a machine far busier than it has cores).
double tesseract_seconds(const fs::path& crop) {
  const auto start = Clock::now();
  const auto result = test_support::run_command(
      "",
      {"sh", "-c",
       fmt::format("OMP_THREAD_LIMIT=4 exec timeout 20 tesseract '{}' stdout -l eng 2>/dev/null",
                   crop.string())});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result.ok ? seconds : -1;
}

// One program on a display of its own, with its text window and its figures.
struct Road {
  glimmary::bench::Variant variant;
  std::unique_ptr<test_support::PrivateXServer> x;
  TempDir dir;
  std::unique_ptr<Glimmary> glimmary;
  std::unique_ptr<LogTail> log;
  pid_t pid = 0;
  Page page;
  double rss_ready = 0;
  std::vector<double> walls, cpus, per_tesseract;
  std::vector<std::pair<int, double>> rss_at;
  int failed = 0, not_dismissed = 0;
  std::map<std::string, std::pair<std::string, double>> threads_before;
  double cpu_before = 0;
  double cpu_road = 0;
  double rss_peak = 0;
  std::map<std::string, std::pair<std::string, double>> road_threads;
};

// Starts the program of one road and waits until it is Ready with its main window in the tray;
// the reason on failure.
std::optional<std::string> start_road(Road& road, const fs::path& program, bool tunable) {
  road.x = test_support::PrivateXServer::start(true);
  if (!road.x) return "Xvfb with openbox did not start";
  // A tray host, so closing the main window leaves the program running in the tray.
  if (!road.x->start_client({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                             "--width", "200", "--heighttype", "pixel", "--height", "32"})) {
    return "trayer did not start";
  }
  const fs::path dir = road.dir.path();
  write_settings(dir / "settings.json", true);
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  std::vector<std::string> env{"GLIMMARY_OCR_PACK=" + staged_ocr_pack().string(),
                               "LOCALAPPDATA=" + (dir / "data").string()};
  if (tunable) env.push_back("GLIMMARY_BENCH_TUNING=" + road.variant.spec);
  road.glimmary =
      std::make_unique<Glimmary>(dir / "out.txt", Glimmary::Options{dir / "settings.json",
                                                                    dir / "runtime",
                                                                    {},
                                                                    {},
                                                                    road.x->display(),
                                                                    std::move(env),
                                                                    program});
  road.log = std::make_unique<LogTail>(dir / "out.txt");
  LogTail& log = *road.log;
  const bool ready = eventually(
      [&] {
        log.poll();
        return log.has(R"(to="Ready")", 0) && log.has("Global hotkey registered", 0);
      },
      120s);
  if (!ready) return "glimmary did not become ready:\n" + log.text();
  if (log.has("Could not create status-bar tray", 0)) return "the program found no tray";
  road.pid = road.glimmary->pid();
  if (!hide_main_window(road.x->display(), log)) {
    return "closing the main window did not put it away:\n" + log.text();
  }
  road.rss_ready = resident_mb(road.pid).first;
  return std::nullopt;
}

// One lookup of the word at `box` in a road: press, wait until it settles, dismiss the window.
// Returns the wall seconds from the press to settled.
double look_up(Road& road, const Box& box) {
  const std::string& display = road.x->display();
  LogTail& log = *road.log;
  run_on(display,
         {"xdotool", "mousemove", std::to_string(box.centre_x()), std::to_string(box.centre_y())});
  log.poll();
  const std::size_t from = log.size();
  const std::size_t dismissed_before = log.count("Lookup session dismissed");
  const double cpu_at_press = cpu_seconds(road.pid);
  const auto pressed = Clock::now();
  run_on(display, {"xdotool", "key", "shift+alt+s"});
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
  if (!settled) ++road.failed;
  const double wall = std::chrono::duration<double>(seen - pressed).count();
  road.walls.push_back(wall);
  // The window takes the Escape once the window manager has given it the focus; until then it
  // goes to the text window, so it is sent again.
  bool dismissed = !log.has("Lookup surface requested", from);
  for (int attempt = 0; attempt < 10 && !dismissed; ++attempt) {
    run_on(display, {"xdotool", "key", "Escape"});
    dismissed = eventually(
        [&] {
          log.poll();
          return log.count("Lookup session dismissed") > dismissed_before;
        },
        1s);
  }
  if (!dismissed) ++road.not_dismissed;
  road.cpus.push_back(cpu_seconds(road.pid) - cpu_at_press);
  return wall;
}

void print_road(const Road& road, int lookups, std::size_t file_count, int idle_seconds,
                double idle_cpu,
                const std::map<std::string, std::pair<std::string, double>>& idle_before,
                const std::map<std::string, std::pair<std::string, double>>& idle_after,
                double road_seconds) {
  const std::string label = road.variant.name.empty()
                                ? ""
                                : fmt::format(" [{}: {}]", road.variant.name, road.variant.spec);
  fmt::print(
      "light road{}: {} lookups of real text (licences and manual pages, {} files) in the "
      "native popup\n",
      label, lookups, file_count);
  fmt::print("  resident memory: after Ready {:.0f} MB", road.rss_ready);
  for (const auto& [n, mb] : road.rss_at) fmt::print(", after {} lookups {:.0f} MB", n, mb);
  fmt::print(" (peak {:.0f} MB)\n", road.rss_peak);
  if (road.rss_at.size() >= 2) {
    fmt::print("  growth from 10 to {} lookups: {:.0f} MB\n", lookups,
               road.rss_at.back().second - road.rss_at.front().second);
  }
  fmt::print(
      "  CPU per lookup (press to window gone): median {:.3f} s, mean {:.3f} s, p90 {:.3f} s\n",
      median(road.cpus),
      road.cpus.empty() ? 0 : road.cpu_road / static_cast<double>(road.cpus.size()),
      p90(road.cpus));
  fmt::print("  wall per lookup (press to settled): median {:.3f} s, p90 {:.3f} s\n",
             median(road.walls), p90(road.walls));
  if (!road.per_tesseract.empty()) {
    fmt::print(
        "  wall per lookup / Tesseract on the same crop: median {:.2f}, p90 {:.2f} ({} crops)\n",
        median(road.per_tesseract), p90(road.per_tesseract), road.per_tesseract.size());
  }
  fmt::print(
      "  whole road: {:.1f} s wall, {:.1f} CPU-seconds; {} lookups did not settle, {} "
      "windows did not go\n",
      road_seconds, road.cpu_road, road.failed, road.not_dismissed);
  // Where the road's CPU time went, by thread name (threads of one name summed).
  std::map<std::string, std::pair<double, int>> by_name;
  for (const auto& [tid, after] : road.road_threads) {
    const auto before = road.threads_before.find(tid);
    auto& [seconds, count] = by_name[after.first];
    seconds += after.second - (before == road.threads_before.end() ? 0 : before->second.second);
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
  fmt::print(" {} threads at the end\n", road.road_threads.size());
  fmt::print("  idle for {} s with the main window hidden: {:.2f} CPU-seconds\n", idle_seconds,
             idle_cpu);
  for (const auto& [tid, after] : idle_after) {
    const auto before = idle_before.find(tid);
    const double used = after.second - (before == idle_before.end() ? 0 : before->second.second);
    if (used > 0) fmt::print("    thread {} ({}): {:.2f} s\n", tid, after.first, used);
  }
}

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  const int lookups = argc > 1 ? std::atoi(argv[1]) : 500;
  const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  fs::path program = argc > 3 ? fs::path(argv[3]) : fs::path(GLIMMARY_EXECUTABLE);
  if (!fs::is_directory(staged_ocr_pack() / "models")) {
    fmt::print(stderr, "no staged OCR folder at {} (tools/setup stages it)\n",
               staged_ocr_pack().string());
    return 1;
  }
  std::vector<glimmary::bench::Variant> variants;
  const char* variant_text = std::getenv("GLIMMARY_ROAD_VARIANTS");
  const bool tunable = variant_text != nullptr;
  if (tunable) {
    auto parsed = glimmary::bench::parse_variants(variant_text);
    if (!parsed || parsed->empty()) {
      fmt::print(stderr, "GLIMMARY_ROAD_VARIANTS: {}\n", parsed ? "no variant" : parsed.error());
      return 2;
    }
    variants = std::move(*parsed);
    if (argc <= 3) program = GLIMMARY_TUNABLE_EXECUTABLE;
  } else {
    variants.emplace_back();
  }
  std::vector<std::unique_ptr<Road>> roads;
  for (auto& variant : variants) {
    roads.push_back(std::make_unique<Road>());
    roads.back()->variant = std::move(variant);
    if (auto failure = start_road(*roads.back(), program, tunable)) {
      fmt::print(stderr, "{}\n", *failure);
      return 1;
    }
  }
  TempDir dir;
  const std::vector<fs::path> files = texts(dir.path());
  const fs::path crop_file = dir.path() / "crop.ppm";

  std::vector<double> loads{load_average()};
  int page_number = 0;
  std::size_t next_word = 0, words_on_page = 0;
  for (auto& road : roads) {
    road->threads_before = thread_cpu(road->pid);
    road->cpu_before = cpu_seconds(road->pid);
  }
  const auto road_started = Clock::now();
  for (int round = 0; round < lookups; ++round) {
    if (next_word >= words_on_page) {
      for (auto& road : roads) {
        road->page = {};
        road->page = open_page(road->x->display(), dir.path(), files, page_number);
      }
      ++page_number;
      next_word = 0;
      words_on_page = roads.front()->page.words.size();
      for (const auto& road : roads)
        words_on_page = std::min(words_on_page, road->page.words.size());
      if (words_on_page == 0) {
        --round;
        continue;
      }
    }
    const std::size_t word = next_word++;
    // Tesseract on the crop the first road's lookup will cut, taken before any window opens.
    const Box& first_box = roads.front()->page.words[word];
    const bool cropped =
        write_crop(roads.front()->x->display(), static_cast<int>(first_box.centre_x()),
                   static_cast<int>(first_box.centre_y()), crop_file);
    // Each road, and Tesseract, in an order that rotates every round.
    const std::size_t ways = roads.size() + 1;
    std::vector<double> walls(roads.size(), 0);
    double tesseract = -1;
    for (std::size_t k = 0; k < ways; ++k) {
      const std::size_t w = (k + static_cast<std::size_t>(round)) % ways;
      if (w == roads.size()) {
        if (cropped) tesseract = tesseract_seconds(crop_file);
      } else {
        walls[w] = look_up(*roads[w], roads[w]->page.words[word]);
      }
    }
    for (std::size_t r = 0; r < roads.size(); ++r) {
      if (tesseract > 0) roads[r]->per_tesseract.push_back(walls[r] / tesseract);
      const int done = round + 1;
      // The figure after the last lookup is taken once the road ends.
      if ((done == 10 || done == 100) && done < lookups)
        roads[r]->rss_at.emplace_back(done, resident_mb(roads[r]->pid).first);
    }
    if (round % 20 == 19) loads.push_back(load_average());
  }
  const double road_seconds = std::chrono::duration<double>(Clock::now() - road_started).count();
  for (auto& road : roads) {
    road->cpu_road = cpu_seconds(road->pid) - road->cpu_before;
    road->road_threads = thread_cpu(road->pid);
    road->page = {};
    const auto [rss_all, rss_peak] = resident_mb(road->pid);
    road->rss_peak = rss_peak;
    road->rss_at.emplace_back(lookups, rss_all);
  }

  // Idle: the main windows hidden, no lookup, nothing on screen; all programs at once.
  for (auto& road : roads) hide_main_window(road->x->display(), *road->log);
  std::this_thread::sleep_for(5s);
  std::vector<std::map<std::string, std::pair<std::string, double>>> idle_before;
  std::vector<double> idle_cpu;
  for (auto& road : roads) {
    idle_before.push_back(thread_cpu(road->pid));
    idle_cpu.push_back(cpu_seconds(road->pid));
  }
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  for (std::size_t r = 0; r < roads.size(); ++r) {
    idle_cpu[r] = cpu_seconds(roads[r]->pid) - idle_cpu[r];
    print_road(*roads[r], lookups, files.size(), idle_seconds, idle_cpu[r], idle_before[r],
               thread_cpu(roads[r]->pid), road_seconds);
  }
  std::sort(loads.begin(), loads.end());
  fmt::print("load average (1 min) during the road: {:.1f} to {:.1f}, median {:.1f}\n",
             loads.front(), loads.back(), median(loads));
  return 0;
}
