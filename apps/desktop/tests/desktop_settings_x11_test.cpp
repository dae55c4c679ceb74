// The desktop's appearance from XSETTINGS on a real X server, served by a real settings manager
// (xsettingsd, as lightweight desktops run it): it takes _XSETTINGS_S0, writes the property in
// the format's own byte order and rewrites it when its configuration is reloaded. No session bus,
// so no portal speaks.

#include "glimmary_process.hpp"
#include "platform/desktop_settings.hpp"
#include "support/private_x_server.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace glimmary::platform::desktop_settings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far more than a loaded machine needs for a manager's property to reach a client.
constexpr auto kBound = 30s;

// xsettingsd on a display, serving the theme name and the animation switch of its config file.
class SettingsManager {
 public:
  explicit SettingsManager(const fs::path& config) : config_(config) {}
  ~SettingsManager() { stop(); }

  void write(const std::string& theme, int animations) {
    std::ofstream(config_) << "Net/ThemeName \"" << theme << "\"\n"
                           << "Gtk/EnableAnimations " << animations << "\n";
  }
  bool start(const std::string& display) {
    pid_ = fork();
    if (pid_ == 0) {
      setenv("DISPLAY", display.c_str(), 1);
      execlp("xsettingsd", "xsettingsd", "-c", config_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid_ > 0;
  }
  // The manager rereads its file and rewrites the property.
  void reload() { kill(pid_, SIGHUP); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  fs::path config_;
  pid_t pid_ = -1;
};

// The next appearance the watcher sends, or nothing within the bound.
std::optional<DesktopAppearance> next(velm::Receiver<DesktopAppearance>& changes) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto change = changes.try_recv()) return *change;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

std::string describe(const std::optional<DesktopAppearance>& a) {
  if (!a) return "nothing";
  return std::string(a->dark ? "dark" : "light") + (a->animations_enabled ? "" : ", no animations");
}

bool has_thread_named(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) return true;
  }
  return false;
}

class XSettingsWatch : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("glimmary-xsettings-" + std::to_string(getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  fs::path folder_;
};

TEST_F(XSettingsWatch, FollowsARealManagerAndItsChanges) {
  auto server = test_support::PrivateXServer::start(false);
  ASSERT_TRUE(server) << "Xvfb did not start";
  ::setenv("DISPLAY", server->display().c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");

  auto [sender, receiver] = velm::unbounded<DesktopAppearance>();
  auto watcher = Watcher::start(sender);
  EXPECT_EQ(watcher->current(), DesktopAppearance{});  // no manager yet
  // The watcher's thread carries a name Linux can keep (15 characters).
  EXPECT_TRUE(has_thread_named("desk-settings"));

  SettingsManager manager(folder_ / "xsettingsd.conf");
  manager.write("Arc-Dark", 0);
  ASSERT_TRUE(manager.start(server->display()));
  auto got = next(receiver);
  EXPECT_EQ(got, (DesktopAppearance{.dark = true, .animations_enabled = false})) << describe(got);
  EXPECT_EQ(watcher->readings().x_theme_name, "Arc-Dark");

  manager.write("Adwaita", 1);
  manager.reload();
  got = next(receiver);
  EXPECT_EQ(got, (DesktopAppearance{.dark = false, .animations_enabled = true})) << describe(got);
  manager.write("Adwaita", 0);
  manager.reload();
  got = next(receiver);
  EXPECT_EQ(got, (DesktopAppearance{.dark = false, .animations_enabled = false})) << describe(got);

  // A manager that goes away says nothing more: the defaults hold again.
  manager.stop();
  got = next(receiver);
  EXPECT_EQ(got, DesktopAppearance{}) << describe(got);
  watcher.reset();
}

// The program itself, with the "System" appearance it starts with: the manager's switch to a
// dark theme without animations reaches its appearance while it runs.
TEST_F(XSettingsWatch, TheProgramFollowsTheManager) {
  auto server = test_support::PrivateXServer::start(true);
  ASSERT_TRUE(server) << "Xvfb with openbox did not start";
  SettingsManager manager(folder_ / "xsettingsd.conf");
  manager.write("Adwaita", 1);
  ASSERT_TRUE(manager.start(server->display()));

  fs::create_directories(folder_ / "run");
  fs::permissions(folder_ / "run", fs::perms::owner_all);
  test_process::Glimmary app(folder_ / "out", {folder_ / "data" / "settings.json",
                                               folder_ / "run",
                                               {},
                                               {},
                                               server->display(),
                                               {"LOCALAPPDATA=" + (folder_ / "data").string()}});
  ASSERT_TRUE(app.running()) << app.output();
  ASSERT_TRUE(app.wait_for("Desktop appearance read")) << app.output();

  manager.write("Adwaita-dark", 0);
  manager.reload();
  EXPECT_TRUE(app.wait_for("Desktop appearance changed")) << app.output();
  const std::string out = app.output();
  const auto changed = out.find("Desktop appearance changed");
  ASSERT_NE(changed, std::string::npos);
  const std::string line = out.substr(changed, out.find('\n', changed) - changed);
  EXPECT_NE(line.find("dark=true"), std::string::npos) << line;
  EXPECT_NE(line.find("animations_enabled=false"), std::string::npos) << line;
  app.signal(SIGTERM);
  app.wait();
}

}  // namespace
}  // namespace glimmary::platform::desktop_settings
