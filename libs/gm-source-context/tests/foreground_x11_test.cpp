// The foreground context on a real X server: a private Xvfb (with openbox where a window
// manager must name the active window), so no other test's windows take the focus.

#include "gm-source-context/source_context.hpp"

#include "gm-source-context/foreground_tracker.hpp"

#include "support/private_x_server.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using gm_source_context::SourceContext;
namespace fs = std::filesystem;

std::string own_program() {
  return fs::read_symlink("/proc/self/exe").filename().string();
}

std::string host_name() {
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  return host;
}

// A copy of sleep(1) under another name, running until dropped.
class Program {
 public:
  Program(const fs::path& folder, const std::string& name) : path_(folder / name) {
    fs::copy_file("/bin/sleep", path_, fs::copy_options::overwrite_existing);
    pid_ = fork();
    if (pid_ == 0) {
      execl(path_.c_str(), path_.c_str(), "600", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Until exec has happened the child still runs this test's executable; a loaded machine may
    // take its time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      if (fs::read_symlink(fs::path("/proc") / std::to_string(pid_) / "exe", ec).filename() ==
          name) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Program() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  pid_t pid_ = -1;
};

struct WindowSpec {
  std::optional<std::string> net_wm_name;  // UTF-8
  std::optional<std::string> wm_name;      // Latin-1
  std::optional<std::uint32_t> pid;
  std::optional<std::string> client_machine;
};

class Foreground : public testing::Test {
 protected:
  void start(bool with_window_manager) {
    managed_ = with_window_manager;
    server_ = test_support::PrivateXServer::start(with_window_manager);
    ASSERT_NE(server_, nullptr) << "the private X server did not start";
    ASSERT_EQ(setenv("DISPLAY", server_->display().c_str(), 1), 0);
    c_ = xcb_connect(server_->display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c_), 0);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    folder_ = fs::temp_directory_path() / ("gm-source-context-" + std::to_string(getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    if (c_ != nullptr) xcb_disconnect(c_);
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
  }

  void text_property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                     const std::string& value) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, name, type, 8,
                        static_cast<std::uint32_t>(value.size()), value.data());
  }

  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  // wm_class: "instance\0class\0".
  xcb_window_t show_window(const WindowSpec& spec, std::int16_t x = 100, std::int16_t y = 100,
                           const std::optional<std::string>& wm_class = std::nullopt) {
    const xcb_window_t window = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, root_, x, y, 300, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    if (wm_class) text_property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, *wm_class);
    // A position the user gave (USPosition): the window manager keeps it instead of placing it.
    std::uint32_t hints[18] = {1, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    if (spec.net_wm_name) {
      text_property(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), *spec.net_wm_name);
    }
    if (spec.wm_name) text_property(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, *spec.wm_name);
    if (spec.client_machine) {
      text_property(window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, *spec.client_machine);
    }
    if (spec.pid) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL,
                          32, 1, &*spec.pid);
    }
    xcb_map_window(c_, window);
    sync();
    // Once the window manager has taken it in (and given it the focus new windows get), so a
    // later activation is not undone by that.
    if (managed_) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!has_property(window, atom("WM_STATE")) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return window;
  }

  bool has_property(xcb_window_t window, xcb_atom_t name) {
    auto* reply = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
    const bool has = reply != nullptr && reply->type != XCB_NONE;
    std::free(reply);
    return has;
  }

  std::optional<xcb_window_t> active_window() {
    auto* reply = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1),
        nullptr);
    std::optional<xcb_window_t> window;
    if (reply != nullptr && xcb_get_property_value_length(reply) == 4) {
      window = *static_cast<xcb_window_t*>(xcb_get_property_value(reply));
    }
    std::free(reply);
    return window;
  }

  // Asks the window manager to activate the window, as a pager does, and waits for it.
  bool activate(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      xcb_send_event(c_, 0, root_,
                     XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                     reinterpret_cast<const char*>(&event));
      sync();
      if (active_window() == window) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::unique_ptr<test_support::PrivateXServer> server_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  bool managed_ = false;
  fs::path folder_;
};

