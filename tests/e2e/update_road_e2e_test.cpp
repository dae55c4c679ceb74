// The whole update road, driven from outside as a user meets it. tools/package makes a 0.19.3
// and a 0.19.4 release installer from the build tree; the 0.19.3 one installs Glimmary into a
// folder of the test's own. A loopback HTTPS server with a CA made for this run serves the
// 0.19.4 release contract and its installer at the product addresses of this build; the test runs
// in a network and mount namespace of its own, where that server can take the address and where
// the system's CA bundle is the test CA, so the program's own trust store is what it checks.
// The installed program finds the release, its dialog opens, a real click on "Install and
// restart" downloads and verifies the installer, the program quits, the update helper runs the
// installer, and 0.19.4 starts from the installation folder, reports its version and settles the
// receipt. A corrupted download stops before anything runs and leaves 0.19.3 working. Screenshots
// of the dialog on the road are left under the temporary folder (e2e-screens).

#include "e2e_screenshot.hpp"
#include "e2e_support.hpp"
#include "support/prerequisite.hpp"
#include "test_pki.hpp"
#include "update/handoff.hpp"
#include "update/installer.hpp"
#include "update/store.hpp"
#include "update_registration.hpp"
#include "util/checksum.hpp"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/prctl.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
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

constexpr const char* kFrom = "0.19.3";
constexpr const char* kTo = "0.19.4";
// This build's product addresses (the loopback preset): the contract and the download host.
constexpr int kProductPort = 9;
constexpr const char* kContractPath = "/api/desktop/releases/latest";

std::string installer_name(const std::string& version) {
  return "glimmary-" + version + "-" + std::string(update::kTargetTriple) + "-installer";
}

// Serves the release: the contract, and its installer at the contract's address, which holds
// its body after the first chunk until the test lets it go (so the dialog's busy state can be
// seen). It records the version every contract request says it is.
class ReleaseServer {
 public:
  ReleaseServer(const test_pki::TestPki& pki, std::string contract, std::string installer)
      : server_(pki.cert_path.c_str(), pki.key_path.c_str()),
        contract_(std::move(contract)),
        installer_(std::move(installer)) {
    server_.Get(kContractPath, [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        versions_.push_back(req.get_header_value("X-Glimmary-Version"));
      }
      changed_.notify_all();
      res.set_content(contract_, "application/json");
    });
    server_.Get("/download/" + std::string(kTo) + "/" + installer_name(kTo),
                [this](const httplib::Request&, httplib::Response& res) {
                  res.set_content_provider(
                      installer_.size(), "application/octet-stream",
                      [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                        if (offset > 0) {
                          std::unique_lock lock(mutex_);
                          ++held_;
                          changed_.notify_all();
                          changed_.wait(lock, [&] { return released_ || stopping_; });
                          if (stopping_) return false;
                        }
                        const std::size_t n = std::min<std::size_t>(length, 65536);
                        sink.write(installer_.data() + offset,
                                   std::min(n, installer_.size() - offset));
                        return true;
                      });
                });
    ok_ = server_.bind_to_port("127.0.0.1", kProductPort);
    if (ok_) {
      thread_ = std::thread([this] { server_.listen_after_bind(); });
      while (!server_.is_running()) std::this_thread::yield();
    }
  }
  ~ReleaseServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }

  // Waits until a download is held after its first chunk.
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return held_ > 0; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  // Waits for a contract request from a program that says it is `version`.
  bool wait_for_check_from(const std::string& version) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] {
      return std::find(versions_.begin(), versions_.end(), version) != versions_.end();
    });
  }

 private:
  httplib::SSLServer server_;
  std::string contract_;
  std::string installer_;
  bool ok_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> versions_;
  int held_ = 0;
  bool released_ = false;
  bool stopping_ = false;
};

// Where a user sees the dialog's primary button: the one strongly coloured block in the
// dialog's footer (the other buttons there are outlined in grey). Empty until it is drawn.
std::optional<Box> primary_button(const std::string& display, const Box& dialog) {
  // The first screenshot makes the Qt connection to the display; the offer's is taken anyway.
  if (QGuiApplication::instance() == nullptr) screenshot(display, "update-road-1-offered");
  const QImage image = QGuiApplication::primaryScreen()
                           ->grabWindow(0, dialog.x, dialog.y, dialog.width, dialog.height)
                           .toImage();
  int left = image.width(), top = image.height(), right = -1, bottom = -1;
  for (int y = image.height() / 2; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.hsvSaturation() < 120 || c.value() < 60) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right - left < 40 || bottom - top < 16) return std::nullopt;
  return Box{dialog.x + left, dialog.y + top, right - left + 1, bottom - top + 1};
}

