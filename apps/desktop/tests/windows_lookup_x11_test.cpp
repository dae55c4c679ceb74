// The native lookup popup on a real X display (a private Xvfb with openbox, one without a window
// manager and one with a compositor): it opens beside the word without taking the focus from the
// application under it, each way of turning away (a scale change among them) closes it with its
// reason and one closed report, only Escape is kept from the application, a grab another client
// holds sends the lookup to the overlay, a long article of unbreakable words scrolls and closes at
// once, the spinner turns, the shadow lies in a margin that takes no clicks, quitting ends the
// thread, and the setting switched off sends the lookup to the overlay. The lookup flow is a
// small stand-in that answers the host's reports as the flow's session rules do; the popup, the
// reading application's window, the keys and the clicks are real (xdotool).

#include "ui/lookup_windows/windows_lookup_host.hpp"

#include "lookup_fake_flow.hpp"

#include "platform/windows_lookup/content.hpp"
#include "platform/windows_lookup/x11_window_system.hpp"
#include "support/prerequisite.hpp"
#include "support/private_bus.hpp"
#include "support/private_x_server.hpp"
#include "support/qt_x11_suite.hpp"
#include "support/run_on.hpp"
#include "support/screenshots.hpp"

#include <gm-dictionary/pack.hpp>
#include <gm-log/log.hpp>
#include <velm-qt/velm_qt.hpp>

#include <QApplication>
#include <QPixmap>
#include <QScreen>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace glimmary::ui::windows_lookup_host {
namespace {

using namespace std::chrono_literals;
using lookup::flow::LookupOverlayAction;
using lookup::flow::LookupOverlayDismissReason;
using lookup::model::DictionaryApplied;
using lookup::model::DictionaryPackResult;
using lookup::model::LookupTrigger;
using lookup::snapshot::CaptureDisplay;
using lookup::snapshot::LookupSnapshot;
using lookup::snapshot::RecognitionOutcome;
using lookup::snapshot::WordFrame;
using test_support::run_on;
namespace gm = gm_dictionary;
namespace wl = platform::windows_lookup;

using test_flow::FakeFlow;

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

// The key codes that produce `keysym` on this display.
std::vector<xcb_keycode_t> keycodes(xcb_connection_t* c, xcb_keysym_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const int count = setup->max_keycode - setup->min_keycode + 1;
  auto* map = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)),
      nullptr);
  std::vector<xcb_keycode_t> out;
  if (map == nullptr) return out;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
  for (int code = 0; code < count; ++code) {
    for (int i = 0; i < map->keysyms_per_keycode; ++i) {
      if (syms[code * map->keysyms_per_keycode + i] == keysym) {
        out.push_back(static_cast<xcb_keycode_t>(setup->min_keycode + code));
        break;
      }
    }
  }
  std::free(map);
  return out;
}

// The application the user reads in: a window of its own connection, with its process id, that
// counts the key presses it receives.
class ReadingApp {
 public:
  ReadingApp(const std::string& display, int x, int y, int width, int height) {
    c_ = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {screen->white_pixel,
                                    XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    const std::string title = "Reading app";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, intern(c_, "_NET_WM_PID"),
                        XCB_ATOM_CARDINAL, 32, 1, &pid);
    // A position the user gave (USPosition): the window manager keeps it instead of placing it.
    std::uint32_t hints[18] = {1, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    xcb_map_window(c_, window_);
    xcb_flush(c_);
  }
  ~ReadingApp() { xcb_disconnect(c_); }
  std::uint32_t window() const { return window_; }
  std::string id() const { return std::to_string(window_); }
  // Key presses received since the last call.
  int keys() {
    int n = 0;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      if ((e->response_type & 0x7f) == XCB_KEY_PRESS) ++n;
      std::free(e);
    }
    return n;
  }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
};

// What another client sees of the display.
struct Observer {
  explicit Observer(const std::string& display) : c(xcb_connect(display.c_str(), nullptr)) {
    root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  }
  ~Observer() { xcb_disconnect(c); }

  // The shown popup window and its rectangle.
  struct Popup {
    xcb_window_t window = 0;
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<Popup> popup() { return shown(wl::kPopupClass); }
  // The source highlight's window, while it shows.
  std::optional<Popup> highlight() { return shown(platform::source_highlight::kWindowClass); }
  // A shown top-level window whose WM_CLASS holds `window_class`.
  std::optional<Popup> shown(std::string_view window_class) {
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (tree == nullptr) return std::nullopt;
    std::optional<Popup> found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
      auto* cls = xcb_get_property_reply(
          c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64),
          nullptr);
      std::string value;
      if (cls != nullptr) {
        value.assign(static_cast<const char*>(xcb_get_property_value(cls)),
                     static_cast<std::size_t>(xcb_get_property_value_length(cls)));
        std::free(cls);
      }
      if (value.find(window_class) == std::string::npos) continue;
      auto* attributes =
          xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
      const bool viewable =
          attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attributes);
      if (!viewable) continue;
      auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr);
      if (g == nullptr) continue;
      found = Popup{children[i], g->x, g->y, g->width, g->height};
      std::free(g);
    }
    std::free(tree);
    return found;
  }
  xcb_window_t active() {
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, intern(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1),
        nullptr);
    xcb_window_t w = 0;
    if (reply != nullptr && xcb_get_property_value_length(reply) == 4) {
      w = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
    }
    std::free(reply);
    return w;
  }
  xcb_window_t focus() {
    auto* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    const xcb_window_t w = reply ? reply->focus : 0;
    std::free(reply);
    return w;
  }
  // A property's bytes, or nothing when it is not set.
  std::optional<std::string> property(xcb_window_t window, xcb_atom_t atom) {
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
    std::optional<std::string> value;
    if (reply != nullptr && reply->type != XCB_NONE) {
      value.emplace(static_cast<const char*>(xcb_get_property_value(reply)),
                    static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    }
    std::free(reply);
    return value;
  }
  void set_property(xcb_window_t window, xcb_atom_t atom, xcb_atom_t type,
                    const std::optional<std::string>& value) {
    if (value) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom, type, 8,
                          static_cast<std::uint32_t>(value->size()), value->data());
    } else {
      xcb_delete_property(c, window, atom);
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // a round trip
  }

  // The window manager's close button: WM_DELETE_WINDOW sent to the window.
  void send_delete(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = intern(c, "WM_PROTOCOLS");
    event.data.data32[0] = intern(c, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // Checked, so the message has been processed before the test goes on.
    std::free(xcb_request_check(c, xcb_send_event_checked(c, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                                          reinterpret_cast<const char*>(&event))));
  }

  // Asks the CLIPBOARD's owner for its text, as any other application pastes it; `pump` keeps
  // the owner (this process's Qt) answering meanwhile.
  std::optional<std::string> clipboard(
      const std::function<bool(const std::function<bool()>&)>& pump) {
    const xcb_window_t requestor = xcb_generate_id(c);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, requestor, root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, 0, nullptr);
    const xcb_atom_t property = intern(c, "GLIMMARY_TEST_PASTE");
    xcb_convert_selection(c, requestor, intern(c, "CLIPBOARD"), intern(c, "UTF8_STRING"), property,
                          XCB_CURRENT_TIME);
    xcb_flush(c);
    std::optional<bool> converted;
    pump([&] {
      while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
        if ((e->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
          converted = reinterpret_cast<xcb_selection_notify_event_t*>(e)->property != XCB_NONE;
        }
        std::free(e);
      }
      return converted.has_value();
    });
    std::optional<std::string> text;
    if (converted.value_or(false)) {
      auto* reply = xcb_get_property_reply(
          c, xcb_get_property(c, 1, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16),
          nullptr);
      if (reply != nullptr) {
        text.emplace(static_cast<const char*>(xcb_get_property_value(reply)),
                     static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        std::free(reply);
      }
    }
    xcb_destroy_window(c, requestor);
    xcb_flush(c);
    return text;
  }

  xcb_connection_t* c;
  xcb_window_t root;
};

// An XSETTINGS manager's settings holding only Xft/DPI (1024ths of a dot per inch).
std::string xsettings_dpi(std::uint32_t serial, std::int32_t dpi) {
  std::string d;
  const auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  d.push_back(0);  // LSBFirst
  d.append(3, '\0');
  put32(serial);
  put32(1);
  const std::string name = "Xft/DPI";
  d.push_back(0);  // an integer
  d.push_back(0);
  d.push_back(static_cast<char>(name.size()));
  d.push_back(0);
  d += name;
  d.append((4 - name.size() % 4) % 4, '\0');
  put32(serial);
  put32(static_cast<std::uint32_t>(dpi));
  return d;
}

// Threads of this process named like the native lookup thread.
int native_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == wl::runtime::kThreadName) ++n;
  }
  return n;
}