TEST_F(Foreground, NamesTheActiveWindowsTitleAndProgram) {
  start(true);
  const std::uint32_t self = static_cast<std::uint32_t>(getpid());
  Program tool(folder_, "My   Tool");
  Program replaced(folder_, "scratchpad");
  fs::remove(replaced.path());  // the kernel now reports the path as "… (deleted)"
  const auto tool_pid = static_cast<std::uint32_t>(tool.pid());
  const auto replaced_pid = static_cast<std::uint32_t>(replaced.pid());

  struct Case {
    std::string label;
    WindowSpec window;
    std::optional<SourceContext> context;
  };
  const std::vector<Case> cases = {
      {"own window",
       {"  Quarterly\u00a0 notes \u2014 draft ", "ignored", self, host_name()},
       SourceContext{own_program(), own_program(), "Quarterly notes \u2014 draft"}},
      {"another program, Latin-1 WM_NAME",
       {std::nullopt, "Caf\xe9  menu", tool_pid, std::nullopt},
       SourceContext{"My Tool", "My Tool", "Caf\u00e9 menu"}},
      {"blank title",
       {" ", std::nullopt, tool_pid, std::nullopt},
       SourceContext{"My Tool", "My Tool", std::nullopt}},
      {"executable replaced on disk",
       {"Draft", std::nullopt, replaced_pid, std::nullopt},
       SourceContext{"scratchpad", "scratchpad", "Draft"}},
      // A window that names no process of this machine keeps its title, under its class.
      {"no process id",
       {"Draft", std::nullopt, std::nullopt, std::nullopt},
       SourceContext{"Draft", std::nullopt, "Draft"}},
      {"client on another host",
       {"Draft", std::nullopt, self, "elsewhere.invalid"},
       SourceContext{"Draft", std::nullopt, "Draft"}},
      {"nothing to name it by",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const xcb_window_t window = show_window(c.window);
    ASSERT_TRUE(activate(window));
    EXPECT_EQ(SourceContext::foreground(), c.context);
  }
  // Such a window goes by its class name (else its instance name) from WM_CLASS.
  using namespace std::string_literals;
  for (const auto& [wm_class, name] : std::vector<std::pair<std::string, std::string>>{
           {"editor\0Editor\0"s, "Editor"}, {"remote\0"s, "remote"}}) {
    SCOPED_TRACE(name);
    const xcb_window_t window =
        show_window({"Draft", std::nullopt, std::nullopt, std::nullopt}, 100, 100, wm_class);
    ASSERT_TRUE(activate(window));
    EXPECT_EQ(SourceContext::foreground(), (SourceContext{name, std::nullopt, "Draft"}));
  }
}

TEST_F(Foreground, WithoutAWindowManagerTheInputFocusIsRead) {
  start(false);
  EXPECT_EQ(SourceContext::foreground(), std::nullopt);  // the focus follows the pointer root

  const xcb_window_t window =
      show_window({"Focus only", std::nullopt, static_cast<std::uint32_t>(getpid()), std::nullopt});
  xcb_set_input_focus(c_, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
  sync();
  EXPECT_EQ(SourceContext::foreground(),
            (SourceContext{own_program(), own_program(), "Focus only"}));

  // A focused child window counts as its top-level window.
  const xcb_window_t child = xcb_generate_id(c_);
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, child, window, 0, 0, 10, 10, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_map_window(c_, child);
  xcb_set_input_focus(c_, XCB_INPUT_FOCUS_PARENT, child, XCB_CURRENT_TIME);
  sync();
  EXPECT_EQ(SourceContext::foreground(),
            (SourceContext{own_program(), own_program(), "Focus only"}));
}

// Far more than a loaded machine needs for the tracker's thread to hear of a change.
constexpr auto kBound = std::chrono::seconds(30);

std::string describe(const std::optional<SourceContext>& context) {
  return context ? context->label() : std::string("no context");
}

// Waits until `read` answers `want`; true when it did within the bound. What it answered last
// is left in `got`.
template <typename Read>
bool settles_on(Read read, const std::optional<SourceContext>& want,
                std::optional<SourceContext>& got) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while ((got = read()) != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return got == want;
}

// A lookup started from one of this program's windows, where no window lies under the pointer,
// names the application the user was reading before it: the tracker follows the window
// manager's active window.
TEST_F(Foreground, TheTrackerNamesTheLastWindowOfAnotherProgram) {
  start(true);
  const std::uint32_t self = static_cast<std::uint32_t>(getpid());
  const SourceContext own{own_program(), own_program(), "Lookup"};
  const xcb_window_t ours = show_window({"Lookup", std::nullopt, self, std::nullopt});
  ASSERT_TRUE(activate(ours));
  auto tracker = gm_source_context::ForegroundTracker::start();
  ASSERT_NE(tracker, nullptr);
  // With no other window seen yet the own window is described, as the plain reading does.
  EXPECT_EQ(tracker->source(), own);

  Program reader(folder_, "reader");
  const auto reader_pid = static_cast<std::uint32_t>(reader.pid());
  const xcb_window_t page = show_window({"Chapter one", std::nullopt, reader_pid, std::nullopt});
  ASSERT_TRUE(activate(page));
  const SourceContext chapter{"reader", "reader", "Chapter one"};
  EXPECT_EQ(tracker->source(), chapter);
  // The tracker hears of each change on its own thread: each is waited for before the next.
  std::optional<SourceContext> got;
  const auto last_other = [&] { return tracker->last_other(); };
  const auto source = [&] { return tracker->source(); };
  ASSERT_TRUE(settles_on(last_other, chapter, got)) << describe(got);

  ASSERT_TRUE(activate(ours));
  EXPECT_EQ(SourceContext::foreground(), own);
  EXPECT_EQ(tracker->source(), chapter);

  // Read afresh while the window exists; as last seen once it is gone.
  text_property(page, atom("_NET_WM_NAME"), atom("UTF8_STRING"), "Chapter two");
  sync();
  EXPECT_EQ(tracker->source(), (SourceContext{"reader", "reader", "Chapter two"}));
  xcb_destroy_window(c_, page);
  sync();
  EXPECT_EQ(tracker->source(), chapter);

  // A window without a known process is another program's too; it keeps its title.
  const xcb_window_t stray = show_window({"Stray", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(activate(stray));
  const SourceContext stray_context{"Stray", std::nullopt, "Stray"};
  ASSERT_TRUE(settles_on(last_other, stray_context, got)) << describe(got);
  ASSERT_TRUE(activate(ours));
  EXPECT_TRUE(settles_on(source, stray_context, got)) << describe(got);
}

// The window a lookup reads is the one under the pointer, whatever has the focus, this
// program's own included; where no window is, the focus rule answers.
TEST_F(Foreground, TheWindowUnderThePointerIsTheSourceWhileAnotherHasTheFocus) {
  start(true);
  Program reader(folder_, "reader");
  Program editor(folder_, "editor");
  const auto reader_pid = static_cast<std::uint32_t>(reader.pid());
  const auto editor_pid = static_cast<std::uint32_t>(editor.pid());
  const std::uint32_t self = static_cast<std::uint32_t>(getpid());
  show_window({"Chapter one", std::nullopt, reader_pid, std::nullopt}, 40, 40);
  const xcb_window_t notes =
      show_window({"Notes", std::nullopt, editor_pid, std::nullopt}, 500, 40);
  const xcb_window_t ours =
      show_window({"Recent words", std::nullopt, self, std::nullopt}, 40, 400);
  // A window that bypasses the window manager (a highlight drawn over the word) is looked past.
  const xcb_window_t highlight = xcb_generate_id(c_);
  const std::uint32_t override_redirect = 1;
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, highlight, root_, 60, 60, 50, 20, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT,
                    &override_redirect);
  xcb_map_window(c_, highlight);
  sync();
  ASSERT_TRUE(activate(notes));
  auto tracker = gm_source_context::ForegroundTracker::start();
  ASSERT_NE(tracker, nullptr);
  const SourceContext note{"editor", "editor", "Notes"};
  std::optional<SourceContext> got;
  ASSERT_TRUE(settles_on([&] { return tracker->last_other(); }, note, got)) << describe(got);

  const SourceContext chapter{"reader", "reader", "Chapter one"};
  const SourceContext own{own_program(), own_program(), "Recent words"};
  // Window contents lie inside the frame the window manager puts round them.
  for (const auto& [x, y, want] : std::vector<std::tuple<int, int, std::optional<SourceContext>>>{
           {150, 150, chapter},  // under the pointer, not focused
           {70, 65, chapter},    // under the highlight
           {650, 150, note},     // the focused window itself
           {150, 500, own},      // this program's own window, not focused
           {1200, 900, note},    // the bare root: the focused window
       }) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    EXPECT_EQ(SourceContext::at_point(x, y), want);
    EXPECT_EQ(tracker->source_at(x, y), want) << describe(tracker->source_at(x, y));
  }
  // With this program's window in front: over it, this program; over the bare root, the last
  // other window in front.
  ASSERT_TRUE(activate(ours));
  EXPECT_EQ(tracker->source_at(150, 500), own) << describe(tracker->source_at(150, 500));
  EXPECT_EQ(tracker->source_at(150, 150), chapter) << describe(tracker->source_at(150, 150));
  EXPECT_EQ(tracker->source_at(1200, 900), note) << describe(tracker->source_at(1200, 900));
}

TEST_F(Foreground, WithoutAWindowManagerTheWindowUnderThePointerIsRead) {
  start(false);
  Program reader(folder_, "reader");
  show_window({"Chapter one", std::nullopt, static_cast<std::uint32_t>(reader.pid()), std::nullopt},
              40, 40);
  EXPECT_EQ(SourceContext::at_point(150, 150), (SourceContext{"reader", "reader", "Chapter one"}));
  EXPECT_EQ(SourceContext::at_point(900, 900), std::nullopt);  // bare root, focus on the root
}

}  // namespace