void click_at(const std::string& display, const Box& target) {
  // One xdotool run: the move reaches the server before the press, wherever the pointer was.
  run_on(display, {"xdotool", "mousemove", std::to_string(target.centre_x()),
                   std::to_string(target.centre_y()), "click", "1"});
}

std::string read_all_logs(const fs::path& folder) {
  std::string text;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) text += read_file(e.path());
  return text;
}

// The command name of a process ("glimmary", "Glimmary-update"), empty when it is gone.
std::string command_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return {};
  return stat.substr(open + 1, close - open - 1);
}

// This process's children, the orphans it has taken in as a subreaper included.
std::vector<pid_t> children() {
  std::vector<pid_t> pids;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::istringstream list(read_file(task.path() / "children"));
    for (pid_t pid; list >> pid;) pids.push_back(pid);
  }
  return pids;
}

// The program the helper started: a child of ours (the helper's parent has quit) running from
// `executable`.
std::optional<pid_t> running_from(const fs::path& executable) {
  for (pid_t pid : children()) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe == executable) return pid;
  }
  return std::nullopt;
}

// Ends and reaps every glimmary or helper process that came to us.
void end_program_children() {
  for (pid_t pid : children()) {
    const std::string command = command_of(pid);
    if (command != "glimmary" && command != "Glimmary-update") continue;
    ::kill(pid, SIGTERM);
    if (!eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 10s)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

class UpdateRoad : public ::testing::Test {
 protected:
  // Once for the binary: the namespaces (while it has one thread), the CA, the packages.
  static void SetUpTestSuite() {
    // Every prerequisite first, each with its reason, before anything slow starts.
    if (::geteuid() != 0) {
      setup_error_ =
          "the update road needs root for its network and mount namespace (CI runs the suite as "
          "root)";
      return;
    }
    const std::string origin =
        "GLIMMARY_PRODUCT_WEB_ORIGIN:STRING=https://127.0.0.1:" + std::to_string(kProductPort) +
        "\n";
    if (read_file(fs::path(GLIMMARY_BUILD_DIR) / "CMakeCache.txt").find(origin) ==
        std::string::npos) {
      setup_error_ = std::string("the build in " GLIMMARY_BUILD_DIR
                                 " does not point its product addresses at loopback (") +
                     origin.substr(0, origin.size() - 1) +
                     "): build it with a loopback preset such as ci";
      return;
    }
    dir_ = new TempDir();
    pki_ = new test_pki::TestPki(test_pki::TestPki::create(dir_->path()));
    setup_error_ = isolate_with_test_ca(pki_->ca_path);
    if (!setup_error_.empty()) return;
    // The orphaned helper and the program it starts come to this process, to be seen and reaped.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::string package =
        "GLIMMARY_PACKAGE_NO_BUILD=1 GLIMMARY_PRESET=ci GLIMMARY_BUILD_DIR='" GLIMMARY_BUILD_DIR
        "' '" GLIMMARY_SOURCE_ROOT "/tools/package' ";
    for (const char* version : {kFrom, kTo}) {
      if (run_shell(package + "'" + (dir_->path() / version).native() + "' --version " + version +
                    " >/dev/null") != 0) {
        setup_error_ = std::string("tools/package could not make the installer of ") + version;
        return;
      }
    }
    x_ = test_support::PrivateXServer::start(true).release();
  }
  static void TearDownTestSuite() {
    delete x_;
    delete pki_;
    delete dir_;
  }

  void SetUp() override {
    GLIMMARY_REQUIRE(setup_error_.empty()) << setup_error_;
    GLIMMARY_REQUIRE(fs::is_directory(staged_ocr_pack() / "models"))
        << "no staged OCR folder at " << staged_ocr_pack() << " (tools/setup stages it)";
    ASSERT_NE(x_, nullptr) << "Xvfb with openbox did not start";
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    home_ = dir_->path() / name;
    fs::create_directories(home_ / "runtime");
    fs::permissions(home_ / "runtime", fs::perms::owner_all);
    registration_.emplace(home_ / "config");
    write_settings(home_ / "settings.json", false);
    // 0.19.3, installed as a user installs a release.
    ASSERT_EQ(run_shell("'" + (dir_->path() / kFrom / installer_name(kFrom)).native() +
                        "' /S /D='" + folder().native() + "' >/dev/null 2>&1"),
              0);
    ASSERT_EQ(update::installer::installed_executable(), executable());
  }
  void TearDown() override {
    glimmary_.reset();
    end_program_children();
    server_.reset();
    registration_.reset();
  }

  fs::path folder() const { return home_ / "install"; }
  fs::path executable() const { return folder() / "glimmary"; }
  // The data folder: the settings file's.
  fs::path data() const { return home_; }
  // The receipt and every helper log, for failure messages.
  std::string updates_report() const {
    std::string text = "receipt: " + read_file(data() / update::handoff::kReceiptFileName) + "\n";
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(data() / "updates", ec)) {
      if (e.path().filename() == "helper.log")
        text += e.path().native() + ":\n" + read_file(e.path());
    }
    return text;
  }
  static std::string release_contract() { return read_file(dir_->path() / kTo / "release.json"); }
  static std::string release_installer() {
    return read_file(dir_->path() / kTo / installer_name(kTo));
  }

  void serve(std::string installer) {
    server_ = std::make_unique<ReleaseServer>(*pki_, release_contract(), std::move(installer));
    ASSERT_TRUE(server_->ok()) << "cannot serve on 127.0.0.1:" << kProductPort;
  }

  // Starts the installed program and waits for its offer of 0.19.4; the dialog's box.
  Box start_and_wait_for_offer() {
    glimmary_ = std::make_unique<Glimmary>(
        home_ / "out.txt",
        Glimmary::Options{.settings_path = home_ / "settings.json",
                          .runtime_dir = home_ / "runtime",
                          .args = {},
                          .user = {},
                          .display = x_->display(),
                          .env = {"GLIMMARY_OCR_PACK=" + staged_ocr_pack().string(),
                                  "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                  "HOME=" + home_.string(), "GLIMMARY_VELM_KEYRING_STORE=mock"},
                          .executable = executable()});
    EXPECT_TRUE(glimmary_->wait_for("Desktop update available")) << glimmary_->output();
    std::optional<Box> dialog;
    EXPECT_TRUE(eventually([&] {
      return (dialog = window_named(x_->display(), "Update Glimmary")).has_value();
    })) << "the offer did not open the update dialog\n"
        << glimmary_->output();
    return dialog.value_or(Box{});
  }

  // Clicks the offer's "Install and restart" where it is drawn.
  void click_install(const Box& dialog) {
    std::optional<Box> button;
    ASSERT_TRUE(eventually([&] {
      return (button = primary_button(x_->display(), dialog)).has_value();
    })) << "no primary button drawn in the dialog";
    screenshot(x_->display(), "update-road-1-offered");
    click_at(x_->display(), *button);
  }

  static inline TempDir* dir_ = nullptr;
  static inline test_pki::TestPki* pki_ = nullptr;
  static inline test_support::PrivateXServer* x_ = nullptr;
  static inline std::string setup_error_;
  fs::path home_;
  std::optional<update::testing::ScopedRegistration> registration_;
  std::unique_ptr<ReleaseServer> server_;
  std::unique_ptr<Glimmary> glimmary_;
};

TEST_F(UpdateRoad, InstallAndRestartBringsUpTheNewVersionFromTheInstallationFolder) {
  // tools/package names the build's own download address for the release.
  EXPECT_NE(release_contract().find("\"url\":\"https://127.0.0.1:" + std::to_string(kProductPort) +
                                    "/download/" + kTo + "/" + installer_name(kTo) + "\""),
            std::string::npos)
      << release_contract();
  serve(release_installer());
  const Box dialog = start_and_wait_for_offer();
  ASSERT_TRUE(server_->wait_for_check_from(kFrom)) << "0.19.3 did not say it is 0.19.3";
  click_install(dialog);

  // The download is held in the middle: the dialog shows the update under way.
  ASSERT_TRUE(server_->wait_until_held()) << "the click did not start the download";
  EXPECT_TRUE(
      eventually([&] { return window_named(x_->display(), "Updating Glimmary").has_value(); }));
  screenshot(x_->display(), "update-road-2-downloading");
  server_->release();

  // Verified, handed off: the program quits by itself, and the helper takes over.
  EXPECT_EQ(glimmary_->wait(), 0) << glimmary_->output();
  EXPECT_NE(glimmary_->output().find(R"(outcome="installing")"), std::string::npos)
      << glimmary_->output();

  // 0.19.4 runs from the installation folder, says so to the release server, and settles.
  std::optional<pid_t> restarted;
  ASSERT_TRUE(eventually([&] { return (restarted = running_from(executable())).has_value(); }))
      << "the new version did not start\n"
      << updates_report();
  ASSERT_TRUE(server_->wait_for_check_from(kTo)) << read_all_logs(data() / "logs");
  // The receipt, read as the program reads it: complete, for 0.19.4 at the installed path.
  const fs::path receipt = data() / update::handoff::kReceiptFileName;
  std::expected<update::handoff::InstallReceipt, std::string> settled;
  ASSERT_TRUE(eventually([&] {
    settled = update::handoff::read_receipt(receipt);
    return settled && settled->status.kind == update::handoff::InstallStatus::Kind::Complete;
  })) << updates_report();
  EXPECT_EQ(settled->version, kTo);
  EXPECT_EQ(settled->executable, executable());
  auto identity = update::installer::read_package_identity(executable());
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->product_version, kTo);
  EXPECT_EQ(update::installer::installed_executable(), executable());
  // The completed attempt's staging folder is gone.
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::is_empty(data() / "updates", ec) || !fs::exists(data() / "updates");
  }));
  // Its main window shows the new version in the title bar.
  EXPECT_TRUE(eventually([&] { return window_of_class(x_->display(), "glimmary").has_value(); }));
  EXPECT_TRUE(eventually([&] {
    return read_all_logs(data() / "logs").find("No desktop update available") != std::string::npos;
  }));
  screenshot(x_->display(), "update-road-3-restarted");
}