gm::DictionaryLookup entry(const std::string& headword, int senses) {
  gm::DictionaryEntry e;
  e.id = 1;
  e.headword = headword;
  e.matched_form.variant_id = 1;
  gm::DictionaryVariant variant;
  variant.id = 1;
  variant.text = headword;
  variant.pronunciations.push_back({"bæŋk", "ipa", std::nullopt, {}});
  e.article.variants.push_back(variant);
  for (int id = 1; id <= senses; ++id) {
    gm::DictionarySense s;
    s.id = id;
    s.part_of_speech = id % 2 == 1 ? "noun" : "verb";
    s.definitions.push_back(
        {"en",
         fmt::format("sense {} of {}: the land alongside a river or lake", id, headword),
         {}});
    s.examples.push_back(
        {{"en", fmt::format("They walked along the {}.", headword), {}}, std::nullopt});
    e.article.senses.push_back(s);
  }
  gm::DictionaryLookup lookup;
  lookup.query = headword;
  for (const auto& s : e.article.senses) lookup.ranked_senses.push_back({e.id, s.id, 0});
  lookup.entries.push_back(std::move(e));
  return lookup;
}

// What the popup last drew, as the element dump gives it.
std::string dumped(const std::filesystem::path& dir) {
  std::ifstream file(dir / "native-lookup.txt");
  return std::string(std::istreambuf_iterator<char>(file), {});
}

class NativeLookupX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_.start("windows_lookup_x11_test", "1280x800x24");
    server_ = suite_.server;
    qt_ = suite_.qt;
    app_ = suite_.app;
  }
  static void TearDownTestSuite() { suite_.stop(); }

  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "Xvfb with openbox did not start";
    reading_ = std::make_unique<ReadingApp>(server_->display(), 100, 100, 1000, 600);
    observer_ = std::make_unique<Observer>(server_->display());
    activate(reading_->id());
    host_ = app_->create(WindowsLookupHost(services()));
  }
  void TearDown() override {
    if (host_) {
      app_->update(*host_,
                   [](WindowsLookupHost& h, auto& cx) { (void)h.begin_native_shutdown(cx); });
      pump_until([&] { return native_threads() == 0; });
    }
    host_.reset();
    // Only once the native thread, which reads it, has ended.
    unsetenv("GLIMMARY_VELM_ELEMENT_DUMP");
  }

  HostServices services() {
    HostServices s;
    s.reports = flow_.reports();
    s.shows_session = [this](std::uint64_t id, velm::App&) {
      return flow_.phase == FakeFlow::Phase::Visible && flow_.session == id;
    };
    s.displays = lookup_overlay::current_displays;
    s.dark = [this] { return dark_; };
    s.animations = [this] { return animations_; };
    s.window_system = wl::x11_window_system;
    s.highlight = platform::source_highlight::x11_backend;
    return s;
  }

  // The bound is one a loaded machine meets; it only counts when the awaited state never comes.
  static bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QApplication::processEvents(QEventLoop::AllEvents, 20);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Asks the window manager to activate the window until it has: a request that comes before
  // the window manager has taken a new window in is ignored, so it is made again.
  void activate(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool active = false;
    while (!active && std::chrono::steady_clock::now() < deadline) {
      run_on(server_->display(), {"xdotool", "windowactivate", id});
      active = pump_until([&] { return observer_->active() == std::stoul(id); }, 500ms);
    }
    EXPECT_TRUE(active) << "window " << id << " never became active";
  }
  // Waits until the window manager has taken in a new window and given it the focus once, as
  // it does to new windows: on a busy machine that can come after the test has activated
  // another window, and would turn the popup away from it. The caller activates the one it needs.
  void take_in(const ReadingApp& window) {
    ASSERT_TRUE(pump_until([&] {
      return observer_->property(window.window(), intern(observer_->c, "WM_STATE")).has_value();
    })) << "window "
        << window.id() << " was never managed";
    activate(window.id());
  }
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    run_on(server_->display(), std::move(args));
  }

  velm::Entity<LookupRun> make_run(WordFrame word, int senses = 2) {
    LookupSnapshot s;
    s.snapshot_id = ++snapshot_ids_;
    const auto displays = lookup_overlay::current_displays();
    s.display = CaptureDisplay(displays.empty() ? 0 : displays.front().id, 1.0);
    s.cursor = {word.x + word.width / 2, word.y + word.height / 2};
    s.foreground_process_id = static_cast<std::uint32_t>(::getpid());
    s.recognition = RecognitionOutcome::make("bank", "Local CPU OCR (English)");
    s.recognition.set_word_frame(word);
    LookupRun run(LookupTrigger::Hotkey, std::move(s), app_->clock());
    run.dictionary = DictionaryApplied{
        std::nullopt,
        std::nullopt,
        {DictionaryPackResult::found(
            gm::DictionaryPackMeta{"glimmary-en-en", "English (WordNet)", "en", "en", 1, 1, 1},
            entry("bank", senses))}};
    return app_->create(std::move(run));
  }

  // Opens a session and waits for the popup.
  std::optional<Observer::Popup> open(std::uint64_t session, WordFrame word = {400, 300, 60, 20}) {
    return open_run(session, make_run(word));
  }
  std::optional<Observer::Popup> open_run(std::uint64_t session, velm::Entity<LookupRun> run) {
    flow_.request(session);
    app_->update(*host_, [&](WindowsLookupHost& h, auto& cx) { h.open_session(run, session, cx); });
    std::optional<Observer::Popup> shown;
    pump_until([&] {
      shown = observer_->popup();
      return flow_.count(fmt::format("opened {}", session)) == 1 && shown.has_value();
    });
    return shown;
  }
  bool closed(std::uint64_t session) {
    return pump_until(
        [&] { return flow_.count(fmt::format("closed {}", session)) == 1 && !observer_->popup(); });
  }

  // The flow closes the session; true once the popup is gone and reported closed.
  bool close_popup(std::uint64_t session) {
    flow_.phase = FakeFlow::Phase::Closing;
    app_->update(*host_, [&](WindowsLookupHost& h, auto& cx) {
      (void)h.close_matching_session(session, cx);
    });
    return closed(session);
  }

  // The popup writes what it draws into the returned folder until the test ends. Called before
  // the first popup of the test, while no native thread reads the environment.
  static std::filesystem::path dump_elements() {
    const auto dir = screens_dir() / "native-dump";
    std::filesystem::create_directories(dir);
    std::filesystem::remove(dir / "native-lookup.txt");
    setenv("GLIMMARY_VELM_ELEMENT_DUMP", dir.c_str(), 1);
    return dir;
  }

  static std::filesystem::path screens_dir() {
    const char* override_dir = std::getenv("GLIMMARY_LOOKUP_SCREENS");
    const std::filesystem::path dir = override_dir
                                          ? std::filesystem::path(override_dir)
                                          : test_support::screenshot_folder("lookup-screens");
    std::filesystem::create_directories(dir);
    return dir;
  }
  // The popup and round it, once the server has painted it.
  static void screenshot(const Observer::Popup& popup, const std::filesystem::path& file) {
    QApplication::processEvents();
    std::this_thread::sleep_for(200ms);
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(
        0, std::max(0, popup.x - 20), std::max(0, popup.y - 20), popup.width + 40,
        popup.height + 40);
    EXPECT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG"));
  }

  // The first and last row (window pixels) of the scroll indicator at the body's right edge;
  // nothing when none is drawn.
  static std::optional<std::pair<int, int>> scroll_thumb(const Observer::Popup& popup) {
    QApplication::processEvents();
    std::this_thread::sleep_for(100ms);  // the server has painted what was sent
    const QImage shot = QGuiApplication::primaryScreen()
                            ->grabWindow(0, popup.x, popup.y, popup.width, popup.height)
                            .toImage();
    const int x = popup.width - 5;
    const QRgb body = shot.pixel(popup.width - 10, popup.height / 2);
    std::optional<std::pair<int, int>> rows;
    for (int y = 12; y < popup.height - 8; ++y) {  // inside the rounded corners
      if (shot.pixel(x, y) == body) continue;
      if (!rows) rows.emplace(y, y);
      rows->second = y;
    }
    return rows;
  }

  static inline test_support::QtX11Suite suite_;
  static test_support::PrivateXServer* server_;
  static QApplication* qt_;
  static velm::App* app_;
  FakeFlow flow_;
  bool dark_ = false;
  bool animations_ = true;
  std::unique_ptr<ReadingApp> reading_;
  std::unique_ptr<Observer> observer_;
  std::optional<velm::Entity<WindowsLookupHost>> host_;
  std::uint64_t snapshot_ids_ = 0;
};
test_support::PrivateXServer* NativeLookupX11Test::server_ = nullptr;
QApplication* NativeLookupX11Test::qt_ = nullptr;
velm::App* NativeLookupX11Test::app_ = nullptr;

