// Sign-in as another local user meets it, driven from outside. The program runs in a network and
// mount namespace of the test's own with only loopback, where a web site of ours answers the
// token exchange over HTTPS at this build's product web origin, with a certificate of a CA made
// for the run that stands in for the system's CA bundle. A real click on "Sign in" hands the
// sign-in URL to the desktop's opener: an opener of ours that keeps running, as a browser launcher
// does, with the URL on its command line, which every local user can read in /proc. A process of
// another user (nobody, under setpriv) reads the state and the port there, holds 32 idle
// connections to the callback port and sends a forged callback with the right state: none is
// answered and nothing is exchanged. The owner's browser (this test) is answered while the 32 stay
// open, its token is the one exchanged, and the program is signed in. The time the owner's callback
// took is printed, not asserted.

#include "e2e_screenshot.hpp"
#include "e2e_support.hpp"
#include "support/prerequisite.hpp"
#include "test_pki.hpp"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace glimmary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace glimmary::e2e;
using test_process::Glimmary;
using test_process::TempDir;

// This build's product web origin (the loopback preset).
constexpr int kWebPort = 9;
constexpr const char* kOtherUser = "65534";
constexpr int kIdleConnections = 32;

// The web site's exchange: every request body is kept; the reply names the user "u-e2e".
class WebSite {
 public:
  explicit WebSite(const test_pki::TestPki& pki)
      : server_(pki.cert_path.c_str(), pki.key_path.c_str()) {
    server_.Post("/api/auth/desktop/exchange", [this](const httplib::Request& req,
                                                      httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        bodies_.push_back(req.body);
      }
      res.set_content(
          R"({"token":"session-e2e","user":{"id":"u-e2e","email":"e2e@example.test","name":"E2E"}})",
          "application/json");
    });
    ok_ = server_.bind_to_port("127.0.0.1", kWebPort);
    if (ok_) {
      thread_ = std::thread([this] { server_.listen_after_bind(); });
      while (!server_.is_running()) std::this_thread::yield();
    }
  }
  ~WebSite() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  httplib::SSLServer server_;
  bool ok_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
};

// What another user's process does: finds the sign-in URL on a command line in /proc, holds
// idle connections to its port, sends a forged callback with its state, prints what it found
// and what it was answered, and holds on until `release` exists (or its folder is gone).
std::string attacker_script(const fs::path& release) {
  return R"(trap '' PIPE
url=""
for i in $(seq 1 300); do
  # Split so that this script's own command line does not match.
  url=$(cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\0' '\n' | grep -m1 'state''%3D')
  [ -n "$url" ] && break
  sleep 0.1
done
port=$(printf '%s' "$url" | sed -n 's/.*port%3D\([0-9]*\).*/\1/p')
state=$(printf '%s' "$url" | sed -n 's/.*state%3D\([0-9a-z]*\).*/\1/p')
echo "found port=$port state=$state"
for i in $(seq 1 )" +
         std::to_string(kIdleConnections) +
         R"(); do
  eval "exec $((i + 10))<>/dev/tcp/127.0.0.1/$port" || echo "idle connection $i failed"
done
exec 3<>/dev/tcp/127.0.0.1/$port
printf 'GET /callback?token=forged-token&state=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' "$state" >&3
reply=$(timeout 5 cat <&3 2>/dev/null | head -c 200)
echo "reply=[$reply]"
echo "holding"
while [ ! -e ')" +
         release.string() + R"(' ] && [ -d ')" + release.parent_path().string() +
         R"(' ]; do sleep 0.05; done
echo "released"
)";
}

// Where a user sees "Sign in" in the title bar: the first dark text right of the window's
// middle, in the title bar's row (the title is at the left; the version and the window buttons
// come after it). Nothing until it is drawn.
std::optional<Box> sign_in_text(const std::string& display, const Box& window) {
  if (QGuiApplication::instance() == nullptr) screenshot(display, "sign-in-1-ready");
  const int strip = 34;
  const QImage image = QGuiApplication::primaryScreen()
                           ->grabWindow(0, window.x, window.y, window.width, strip)
                           .toImage();
  for (int x = image.width() / 2; x < image.width(); ++x) {
    for (int y = 4; y < strip - 4; ++y) {
      if (image.pixelColor(x, y).value() < 110) return Box{window.x + x, window.y + y - 6, 40, 12};
    }
  }
  return std::nullopt;
}

class SignInRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    pki_ = new test_pki::TestPki(test_pki::TestPki::create(dir_->path()));
    setup_error_ = isolate_with_test_ca(pki_->ca_path);
    if (!setup_error_.empty()) return;
    x_ = test_support::PrivateXServer::start(true).release();
  }
  static void TearDownTestSuite() {
    delete x_;
    delete pki_;
    delete dir_;
  }

  static inline TempDir* dir_ = nullptr;
  static inline test_pki::TestPki* pki_ = nullptr;
  static inline test_support::PrivateXServer* x_ = nullptr;
  static inline std::string setup_error_;
};