TEST_F(UpdateRoad, ACorruptedDownloadStopsBeforeAnythingRuns) {
  std::string corrupted = release_installer();
  corrupted[corrupted.size() / 2] ^= 0x5a;
  serve(std::move(corrupted));
  const auto before = util::checksum::sha256_file(executable());
  ASSERT_TRUE(before);
  const Box dialog = start_and_wait_for_offer();
  click_install(dialog);
  ASSERT_TRUE(server_->wait_until_held());
  server_->release();

  // The failure is shown, the program stays, and nothing was handed over or installed.
  std::optional<Box> failed;
  EXPECT_TRUE(eventually([&] {
    return (failed = window_named(x_->display(), "Couldn\u2019t update Glimmary")).has_value();
  })) << glimmary_->output();
  screenshot(x_->display(), "update-road-4-corrupted");
  EXPECT_FALSE(glimmary_->exited()) << glimmary_->output();
  EXPECT_EQ(glimmary_->output().find(R"(outcome="installing")"), std::string::npos);
  for (pid_t pid : children()) EXPECT_NE(command_of(pid), "Glimmary-update");
  EXPECT_EQ(util::checksum::sha256_file(executable()), before);
  EXPECT_EQ(update::installer::installed_executable(), executable());
  auto identity = update::installer::read_package_identity(executable());
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->product_version, kFrom);
  EXPECT_FALSE(fs::exists(data() / update::handoff::kReceiptFileName));
}