TEST_F(NativeLookupX11Test, OpensBesideTheWordWithoutTakingTheFocus) {
  gm_log::Capture log;
  auto popup = open(1);
  ASSERT_TRUE(popup.has_value()) << fmt::format("{}", fmt::join(flow_.calls, " | "));
  // The frame is centred under the word, 8 below it; the window adds the pointer strip above.
  EXPECT_EQ(popup->x, 430 - 230);
  EXPECT_EQ(popup->y, 320);
  EXPECT_EQ(popup->width, 460);
  EXPECT_GE(popup->height, 320 + 8);
  EXPECT_EQ(observer_->active(), reading_->window());
  EXPECT_EQ(observer_->focus(), reading_->window());
  EXPECT_TRUE(log.find("Native lookup opened", {{"foreground_preserved", "true"}}));
  EXPECT_EQ(native_threads(), 1);

  flow_.phase = FakeFlow::Phase::Closing;
  ASSERT_TRUE(app_->update(
      *host_, [](WindowsLookupHost& h, auto& cx) { return h.close_matching_session(1, cx); }));
  ASSERT_TRUE(closed(1));
  EXPECT_EQ(flow_.count("closed 1"), 1);
}

TEST_F(NativeLookupX11Test, EachWayOfTurningAwayClosesItWithItsReason) {
  ReadingApp other(server_->display(), 700, 500, 300, 200);
  take_in(other);
  struct Case {
    const char* name;
    std::function<void(const Observer::Popup&)> act;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"Escape",
       [&](const auto&) {
         xdotool({"key", "Escape"});
       },
       "Escape key"},
      {"a click outside",
       [&](const auto&) {
         xdotool({"mousemove", "150", "150", "click", "1"});
       },
       "Outside click"},
      {"a wheel turn outside",
       [&](const auto&) {
         xdotool({"mousemove", "150", "150", "click", "5"});
       },
       "Scroll outside"},
      {"another window activated",
       [&](const auto&) {
         xdotool({"windowactivate", other.id()});
       },
       "App switch"},
      {"the source window moved",
       [&](const auto&) {
         xdotool({"windowmove", reading_->id(), "130", "100"});
       },
       "Window deactivation"},
      {"the window manager's close",
       [&](const auto& popup) { observer_->send_delete(popup.window); }, "Window close"},
      // The window manager then names no window in front.
      {"a switch to an empty desktop",
       [&](const auto&) {
         xdotool({"set_desktop", "1"});
       },
       "App switch"},
      {"the window read minimised",
       [&](const auto&) {
         xdotool({"windowminimize", reading_->id()});
       },
       "App switch"},
  };
  std::uint64_t session = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    activate(reading_->id());
    (void)reading_->keys();
    ++session;
    auto popup = open(session);
    ASSERT_TRUE(popup.has_value())
        << fmt::format("{} (active window {})", fmt::join(flow_.calls, " | "), observer_->active());
    // A wheel turn and a click on the popup itself change nothing.
    xdotool(
        {"mousemove", std::to_string(popup->x + 40), std::to_string(popup->y + 60), "click", "5"});
    c.act(*popup);
    ASSERT_TRUE(closed(session)) << fmt::format("{}", fmt::join(flow_.calls, " | "));
    const std::string first = fmt::format("dismissed {} {}", session, c.reason);
    const auto it = std::find_if(flow_.calls.begin(), flow_.calls.end(), [&](const auto& call) {
      return call.starts_with(fmt::format("dismissed {}", session));
    });
    ASSERT_NE(it, flow_.calls.end());
    EXPECT_EQ(*it, first);
    EXPECT_EQ(flow_.count(fmt::format("closed {}", session)), 1);
    if (std::string_view(c.name) == "Escape") {
      EXPECT_EQ(reading_->keys(), 0);
    }
    if (std::string_view(c.name) == "the source window moved") {
      xdotool({"windowmove", reading_->id(), "100", "100"});
    }
    if (std::string_view(c.name) == "a switch to an empty desktop") {
      xdotool({"set_desktop", "0"});
    }
    if (std::string_view(c.name) == "the window read minimised") {
      activate(reading_->id());  // brought back from the task list
    }
  }
}

// The popup follows the window the word was read in, the one under the pointer, even while
// another window has the focus: that window's move dismisses it, and its highlight goes with it.
TEST_F(NativeLookupX11Test, ThePopupFollowsTheWindowReadNotTheFocusedOne) {
  ReadingApp beside(server_->display(), 1150, 100, 120, 600);
  take_in(beside);
  activate(reading_->id());
  auto popup = open(70, {1180, 300, 60, 20});
  ASSERT_TRUE(popup.has_value()) << fmt::format("{}", fmt::join(flow_.calls, " | "));
  EXPECT_EQ(observer_->active(), reading_->window());
  ASSERT_TRUE(observer_->highlight().has_value());
  xdotool({"windowmove", beside.id(), "1150", "140"});
  ASSERT_TRUE(closed(70)) << fmt::format("{}", fmt::join(flow_.calls, " | "));
  ASSERT_GE(flow_.calls.size(), 2u);
  EXPECT_EQ(flow_.calls[1], "dismissed 70 Window deactivation")
      << fmt::format("{}", fmt::join(flow_.calls, " | "));
  EXPECT_FALSE(observer_->highlight().has_value());

  // Escape in the focused window still belongs to the popup.
  auto again = open(71, {1180, 300, 60, 20});
  ASSERT_TRUE(again.has_value());
  (void)reading_->keys();
  xdotool({"key", "Escape"});
  ASSERT_TRUE(closed(71));
  EXPECT_EQ(flow_.count("dismissed 71 Escape key"), 1)
      << fmt::format("{}", fmt::join(flow_.calls, " | "));
  EXPECT_EQ(reading_->keys(), 0);
}

TEST_F(NativeLookupX11Test, EscapeReachesTheApplicationOnceThePopupIsGone) {
  ASSERT_TRUE(open(30).has_value());
  flow_.phase = FakeFlow::Phase::Closing;
  app_->update(*host_,
               [](WindowsLookupHost& h, auto& cx) { (void)h.close_matching_session(30, cx); });
  ASSERT_TRUE(closed(30));
  (void)reading_->keys();
  xdotool({"key", "Escape"});
  EXPECT_TRUE(pump_until([&] { return reading_->keys() == 1; }));
}

TEST_F(NativeLookupX11Test,
       TheSpinnerTurnsWhileLoadingUnlessMotionIsReducedAndShortTextHasNoThumb) {
  const auto grab = [&](const Observer::Popup& p) {
    QApplication::processEvents();
    std::this_thread::sleep_for(150ms);  // the server has painted what was sent
    return QGuiApplication::primaryScreen()->grabWindow(0, p.x, p.y, p.width, p.height).toImage();
  };
  const auto loading = [&] {
    auto run = make_run({400, 200, 60, 20});
    app_->update(run, [&](LookupRun& r, auto& cx) {
      r.snapshot.recognition =
          RecognitionOutcome::pending(lookup::snapshot::RecognitionState::slow());
      cx.notify();
    });
    return run;
  };
  auto popup = open_run(160, loading());
  ASSERT_TRUE(popup.has_value());
  screenshot(*popup, screens_dir() / "native-loading.png");
  const QImage a = grab(*popup);
  const QImage b = grab(*popup);
  EXPECT_FALSE(a == b) << "the spinner turned between the two pictures";
  ASSERT_TRUE(close_popup(160));

  animations_ = false;
  activate(reading_->id());
  popup = open_run(161, loading());
  ASSERT_TRUE(popup.has_value());
  EXPECT_TRUE(grab(*popup) == grab(*popup));
  ASSERT_TRUE(close_popup(161));
  animations_ = true;

  // Content that fits shows no scroll indicator.
  activate(reading_->id());
  popup = open(162);
  ASSERT_TRUE(popup.has_value());
  EXPECT_FALSE(scroll_thumb(*popup).has_value());
  ASSERT_TRUE(close_popup(162));
}

TEST_F(NativeLookupX11Test, KeysTypedWhileEscapeIsHeldReachTheApplication) {
  ASSERT_TRUE(open(31).has_value());
  (void)reading_->keys();
  xdotool({"keydown", "Escape", "type", "--delay", "30", "x y"});
  ASSERT_TRUE(closed(31)) << fmt::format("{}", fmt::join(flow_.calls, " | "));
  EXPECT_EQ(flow_.count("dismissed 31 Escape key"), 1);
  // x, the space and y; Escape itself was the popup's.
  int keys = 0;
  EXPECT_TRUE(pump_until([&] { return (keys += reading_->keys()) == 3; })) << keys;
  xdotool({"keyup", "Escape"});
  // Escape still held when the popup closed: its grab ended with the popup.
  ASSERT_TRUE(open(32).has_value());
  xdotool({"keydown", "Escape"});
  ASSERT_TRUE(closed(32));
  xdotool({"type", "z"});
  EXPECT_TRUE(pump_until([&] { return reading_->keys() == 1; }));
  xdotool({"keyup", "Escape"});
}