TEST_F(SignInRoad, AnotherUserCannotAnswerTheCallbackAndTheOwnerSignsIn) {
  GLIMMARY_REQUIRE(setup_error_.empty()) << setup_error_;
  GLIMMARY_REQUIRE(::geteuid() == 0) << "another user's process needs root (CI runs as root)";
  GLIMMARY_REQUIRE(fs::exists("/usr/bin/setpriv")) << "setpriv (util-linux) is needed";
  GLIMMARY_REQUIRE(fs::is_directory(staged_ocr_pack() / "models"))
      << "no staged OCR folder at " << staged_ocr_pack() << " (tools/setup stages it)";
  ASSERT_NE(x_, nullptr) << "Xvfb with openbox did not start";
  WebSite site(*pki_);
  ASSERT_TRUE(site.ok()) << "cannot serve on 127.0.0.1:" << kWebPort;

  TempDir dir;
  // Another user runs in here: it may read and enter, not write.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  write_settings(dir.path() / "settings.json", false);
  fs::create_directories(dir.path() / "runtime");
  fs::permissions(dir.path() / "runtime", fs::perms::owner_all);
  // The desktop's opener: it keeps running, the URL on its command line, until the test ends
  // (or its folder is gone).
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path opened = dir.path() / "opened-url";
  const fs::path done = dir.path() / "done";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << opened.string()
                                  << "'\nwhile [ ! -e '" << done.string() << "' ] && [ -d '"
                                  << dir.path().string() << "' ]; do sleep 0.1; done\n";
  fs::permissions(bin / "xdg-open",
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // Whatever happens, the opener and the other user's process end with the test.
  const fs::path attacker_done = done.string() + "-attacker";
  struct Release {
    std::vector<fs::path> files;
    ~Release() {
      for (const auto& file : files) std::ofstream{file};
    }
  } release{{done, attacker_done}};

  Glimmary glimmary(dir.path() / "out.txt",
                    Glimmary::Options{.settings_path = dir.path() / "settings.json",
                                      .runtime_dir = dir.path() / "runtime",
                                      .args = {},
                                      .user = {},
                                      .display = x_->display(),
                                      .env = {"PATH=" + bin.string() + ":/usr/bin:/bin",
                                              "GLIMMARY_OCR_PACK=" + staged_ocr_pack().string(),
                                              "GLIMMARY_VELM_KEYRING_STORE=mock",
                                              "HOME=" + dir.path().string()}});
  ASSERT_TRUE(glimmary.wait_for(R"(to="Ready")")) << glimmary.output();

  // A real click on "Sign in" in the title bar.
  std::optional<Box> window;
  ASSERT_TRUE(eventually([&] {
    return (window = window_named(x_->display(), "Glimmary")).has_value();
  })) << "no main window";
  std::optional<Box> sign_in;
  ASSERT_TRUE(eventually([&] {
    return (sign_in = sign_in_text(x_->display(), *window)).has_value();
  })) << "no Sign in drawn in the title bar";
  run_on(x_->display(), {"xdotool", "mousemove", std::to_string(sign_in->centre_x()),
                         std::to_string(sign_in->centre_y()), "click", "1"});
  ASSERT_TRUE(glimmary.wait_for("Opened Glimmary sign-in URL")) << glimmary.output();
  std::string url;
  ASSERT_TRUE(eventually([&] { return !(url = read_file(opened)).empty(); })) << "no URL opened";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(url, m, std::regex("port%3D([0-9]+)%26.*state%3D([0-9a-z]{16})")))
      << url;
  const std::string port = m[1], state = m[2];

  // Another user reads the opener's command line and tries its luck.
  const std::string command =
      "/usr/bin/setpriv --reuid=" + std::string(kOtherUser) + " --regid=" + kOtherUser +
      " --clear-groups /bin/bash -c '" +
      std::regex_replace(attacker_script(attacker_done), std::regex("'"), "'\\''") + "' 2>&1";
  std::FILE* attacker = ::popen(command.c_str(), "r");
  ASSERT_NE(attacker, nullptr);
  std::string said;
  char line[512];
  while (said.find("holding") == std::string::npos && std::fgets(line, sizeof line, attacker)) {
    said += line;
  }
  ASSERT_NE(said.find("found port=" + port + " state=" + state), std::string::npos) << said;
  EXPECT_NE(said.find("reply=[]"), std::string::npos) << "another user was answered\n" << said;
  EXPECT_EQ(said.find("failed"), std::string::npos) << said;

  // The owner's browser, while the other user's connections stay open.
  const auto asked = std::chrono::steady_clock::now();
  httplib::Client browser("127.0.0.1", std::stoi(port));
  browser.set_read_timeout(30s);
  auto page = browser.Get("/callback?token=owner-token&state=" + state);
  const double answered_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
  ASSERT_TRUE(page) << glimmary.output();
  EXPECT_EQ(page->status, 200);
  std::printf(
      "the owner's callback was answered in %.1f ms with %d idle connections of another "
      "user open\n",
      answered_ms, kIdleConnections);
  std::ofstream{attacker_done};
  while (std::fgets(line, sizeof line, attacker)) said += line;
  ::pclose(attacker);
  EXPECT_NE(said.find("released"), std::string::npos) << said;

  ASSERT_TRUE(glimmary.wait_for("Glimmary sign-in session stored")) << glimmary.output();
  const std::string out = glimmary.output();
  EXPECT_NE(out.find(R"(user_id="u-e2e")"), std::string::npos);
  // Every connection of the other user was refused unread, and counted as theirs.
  std::size_t refused = 0;
  const std::regex counted(
      R"(Refused sign-in callback connections .*other_user=(\d+) peer_uid=65534)");
  for (std::sregex_iterator at(out.begin(), out.end(), counted), end; at != end; ++at) {
    refused += std::stoul((*at)[1]);
  }
  EXPECT_GE(refused, static_cast<std::size_t>(kIdleConnections + 1)) << out;
  EXPECT_EQ(out.find("Rejected sign-in callback request"), std::string::npos) << out;
  // One exchange, of the owner's token with the attempt's state.
  const auto bodies = site.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find(R"("token": "owner-token")"), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[0].find(R"("state": ")" + state + "\""), std::string::npos) << bodies[0];
  EXPECT_EQ(out.find("forged-token"), std::string::npos);
  screenshot(x_->display(), "sign-in-2-signed-in");
}

}  // namespace
}  // namespace glimmary