// A data folder whose "updates" is a link to a folder of the user's, holding files with names
// like the program's: ten starts, each with its update check, and an Install click leave every
// file there as it was.
TEST_F(UpdateRoad, ALinkedUpdatesFolderIsLeftAsItIs) {
  const fs::path user = home_ / "user-files";
  fs::create_directories(user / "pending-photos");
  const std::vector<std::pair<fs::path, std::string>> files = {
      {user / "pending-notes.txt", "notes"},
      {user / "pending-photos" / "p1.jpg", "jpeg"},
      {user / "other.txt", "other"}};
  for (const auto& [path, text] : files) std::ofstream(path) << text;
  fs::create_directory_symlink(user, data() / "updates");
  serve(release_installer());
  for (int start = 0; start < 10; ++start) {
    SCOPED_TRACE(start);
    const Box dialog = start_and_wait_for_offer();
    if (start == 0) {
      std::optional<Box> button;
      ASSERT_TRUE(
          eventually([&] { return (button = primary_button(x_->display(), dialog)).has_value(); }));
      click_at(x_->display(), *button);
      EXPECT_TRUE(eventually([&] {
        return window_named(x_->display(), "Couldn\u2019t update Glimmary").has_value();
      })) << glimmary_->output();
      EXPECT_NE(glimmary_->output().find("the folder is not this user's own"), std::string::npos)
          << glimmary_->output();
      screenshot(x_->display(), "update-road-5-linked-updates-folder");
    }
    glimmary_.reset();
    end_program_children();
  }
  for (const auto& [path, text] : files) EXPECT_EQ(read_file(path), text) << path;
  std::error_code ec;
  EXPECT_EQ(
      std::distance(fs::recursive_directory_iterator(user, ec), fs::recursive_directory_iterator()),
      4);
  EXPECT_TRUE(fs::is_symlink(data() / "updates"));
}

}  // namespace
}  // namespace glimmary