TEST_F(NativeLookupX11Test, AChangedDisplayScaleDismissesThePopup) {
  const xcb_atom_t resources = XCB_ATOM_RESOURCE_MANAGER;
  const auto previous = observer_->property(observer_->root, resources);
  // An XSETTINGS manager of the test's own.
  xcb_connection_t* c = observer_->c;
  const xcb_window_t manager = xcb_generate_id(c);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, manager, observer_->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, 0, nullptr);
  const xcb_atom_t settings = intern(c, "_XSETTINGS_SETTINGS");
  observer_->set_property(manager, settings, settings, xsettings_dpi(1, 96 * 1024));
  xcb_set_selection_owner(c, manager, intern(c, "_XSETTINGS_S0"), XCB_CURRENT_TIME);
  struct Case {
    const char* name;
    std::function<void()> unrelated;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"Xft.dpi in the resources",
       [&] {
         observer_->set_property(observer_->root, resources, XCB_ATOM_STRING,
                                 "Xft.dpi:\t96\nXft.antialias:\t1\n");
       },
       [&] {
         observer_->set_property(observer_->root, resources, XCB_ATOM_STRING,
                                 "Xft.dpi:\t120\nXft.antialias:\t1\n");
       }},
      {"Xft/DPI of the settings manager",
       [&] { observer_->set_property(manager, settings, settings, xsettings_dpi(2, 96 * 1024)); },
       [&] { observer_->set_property(manager, settings, settings, xsettings_dpi(3, 120 * 1024)); }},
  };
  observer_->set_property(observer_->root, resources, XCB_ATOM_STRING, "Xft.dpi:\t96\n");
  std::uint64_t session = 33;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++session;
    ASSERT_TRUE(open(session).has_value());
    c.unrelated();  // the same scale written again, or another resource: nothing
    c.change();
    ASSERT_TRUE(closed(session));
    EXPECT_EQ(flow_.calls[flow_.calls.size() - 3], fmt::format("dismissed {} App switch", session))
        << fmt::format("{}", fmt::join(flow_.calls, " | "));
    EXPECT_EQ(flow_.count(fmt::format("dismissed {} App switch", session)), 1);
  }
  xcb_destroy_window(c, manager);
  observer_->set_property(observer_->root, resources, XCB_ATOM_STRING, previous);
}

TEST_F(NativeLookupX11Test, ARefusedEscapeGrabShowsTheLookupInTheOverlayAndTheNextInThePopup) {
  gm_log::Capture log;
  auto overlay = app_->create(
      lookup_overlay::VelmLookupHost(flow_.reports(), lookup_overlay::current_displays));
  const auto overlay_adapter = lookup_host::adapter_of(overlay);
  HostServices s = services();
  s.fallback = [overlay_adapter](velm::Entity<LookupRun> run, std::uint64_t id, velm::App& app) {
    overlay_adapter.open_session(std::move(run), id, app);
  };
  host_ = app_->create(WindowsLookupHost(std::move(s)));
  const auto native_adapter = lookup_host::adapter_of(*host_);
  const lookup_host::NativeSetting native = [](velm::App&) { return true; };
  const auto route = [&](lookup::flow::LookupSurfaceEvent event) {
    lookup_host::LookupHostGlobal::route_surface_request(event, overlay_adapter, native_adapter,
                                                         native, *app_);
  };

  // Another client holds Escape.
  const auto escape = keycodes(observer_->c, 0xff1b);
  ASSERT_FALSE(escape.empty());
  for (const auto code : escape) {
    xcb_grab_key(observer_->c, 1, observer_->root, 0, code, XCB_GRAB_MODE_ASYNC,
                 XCB_GRAB_MODE_ASYNC);
  }
  std::free(xcb_get_input_focus_reply(observer_->c, xcb_get_input_focus(observer_->c), nullptr));
  flow_.request(40);
  route({lookup::flow::LookupSurfaceEvent::Open{40, make_run({400, 300, 60, 20})}});
  ASSERT_TRUE(pump_until([&] { return flow_.count("opened 40") == 1; }))
      << fmt::format("{}", fmt::join(flow_.calls, " | "));
  EXPECT_TRUE(app_->read(overlay).owns_session(40));
  EXPECT_TRUE(app_->read(*host_).is_idle());
  EXPECT_FALSE(observer_->popup().has_value());
  EXPECT_TRUE(
      log.find("Native lookup popup was refused; the overlay shows this lookup", {{"id", "40"}}));
  flow_.phase = FakeFlow::Phase::Closing;
  route({lookup::flow::LookupSurfaceEvent::Close{40}});
  ASSERT_TRUE(pump_until([&] { return flow_.count("closed 40") == 1; }));
  // The overlay's window is gone from the screen before the next lookup reads what lies there.
  ASSERT_TRUE(pump_until([&] { return !observer_->shown("glimmary-lookup"); }));

  // Once the key is free the next lookup opens in the popup.
  for (const auto code : escape) xcb_ungrab_key(observer_->c, code, observer_->root, 0);
  std::free(xcb_get_input_focus_reply(observer_->c, xcb_get_input_focus(observer_->c), nullptr));
  flow_.request(41);
  route({lookup::flow::LookupSurfaceEvent::Open{41, make_run({400, 300, 60, 20})}});
  ASSERT_TRUE(pump_until([&] { return flow_.count("opened 41") == 1 && observer_->popup(); }));
  EXPECT_TRUE(app_->read(*host_).owns_session(41));
  EXPECT_TRUE(app_->read(overlay).is_idle());
  ASSERT_TRUE(close_popup(41));
}

TEST_F(NativeLookupX11Test, QuittingWithAPopupOpenEndsTheThread) {
  ASSERT_TRUE(open(40).has_value());
  EXPECT_EQ(native_threads(), 1);
  auto waiter = app_->update(
      *host_, [](WindowsLookupHost& h, auto& cx) { return h.begin_native_shutdown(cx); });
  ASSERT_TRUE(waiter.has_value());
  ASSERT_TRUE(pump_until([&] { return waiter->result().has_value(); }));
  EXPECT_TRUE(waiter->result()->has_value());
  EXPECT_FALSE(observer_->popup().has_value());
  EXPECT_TRUE(pump_until([] { return native_threads() == 0; }));
  // The flow is not told: it is quitting.
  EXPECT_EQ(flow_.count("closed 40"), 0);
}

TEST_F(NativeLookupX11Test, TheSwitchOffSendsTheNextLookupToTheOverlay) {
  FakeFlow overlay_flow;
  auto overlay = app_->create(
      lookup_overlay::VelmLookupHost(overlay_flow.reports(), lookup_overlay::current_displays));
  const auto overlay_adapter = lookup_host::adapter_of(overlay);
  const auto native_adapter = lookup_host::adapter_of(*host_);
  bool use_native = false;
  const lookup_host::NativeSetting setting = [&](velm::App&) { return use_native; };

  overlay_flow.request(50);
  lookup_host::LookupHostGlobal::route_surface_request(
      {lookup::flow::LookupSurfaceEvent::Open{50, make_run({400, 300, 60, 20})}}, overlay_adapter,
      native_adapter, setting, *app_);
  EXPECT_TRUE(app_->read(overlay).owns_session(50));
  EXPECT_TRUE(app_->read(*host_).is_idle());
  EXPECT_FALSE(app_->read(*host_).started());
  overlay_flow.phase = FakeFlow::Phase::Closing;
  lookup_host::LookupHostGlobal::route_surface_request(
      {lookup::flow::LookupSurfaceEvent::Close{50}}, overlay_adapter, native_adapter, setting,
      *app_);
  ASSERT_TRUE(pump_until([&] { return app_->read(overlay).is_idle(); }));
  ASSERT_TRUE(pump_until([&] { return !observer_->shown("glimmary-lookup"); }));

  // Switched on again, the next lookup opens in the popup.
  use_native = true;
  flow_.request(51);
  lookup_host::LookupHostGlobal::route_surface_request(
      {lookup::flow::LookupSurfaceEvent::Open{51, make_run({400, 300, 60, 20})}}, overlay_adapter,
      native_adapter, setting, *app_);
  EXPECT_TRUE(pump_until([&] { return flow_.count("opened 51") == 1 && observer_->popup(); }));
  EXPECT_TRUE(app_->read(overlay).is_idle());
}

// The popup's content as the native thread lays it out for the run (real pango), and a window
// system to ask where points fall in its text.
struct LaidOut {
  std::unique_ptr<wl::WindowSystem> windows = wl::x11_window_system();
  wl::content::NativeLookupContent content;
  double origin_x = 0, origin_y = 0;  // the content's top-left on the screen
  const wl::elements::Element& element(std::string_view name) const {
    return content.element(name);
  }
  // A point of an element's text on the screen.
  std::pair<int, int> at(const wl::elements::Element& e, double x, double y) const {
    return {static_cast<int>(origin_x + e.frame.x + x), static_cast<int>(origin_y + e.frame.y + y)};
  }
  std::string between(const wl::elements::Element& e, double x1, double x2, double y) const {
    const auto a = windows->hit_text(e, x1, y).index;
    const auto b = windows->hit_text(e, x2, y).index;
    return wl::elements::plain_text(e.runs).substr(std::min(a, b), std::max(a, b) - std::min(a, b));
  }
};

TEST_F(NativeLookupX11Test, ADragSelectsTextAndCtrlCPutsExactlyItOnTheClipboard) {
  auto popup = open(70);
  ASSERT_TRUE(popup.has_value()) << fmt::format("{}", fmt::join(flow_.calls, " | "));
  auto run = make_run({400, 300, 60, 20});
  auto p = native_surface_content(app_->read(run), false, lookup_overlay::current_displays());
  ASSERT_TRUE(p.has_value());
  LaidOut laid;
  laid.content.build_article(p->presentation);
  ASSERT_TRUE(laid.windows->measure(*laid.content.root(), p->frame.width - 2, false).has_value());
  // The body starts below the pointer strip (8 high beside an 8-unit gap), inside its border.
  laid.origin_x = popup->x + 1;
  laid.origin_y = popup->y + 8 + 1;
  const auto& body = laid.element("section-glimmary-en-en-body");
  // Across the definition on the article's second line.
  const double line = 38;
  const std::string expected = laid.between(body, 60, 230, line);
  ASSERT_GE(expected.size(), 10u);
  EXPECT_NE(std::string("sense 1 of bank: the land alongside a river or lake").find(expected),
            std::string::npos)
      << expected;
  const auto [x1, y1] = laid.at(body, 60, line);
  const auto [x2, y2] = laid.at(body, 230, line);
  xdotool({"mousemove", std::to_string(x1), std::to_string(y1), "mousedown", "1", "mousemove",
           std::to_string((x1 + x2) / 2), std::to_string(y2), "mousemove", std::to_string(x2),
           std::to_string(y2), "mouseup", "1"});
  const auto shots = screens_dir();
  screenshot(*popup, shots / "native-selection-light.png");
  xdotool({"key", "ctrl+c"});
  std::optional<std::string> pasted;
  EXPECT_TRUE(pump_until([&] {
    pasted = observer_->clipboard([&](const auto& done) { return pump_until(done, 2s); });
    return pasted == expected;
  })) << pasted.value_or("(nothing)")
      << " != " << expected;
  // Still open, still not focused: the copy went to the popup, not to the application.
  EXPECT_TRUE(observer_->popup().has_value()) << fmt::format("{}", fmt::join(flow_.calls, " | "));
  EXPECT_EQ(observer_->focus(), reading_->window());

  // A double-click on the headword selects that word.
  const auto& headword = laid.element("section-glimmary-en-en-body");
  const auto [hx, hy] = laid.at(headword, 20, 12);
  xdotool({"mousemove", std::to_string(hx), std::to_string(hy), "click", "--repeat", "2", "--delay",
           "80", "1"});
  screenshot(*popup, shots / "native-word-selected.png");
  xdotool({"key", "ctrl+c"});
  EXPECT_TRUE(pump_until([&] {
    pasted = observer_->clipboard([&](const auto& done) { return pump_until(done, 2s); });
    return pasted == "bank";
  })) << pasted.value_or("(nothing)");

  ASSERT_TRUE(close_popup(70));
  // With the popup gone Ctrl+C is the application's again.
  (void)reading_->keys();
  xdotool({"key", "ctrl+c"});
  EXPECT_TRUE(pump_until([&] { return reading_->keys() == 2; }));
}

TEST_F(NativeLookupX11Test, AStreamedAiUpdateWaitsWhileTheReaderScrollsALongArticle) {
  const auto dump = dump_elements();
  lookup::model::AiAnswer answer;
  answer.translation = "Ufer";
  for (int i = 1; i <= 30; ++i) {
    answer.explanation += fmt::format("Sentence {} of a long explanation of the word. ", i);
  }
  auto run = make_run({400, 200, 60, 20}, 3);
  app_->update(run, [&](LookupRun& r, auto& cx) {
    r.ai = lookup::model::AiStreaming{answer};
    cx.notify();
  });
  auto popup = open_run(80, run);
  ASSERT_TRUE(popup.has_value());
  const std::string wheel_x = std::to_string(popup->x + 200);
  const std::string wheel_y = std::to_string(popup->y + 200);
  xdotool({"mousemove", wheel_x, wheel_y, "click", "5", "click", "5"});
  ASSERT_TRUE(pump_until([&] { return dumped(dump).find("Sentence 1 ") != std::string::npos; }));
  std::this_thread::sleep_for(200ms);  // both notches drawn

  // More of the answer streams in together with a changed dictionary title.
  app_->update(run, [&](LookupRun& r, auto& cx) {
    auto& streaming = std::get<lookup::model::AiStreaming>(r.ai);
    streaming.answer.explanation += "The newest sentence.";
    std::get<DictionaryApplied>(r.dictionary).results.front().pack.title = "English (updated)";
    cx.notify();
  });
  ASSERT_TRUE(
      pump_until([&] { return dumped(dump).find("English (updated)") != std::string::npos; }));
  EXPECT_EQ(dumped(dump).find("The newest sentence."), std::string::npos);
  screenshot(*popup, screens_dir() / "native-held-back-scrolled.png");

  // Back at the top the reader has stopped: the held text is written.
  xdotool({"mousemove", wheel_x, wheel_y, "click", "4", "click", "4", "click", "4"});
  EXPECT_TRUE(pump_until(
      [&] { return dumped(dump).find("The newest sentence. \u258C") != std::string::npos; }));
  screenshot(*popup, screens_dir() / "native-ai-streaming.png");
  ASSERT_TRUE(close_popup(80));
}

TEST_F(NativeLookupX11Test, AChangedActionSwapsItsButtonAndTheNewOneIsClicked) {
  using lookup::model::AiDenial;
  using lookup::model::AiFinished;
  auto run = make_run({400, 200, 60, 20}, 1);
  const auto deny = [&](AiDenial denial) {
    app_->update(run, [&](LookupRun& r, auto& cx) {
      r.ai = AiFinished{std::nullopt, std::move(denial)};
      cx.notify();
    });
  };
  const auto dump = dump_elements();
  deny(AiDenial::with_message("The AI service did not answer."));
  auto popup = open_run(90, run);
  ASSERT_TRUE(popup.has_value()) << fmt::format("{}", fmt::join(flow_.calls, " | "));
  screenshot(*popup, screens_dir() / "native-action-retry.png");
  deny(AiDenial::sign_in_required());
  // Where the new button is: the content laid out as the native thread lays it out.
  auto p = native_surface_content(app_->read(run), false, lookup_overlay::current_displays());
  ASSERT_TRUE(p.has_value());
  LaidOut laid;
  laid.content.build_article(p->presentation);
  ASSERT_TRUE(laid.windows->measure(*laid.content.root(), p->frame.width - 2, false).has_value());
  const auto& button = laid.element("action");
  ASSERT_EQ(wl::elements::plain_text(button.runs), "Sign in");
  popup = observer_->popup();
  ASSERT_TRUE(popup.has_value());
  laid.origin_x = popup->x + 1;
  laid.origin_y = popup->y + 8 + 1;  // below the pointer strip
  ASSERT_TRUE(pump_until([&] { return dumped(dump).find("\"Sign in\"") != std::string::npos; }));
  screenshot(*popup, screens_dir() / "native-action-swapped.png");
  const auto [x, y] = laid.at(button, button.frame.width / 2, button.frame.height / 2);
  xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  EXPECT_TRUE(pump_until([&] { return flow_.count("action 90 SignIn") == 1; }))
      << fmt::format("{}", fmt::join(flow_.calls, " | "));
  EXPECT_EQ(flow_.count("action 90 Retry"), 0);

  // The sign-in it started waits: the button gives it up, in the same place.
  const auto attempt = [&](std::optional<lookup::model::SignInAttempt> a) {
    app_->update(run, [&](LookupRun& r, auto& cx) {
      r.sign_in = std::move(a);
      cx.notify();
    });
  };
  attempt(lookup::model::SignInAttempt{});
  ASSERT_TRUE(pump_until([&] {
    const std::string text = dumped(dump);
    return text.find("\"Cancel\"") != std::string::npos &&
           text.find("Opening sign-in...") != std::string::npos;
  }));
  screenshot(*popup, screens_dir() / "native-sign-in-waiting.png");
  // The two lines of the wait push the button down: it is found where it is drawn now.
  p = native_surface_content(app_->read(run), false, lookup_overlay::current_displays());
  ASSERT_TRUE(p.has_value());
  LaidOut waiting;
  waiting.content.build_article(p->presentation);
  ASSERT_TRUE(
      waiting.windows->measure(*waiting.content.root(), p->frame.width - 2, false).has_value());
  waiting.origin_x = laid.origin_x;
  waiting.origin_y = laid.origin_y;
  const auto& cancel = waiting.element("action");
  ASSERT_EQ(wl::elements::plain_text(cancel.runs), "Cancel");
  const auto [cancel_x, cancel_y] =
      waiting.at(cancel, cancel.frame.width / 2, cancel.frame.height / 2);
  xdotool({"mousemove", std::to_string(cancel_x), std::to_string(cancel_y), "click", "1"});
  EXPECT_TRUE(pump_until([&] { return flow_.count("action 90 CancelSignIn") == 1; }))
      << fmt::format("{}", fmt::join(flow_.calls, " | "));
  // It failed: the reason is in the AI Context text and the button tries again.
  attempt(lookup::model::SignInAttempt{false, "Sign-in timed out"});
  ASSERT_TRUE(pump_until([&] {
    const std::string text = dumped(dump);
    return text.find("\"Try Again\"") != std::string::npos &&
           text.find("Sign-in timed out") != std::string::npos;
  }));
  screenshot(*popup, screens_dir() / "native-sign-in-failed.png");
  ASSERT_TRUE(close_popup(90));
}

TEST_F(NativeLookupX11Test, TheOpenAnimationRunsOnceAndReducedMotionShowsTheEndStateAtOnce) {
  gm_log::Capture log;
  const auto ended = [&](std::uint64_t id) {
    std::vector<int> frames;
    for (const auto& e : log.events()) {
      if (e.message == "Native lookup open animation ended" && e.text("id") == std::to_string(id)) {
        frames.push_back(std::stoi(*e.text("frames")));
      }
    }
    return frames;
  };
  // The body (below the pointer strip, where the source highlight shows through the shape).
  const auto grab = [&](const Observer::Popup& p) {
    QApplication::processEvents();
    std::this_thread::sleep_for(100ms);  // the server has painted what was sent
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, p.x, p.y + 8, p.width, p.height - 8)
        .toImage();
  };
  const auto dump = dump_elements();

  auto run = make_run({400, 200, 60, 20});
  auto popup = open_run(100, run);
  ASSERT_TRUE(popup.has_value());
  ASSERT_TRUE(pump_until([&] { return ended(100).size() == 1; }));
  EXPECT_GE(ended(100).front(), 2) << "frames drawn between the first and the last";
  const QImage end = grab(*popup);
  // An update later does not start it again.
  app_->update(run, [&](LookupRun& r, auto& cx) {
    std::get<DictionaryApplied>(r.dictionary).results.front().pack.title = "English (updated)";
    cx.notify();
  });
  ASSERT_TRUE(
      pump_until([&] { return dumped(dump).find("English (updated)") != std::string::npos; }));
  QApplication::processEvents();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ended(100).size(), 1u);
  ASSERT_TRUE(close_popup(100));

  // Reduced motion: the first picture on the screen is already the last.
  animations_ = false;
  activate(reading_->id());
  popup = open(101, {400, 200, 60, 20});
  ASSERT_TRUE(popup.has_value());
  const QImage first = grab(*popup);
  const QImage later = grab(*popup);
  EXPECT_TRUE(first == later);
  EXPECT_TRUE(first == end) << "the end state of the animation is the still popup";
  EXPECT_TRUE(log.find("Native lookup opened", {{"id", "101"}, {"animations", "false"}}));
  EXPECT_TRUE(ended(101).empty());
  ASSERT_TRUE(close_popup(101));
  animations_ = true;
}

TEST_F(NativeLookupX11Test, ALongArticleOfUnbreakableWordsScrollsAndClosesAtOnce) {
  // Fifteen dictionaries, each with one sense of 64,000 characters without a space.
  auto run = make_run({400, 200, 60, 20}, 1);
  app_->update(run, [&](LookupRun& r, auto& cx) {
    auto& results = std::get<DictionaryApplied>(r.dictionary).results;
    results.clear();
    for (int i = 0; i < 15; ++i) {
      auto lookup = entry("bank", 1);
      std::string word;
      word.reserve(64000);
      for (int c = 0; c < 64000; ++c) word.push_back(static_cast<char>('a' + (c * 7 + i) % 26));
      lookup.entries.front().article.senses.front().definitions.front().text = std::move(word);
      results.push_back(DictionaryPackResult::found(
          gm::DictionaryPackMeta{fmt::format("pack-{}", i), fmt::format("Pack {}", i), "en", "en",
                                 1, 1, 1},
          std::move(lookup)));
    }
    cx.notify();
  });
  auto popup = open_run(150, run);
  ASSERT_TRUE(popup.has_value());
  screenshot(*popup, screens_dir() / "native-long-unbreakable.png");
  // A thin thumb at the top shows where the reader is; it moves down as they scroll.
  const auto top = scroll_thumb(*popup);
  ASSERT_TRUE(top.has_value());
  EXPECT_LT(top->first, 16);
  EXPECT_LT(top->second - top->first, 24);
  xdotool({"mousemove", std::to_string(popup->x + 200), std::to_string(popup->y + 200), "click",
           "--repeat", "30", "--delay", "15", "5"});
  screenshot(*popup, screens_dir() / "native-long-unbreakable-scrolled.png");
  const auto scrolled = scroll_thumb(*popup);
  ASSERT_TRUE(scrolled.has_value());
  EXPECT_GT(scrolled->first, top->first);
  const auto escape = std::chrono::steady_clock::now();
  xdotool({"key", "Escape"});
  ASSERT_TRUE(closed(150));
  const auto took = std::chrono::steady_clock::now() - escape;
  EXPECT_LT(took, 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_EQ(flow_.count("dismissed 150 Escape key"), 1);

  // Busy scrolling again, a quit ends the thread within a second.
  popup = open_run(151, run);
  ASSERT_TRUE(popup.has_value());
  xdotool({"mousemove", std::to_string(popup->x + 200), std::to_string(popup->y + 200), "click",
           "--repeat", "30", "--delay", "5", "5"});
  const auto quit = std::chrono::steady_clock::now();
  auto waiter = app_->update(
      *host_, [](WindowsLookupHost& h, auto& cx) { return h.begin_native_shutdown(cx); });
  ASSERT_TRUE(waiter.has_value());
  ASSERT_TRUE(pump_until([&] { return waiter->result().has_value(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - quit, 1s);
  EXPECT_TRUE(pump_until([] { return native_threads() == 0; }));
}

// The open animation grows the bubble out of its pointer's tip: drawn at half its size (a frame
// the animation never reaches, so the difference shows), the tip stays where it points and the
// body hangs from it, instead of shrinking towards the body's centre.
TEST_F(NativeLookupX11Test, TheOpenAnimationGrowsFromThePointersTip) {
  auto windows = wl::x11_window_system();
  ASSERT_TRUE(windows->connect().has_value());
  wl::NativeLookupPresentation p;
  p.word_frame = wl::LogicalRect{400, 300, 60, 20};
  p.frame = {200, 328, 460, 300};
  p.fit_to_content = false;
  const auto layout = wl::geometry::layout_popup(p, p.frame);
  ASSERT_TRUE(layout.has_value()) << layout.error();
  ASSERT_TRUE(windows->create_popup(layout->window).has_value());
  ASSERT_TRUE(windows->place(*layout).has_value());
  ASSERT_TRUE(windows->show().has_value());
  wl::content::NativeLookupContent content;
  lookup::presentation::LookupPresentation shown;
  shown.notice = lookup::presentation::Notice{"Looking up…", std::nullopt, false};
  content.build_article(shown);
  ASSERT_TRUE(windows->measure(*content.root(), 458, false).has_value());
  const auto half = windows->draw(*layout, *content.root(), false, 0, wl::DrawEffects{0.5, 1, 1});
  ASSERT_TRUE(half.has_value());
  QApplication::processEvents();
  std::this_thread::sleep_for(200ms);  // the server has painted what was sent
  const auto& w = layout->window;
  const QImage shot =
      QGuiApplication::primaryScreen()->grabWindow(0, w.x, w.y, w.width, w.height).toImage();
  shot.save(QString::fromStdString((screens_dir() / "native-open-from-tip.png").string()), "PNG");
  // The rows where the half-size bubble's grey border lines cross the tip's column (the rest of
  // the window is the body's white).
  std::vector<int> rows;
  const int tip = static_cast<int>(layout->pointer.tip_x);
  for (int y = 0; y < w.height; ++y) {
    if (shot.pixelColor(tip, y).lightness() < 245) rows.push_back(y);
  }
  ASSERT_FALSE(rows.empty());
  // Hanging from the tip: the body's top edge a few pixels below it, its bottom near the middle.
  EXPECT_LE(rows.front(), 8);
  EXPECT_LT(rows.back(), w.height / 2 + 8);
  ASSERT_TRUE(windows->destroy_popup().has_value());
  windows->disconnect();
}

// A screen reader's view: a real AT-SPI client (pyatspi) on a session bus of the test's own, with
// the accessibility bus the desktop's launcher starts, reads the popup's headword and presses its
// "Sign in" button.
TEST_F(NativeLookupX11Test, AnAccessibilityClientReadsTheHeadwordAndPressesSignIn) {
  test_support::PrivateBus bus;
  GLIMMARY_REQUIRE(!bus.address().empty()) << "dbus-daemon did not start";
  GLIMMARY_REQUIRE(std::filesystem::exists("/usr/libexec/at-spi-bus-launcher"))
      << "at-spi2-core is not installed";
  const std::string env = "DBUS_SESSION_BUS_ADDRESS=" + bus.address();
  const pid_t launcher = fork();
  if (launcher == 0) {
    setenv("DISPLAY", server_->display().c_str(), 1);
    execl("/usr/libexec/at-spi-bus-launcher", "at-spi-bus-launcher", "--launch-immediately",
          nullptr);
    _exit(127);
  }
  const xcb_atom_t announced = intern(observer_->c, "AT_SPI_BUS");
  ASSERT_TRUE(pump_until([&] {
    return observer_->property(observer_->root, announced).has_value();
  })) << "the accessibility bus was not announced on the display";

  using lookup::model::AiDenial;
  using lookup::model::AiFinished;
  auto run = make_run({400, 200, 60, 20}, 1);
  app_->update(run, [&](LookupRun& r, auto& cx) {
    r.ai = AiFinished{std::nullopt, AiDenial::sign_in_required()};
    cx.notify();
  });
  ASSERT_TRUE(open_run(170, run).has_value());

  const auto script = screens_dir() / "read-popup.py";
  std::ofstream(script) << R"(import sys, time
import pyatspi
desktop = pyatspi.Registry.getDesktop(0)
def walk(node, path, texts, buttons):
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        role = child.getRoleName()
        if role == "push button":
            buttons[child.name] = child
        elif role == "static":
            texts.append(("/".join(path), child.queryText().getText(0, -1)))
        walk(child, path + [child.name], texts, buttons)
for attempt in range(200):
    texts, buttons = [], {}
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == "Glimmary":
            walk(app, [], texts, buttons)
    if "Sign in" in buttons:
        break
    time.sleep(0.05)
for path, text in texts:
    print("TEXT", path, "|", text)
if "Sign in" in buttons:
    buttons["Sign in"].queryAction().doAction(0)
    print("PRESSED")
)";
  const std::string out = test_support::run_on(
      server_->display(), {"env", env, "timeout", "30", "/usr/bin/python3", script.string()});
  // The headword, the sense and the example each a text of their own, in the dictionary's panel.
  const std::string section = "TEXT Glimmary lookup/Lookup results/English (WordNet) | ";
  EXPECT_NE(out.find(section + "bank  /b\u00e6\u014bk/\n"), std::string::npos) << out;
  EXPECT_NE(out.find(section + "noun  sense 1 of bank: the land alongside a river or lake\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(section + "They walked along the bank.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("PRESSED"), std::string::npos) << out;
  EXPECT_TRUE(pump_until([&] { return flow_.count("action 170 SignIn") == 1; }))
      << fmt::format("{}", fmt::join(flow_.calls, " | "));
  ASSERT_TRUE(close_popup(170));
  // The thread, and its bridge, end before the bus goes.
  app_->update(*host_, [](WindowsLookupHost& h, auto& cx) { (void)h.begin_native_shutdown(cx); });
  EXPECT_TRUE(pump_until([&] { return native_threads() == 0; }));
  kill(launcher, SIGTERM);
  waitpid(launcher, nullptr, 0);
  observer_->set_property(observer_->root, announced, XCB_ATOM_STRING, std::nullopt);
}

// The states a user meets, light and dark, for a person to look at beside the overlay's.
TEST_F(NativeLookupX11Test, WritesScreenshotsOfTheSampleStates) {
  using lookup::model::AiStreaming;
  struct Sample {
    const char* name;
    std::function<void(LookupRun&)> set;
    bool dark;
  };
  lookup::model::AiAnswer partial;
  partial.translation = "Ufer";
  const std::vector<Sample> samples = {
      {"native-skeleton-light", [](LookupRun& r) { r.ai = AiStreaming{}; }, false},
      {"native-skeleton-dark", [](LookupRun& r) { r.ai = AiStreaming{}; }, true},
      {"native-translation-streaming", [&](LookupRun& r) { r.ai = AiStreaming{partial}; }, false},
      {"native-two-dictionaries-dark",
       [](LookupRun& r) {
         auto& results = std::get<DictionaryApplied>(r.dictionary).results;
         results.push_back(DictionaryPackResult::found(
             gm::DictionaryPackMeta{"glimmary-en-learner", "English Learner's", "en", "en", 1, 1,
                                    1},
             entry("bank", 2)));
       },
       true},
  };
  std::uint64_t session = 110;
  for (const auto& sample : samples) {
    SCOPED_TRACE(sample.name);
    dark_ = sample.dark;
    activate(reading_->id());
    auto run = make_run({400, 200, 60, 20}, 5);
    app_->update(run, [&](LookupRun& r, auto& cx) {
      sample.set(r);
      cx.notify();
    });
    auto popup = open_run(++session, run);
    ASSERT_TRUE(popup.has_value());
    screenshot(*popup, screens_dir() / (std::string(sample.name) + ".png"));
    ASSERT_TRUE(close_popup(session));
  }
  dark_ = false;
}

TEST_F(NativeLookupX11Test, WritesScreenshotsOfTheStates) {
  const std::filesystem::path dir = screens_dir();
  struct Sample {
    const char* name;
    WordFrame word;
    bool dark;
  };
  const std::vector<Sample> samples = {
      {"native-below-light", {400, 200, 60, 20}, false},
      {"native-below-dark", {400, 200, 60, 20}, true},
      {"native-above-light", {500, 700, 60, 20}, false},
      {"native-above-dark", {500, 700, 60, 20}, true},
      {"native-right-edge", {1210, 300, 60, 20}, false},
      {"native-left-top-edge", {2, 4, 40, 18}, true},
  };
  std::uint64_t session = 60;
  for (const auto& sample : samples) {
    SCOPED_TRACE(sample.name);
    dark_ = sample.dark;
    activate(reading_->id());
    auto popup = open(++session, sample.word);
    ASSERT_TRUE(popup.has_value());
    QApplication::processEvents();
    std::this_thread::sleep_for(200ms);  // the server has painted the popup
    const int x = std::max(0, std::min(popup->x, static_cast<int>(sample.word.x)) - 20);
    const int y = std::max(0, std::min(popup->y, static_cast<int>(sample.word.y)) - 20);
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, x, y, popup->width + 80,
                                                                      popup->height + 80);
    const auto file = dir / (std::string(sample.name) + ".png");
    ASSERT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG"));
    flow_.phase = FakeFlow::Phase::Closing;
    app_->update(*host_, [&](WindowsLookupHost& h, auto& cx) {
      (void)h.close_matching_session(session, cx);
    });
    ASSERT_TRUE(closed(session));
  }
  dark_ = false;
}

// Without a window manager there is no _NET_ACTIVE_WINDOW: the focus names the foreground, and
// with the focus at PointerRoot (nothing focused) the window under the pointer does. The native
// thread alone, on a display of its own.
class NativeLookupWithoutWindowManager : public ::testing::Test {
 protected:
  virtual bool with_window_manager() const { return false; }
  void SetUp() override {
    server_ = test_support::PrivateXServer::start(with_window_manager(), "1280x800x24");
    ASSERT_NE(server_, nullptr) << "Xvfb did not start";
    previous_ = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    setenv("DISPLAY", server_->display().c_str(), 1);
    reading_.emplace(server_->display(), 100, 100, 1000, 600);
    observer_.emplace(server_->display());
    auto [tx, rx] = velm::unbounded<wl::NativeLookupEvent>();
    rx_.emplace(std::move(rx));
    auto started =
        wl::runtime::NativeLookupRuntime::start(inbox_, std::move(tx), wl::x11_window_system);
    ASSERT_TRUE(started.has_value());
    runtime_.emplace(std::move(*started));
  }
  void TearDown() override {
    if (runtime_) {
      EXPECT_TRUE(runtime_->shutdown().has_value());
      EXPECT_EQ(next(), "Stopped -");
    }
    setenv("DISPLAY", previous_.c_str(), 1);
  }
  std::string next() {
    auto e = rx_->recv_blocking();
    if (!e) return "end";
    if (std::holds_alternative<wl::NativeLookupEvent::Opened>(e->value)) return "Opened";
    if (std::holds_alternative<wl::NativeLookupEvent::Closed>(e->value)) return "Closed";
    if (auto* d = std::get_if<wl::NativeLookupEvent::Dismissed>(&e->value)) {
      return fmt::format("Dismissed {}", lookup::flow::dismiss_reason_text(d->reason));
    }
    if (auto* s = std::get_if<wl::NativeLookupEvent::Stopped>(&e->value)) {
      return fmt::format("Stopped {}", s->error.value_or("-"));
    }
    return "other";
  }
  void open(std::uint64_t id) {
    wl::NativeLookupPresentation p;
    p.word_frame = wl::LogicalRect{400, 300, 60, 20};
    p.frame = {200, 328, 460, 400};
    p.fit_to_content = true;
    p.source_process_id = static_cast<std::uint32_t>(::getpid());
    ASSERT_TRUE(inbox_->post({wl::NativeLookupCommand::Open{id, wl::box_presentation(p)}}));
  }
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    run_on(server_->display(), std::move(args));
  }

  std::unique_ptr<test_support::PrivateXServer> server_;
  std::string previous_;
  std::optional<ReadingApp> reading_;
  std::optional<Observer> observer_;
  std::shared_ptr<wl::NativeLookupInbox> inbox_ = *wl::NativeLookupInbox::create();
  std::optional<wl::EventReceiver> rx_;
  std::optional<wl::runtime::NativeLookupRuntime> runtime_;
};

// Under a compositor (openbox and xcompmgr on a display of their own) the popup is an ARGB window
// whose margin holds the body's shadow and takes no clicks.
class NativeLookupUnderCompositor : public NativeLookupWithoutWindowManager {
 protected:
  bool with_window_manager() const override { return true; }
};

TEST_F(NativeLookupUnderCompositor, DrawsTheShadowInTheMarginWhichTakesNoClicks) {
  GLIMMARY_REQUIRE(server_->start_client({"xcompmgr"})) << "xcompmgr did not start";
  const xcb_atom_t manager = intern(observer_->c, "_NET_WM_CM_S0");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool composited = false;
  while (!composited && std::chrono::steady_clock::now() < deadline) {
    auto* owner = xcb_get_selection_owner_reply(
        observer_->c, xcb_get_selection_owner(observer_->c, manager), nullptr);
    composited = owner != nullptr && owner->owner != XCB_NONE;
    std::free(owner);
    if (!composited) std::this_thread::sleep_for(20ms);
  }
  GLIMMARY_REQUIRE(composited) << "xcompmgr did not take the compositing selection";
  // Asked again until it holds: a request before openbox has taken the window in is ignored.
  const auto active_by = std::chrono::steady_clock::now() + 30s;
  while (observer_->active() != reading_->window() &&
         std::chrono::steady_clock::now() < active_by) {
    xdotool({"windowactivate", reading_->id()});
    const auto retry = std::chrono::steady_clock::now() + 500ms;
    while (observer_->active() != reading_->window() && std::chrono::steady_clock::now() < retry) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_EQ(observer_->active(), reading_->window());
  open(1);
  EXPECT_EQ(next(), "Opened");
  auto popup = observer_->popup();
  ASSERT_TRUE(popup.has_value());
  // The frame of the body and its pointer (200, 320, 460 wide), 16 more on every side.
  EXPECT_EQ(popup->x, 200 - 16);
  EXPECT_EQ(popup->y, 320 - 16);
  EXPECT_EQ(popup->width, 460 + 32);
  auto* g =
      xcb_get_geometry_reply(observer_->c, xcb_get_geometry(observer_->c, popup->window), nullptr);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->depth, 32);
  std::free(g);

  // What the screen shows round the popup, once the compositor has painted it.
  std::this_thread::sleep_for(300ms);
  const int x0 = popup->x - 20, y0 = popup->y - 20;
  const int w = popup->width + 40, h = popup->height + 40;
  auto* image = xcb_get_image_reply(
      observer_->c,
      xcb_get_image(observer_->c, XCB_IMAGE_FORMAT_Z_PIXMAP, observer_->root,
                    static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y0),
                    static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), ~0U),
      nullptr);
  ASSERT_NE(image, nullptr);
  QImage shot(xcb_get_image_data(image), w, h, w * 4, QImage::Format_RGB32);
  const std::filesystem::path file =
      std::filesystem::path(GLIMMARY_EXECUTABLE).parent_path().parent_path().parent_path() /
      "lookup-screens" / "native-compositor-shadow.png";
  std::filesystem::create_directories(file.parent_path());
  EXPECT_TRUE(shot.copy().save(QString::fromStdString(file.string()), "PNG"));
  // Below the body's bottom edge the white page is shaded; beyond the margin it is not.
  const int bottom = popup->y + popup->height - 16 - y0;
  const int middle = popup->x + popup->width / 2 - x0;
  const QColor shaded = shot.pixelColor(middle, bottom + 5);
  const QColor clear = shot.pixelColor(middle, bottom + 16 + 10);
  EXPECT_EQ(clear, QColor(Qt::white));
  EXPECT_LT(shaded.lightness(), 250);
  EXPECT_GT(shaded.lightness(), 120);
  std::free(image);

  // A click in the shadow is a click on the page under it.
  xdotool({"mousemove", std::to_string(popup->x + popup->width / 2),
           std::to_string(popup->y + popup->height - 8), "click", "1"});
  EXPECT_EQ(next(), "Dismissed Outside click");
  ASSERT_TRUE(inbox_->post({wl::NativeLookupCommand::Close{1}}));
  EXPECT_EQ(next(), "Closed");
}

TEST_F(NativeLookupWithoutWindowManager, NothingFocusedStillShowsThePopup) {
  // The focus is PointerRoot, as a bare X server starts; the pointer is on the word.
  ASSERT_EQ(observer_->focus(), xcb_window_t{1});
  xdotool({"mousemove", "430", "310"});
  open(1);
  EXPECT_EQ(next(), "Opened");
  ASSERT_TRUE(observer_->popup().has_value());
  (void)reading_->keys();
  xdotool({"key", "Escape"});
  EXPECT_EQ(next(), "Dismissed Escape key");
  ASSERT_TRUE(inbox_->post({wl::NativeLookupCommand::Close{1}}));
  EXPECT_EQ(next(), "Closed");
  EXPECT_EQ(reading_->keys(), 0);
}

TEST_F(NativeLookupWithoutWindowManager, AFocusChangeAwayFromTheSourceDismisses) {
  ReadingApp other(server_->display(), 700, 100, 300, 200);
  run_on(server_->display(), {"xdotool", "windowfocus", "--sync", reading_->id()});
  open(2);
  EXPECT_EQ(next(), "Opened");
  // Focus that comes and goes inside the source's own connection and grabs change nothing; the
  // focus given to another window does.
  xdotool({"windowfocus", "--sync", reading_->id()});
  xdotool({"windowfocus", "--sync", other.id()});
  EXPECT_EQ(next(), "Dismissed App switch");
  ASSERT_TRUE(inbox_->post({wl::NativeLookupCommand::Close{2}}));
  EXPECT_EQ(next(), "Closed");
}

TEST_F(NativeLookupWithoutWindowManager, OpensAndClosesOnEscape) {
  ReadingApp& reading = *reading_;
  Observer& observer = *observer_;
  auto& inbox = inbox_;
  run_on(server_->display(), {"xdotool", "windowfocus", "--sync", reading.id()});
  open(1);
  EXPECT_EQ(next(), "Opened");
  auto popup = observer.popup();
  ASSERT_TRUE(popup.has_value());
  EXPECT_EQ(popup->y, 320);
  EXPECT_EQ(observer.focus(), reading.window());
  run_on(server_->display(), {"xdotool", "key", "Escape"});
  EXPECT_EQ(next(), "Dismissed Escape key");
  EXPECT_EQ(reading.keys(), 0);
  ASSERT_TRUE(inbox->post({wl::NativeLookupCommand::Close{1}}));
  EXPECT_EQ(next(), "Closed");
  EXPECT_FALSE(observer.popup().has_value());
  run_on(server_->display(), {"xdotool", "key", "Escape"});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int keys = 0;
  while (keys == 0 && std::chrono::steady_clock::now() < deadline) {
    keys += reading.keys();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(keys, 1);
}

// With two keys for Escape, another client holding the second refuses the popup, and the grabs
// already taken on the first are given back with the refusal. The keyboard map changes on a
// display of the test's own, after a first popup, as a layout switched between two lookups does.
TEST_F(NativeLookupWithoutWindowManager, ARefusalOnTheSecondEscapeKeyReleasesTheFirst) {
  open(44);
  ASSERT_EQ(next(), "Opened");
  ASSERT_TRUE(inbox_->post({wl::NativeLookupCommand::Close{44}}));
  ASSERT_EQ(next(), "Closed");
  xcb_connection_t* c = observer_->c;
  const auto sync = [&] {
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  };
  const xcb_setup_t* setup = xcb_get_setup(c);
  const auto escape = keycodes(c, 0xff1b);
  ASSERT_EQ(escape.size(), 1u);
  // A key that produces nothing becomes a second Escape (higher, so it is grabbed second).
  xcb_keycode_t spare = 0;
  {
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* mapping = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)),
        nullptr);
    ASSERT_NE(mapping, nullptr);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
    const int per = mapping->keysyms_per_keycode;
    for (int i = count - 1; i >= 0 && spare == 0; --i) {
      if (std::all_of(syms + i * per, syms + (i + 1) * per, [](auto s) { return s == 0; })) {
        spare = static_cast<xcb_keycode_t>(setup->min_keycode + i);
      }
    }
    std::free(mapping);
  }
  ASSERT_GT(spare, escape.front());
  const auto map = [&](xcb_keysym_t sym) {
    const xcb_keysym_t syms[2] = {sym, sym};
    xcb_change_keyboard_mapping(c, 1, spare, 2, syms);
    sync();
  };
  map(0xff1b);
  ASSERT_EQ(keycodes(c, 0xff1b).size(), 2u);
  xcb_grab_key(c, 1, observer_->root, 0, spare, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  sync();

  open(45);
  EXPECT_EQ(next(), "other");  // refused: the lookup goes to the overlay
  EXPECT_FALSE(observer_->popup().has_value());
  // The first Escape key is free for another client again.
  const auto first =
      xcb_request_check(c, xcb_grab_key_checked(c, 1, observer_->root, 0, escape.front(),
                                                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  EXPECT_EQ(first, nullptr) << "X error " << (first ? int(first->error_code) : 0);
  std::free(first);
}

}  // namespace
}  // namespace glimmary::ui::windows_lookup_host
