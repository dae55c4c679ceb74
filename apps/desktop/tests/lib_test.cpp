#include "app/lib.hpp"

#include "platform/single_instance.hpp"

#include "glimmary_process.hpp"
#include "support/prerequisite.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <velm/testing.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace glimmary::app::lib {
namespace {

namespace fs = std::filesystem;
namespace single_instance = platform::single_instance;
using namespace std::chrono_literals;
using glimmary::test_process::count_of;
using glimmary::test_process::Glimmary;
using glimmary::test_process::TempDir;

constexpr std::string_view kOwned = "Single-instance ownership acquired";
constexpr std::string_view kActivating =
    "Another Glimmary instance is running; activating it and exiting";
constexpr std::string_view kReceived = "Reopen requested";

fs::path only_socket(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".sock") return entry.path();
  }
  return {};
}

// Sends `request` to the owner's socket from this process; the reply (empty when none).
std::string send_raw(const fs::path& socket, std::string_view request) {
  // The owner's folder may be too deep for an address; reach it through its descriptor.
  int dir = ::open(socket.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  auto path = "/proc/self/fd/" + std::to_string(dir) + "/" + socket.filename().string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), addr.sun_path);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buffer[16];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) reply.append(buffer, n);
  } else {
    reply = "connect failed";
  }
  ::close(fd);
  ::close(dir);
  return reply;
}

TEST(UpdateHelperTest, SwitchOnlyAsTheFirstArgument) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    bool helper;
    std::string result;  // the staging folder or the error text
  };
  const std::vector<Case> cases = {
      {{"glimmary"}, false, ""},
      {{"glimmary", "x", "--glimmary-update-helper"}, false, ""},
      {{"glimmary", "--GLIMMARY-UPDATE-HELPER", "/s"}, false, ""},
      {{"glimmary", "--glimmary-update-helper="}, false, ""},
      {{"glimmary", "--glimmary-update-helper"}, true, "Missing updater staging path."},
      {{"glimmary", "--glimmary-update-helper", "/s"}, true, "/s"},
      {{"glimmary", "--glimmary-update-helper", "/s", "x"}, true, "Unexpected updater arguments."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(is_update_helper(c.args), c.helper);
    if (!c.helper) continue;
    auto staging = update_helper_staging_path(c.args);
    EXPECT_EQ(staging ? staging->string() : staging.error(), c.result);
  }
}

// The yes comes from the main loop: a request handed over by the listener thread is answered
// only when the main queue runs, and before the application starts it waits for it.
TEST(MainLoopActivationTest, AnsweredOnlyByTheMainLoop) {
  velm::TestApp t;
  auto [sender, receiver] = velm::unbounded<ReopenRequest>();
  const MainLoopActivation activation(std::move(sender));
  auto activate = activation.sender();
  std::vector<bool> replies;
  auto reply = [&replies](bool accepted) { replies.push_back(accepted); };
  std::thread listener([&] { activate(reply); });  // before the loop is attached
  listener.join();
  t.dispatcher->run_until_parked();
  EXPECT_TRUE(replies.empty());
  activation.attach(*t.dispatcher);
  EXPECT_TRUE(replies.empty());  // posted, not run
  t.dispatcher->run_until_parked();
  EXPECT_EQ(replies, std::vector<bool>{true});
  EXPECT_TRUE(receiver.try_recv().has_value());

  listener = std::thread([&] { activate(reply); });
  listener.join();
  EXPECT_EQ(replies.size(), 1u);
  receiver.close();
  t.dispatcher->run_until_parked();
  EXPECT_EQ(replies, (std::vector<bool>{true, false}));  // nobody reads the channel any more
}

TEST(ProcessTest, UpdateHelperArgumentErrorsExitOne) {
  TempDir temp;
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"--glimmary-update-helper"}, "Missing updater staging path."},
      {{"--glimmary-update-helper", "a", "b"}, "Unexpected updater arguments."},
      {{"--glimmary-update-helper", temp.path().string()}, "Cannot read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Glimmary helper(temp.path() / "out",
                    {temp.path() / "data" / "settings.json", {}, c.args, {}, {}});
    EXPECT_EQ(helper.wait(), 1);
    auto out = helper.output();
    EXPECT_NE(out.find("Cannot start Glimmary"), std::string::npos) << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    // No logging set-up, no data folder, no ownership in this mode.
    EXPECT_FALSE(fs::exists(temp.path() / "data"));
  }
}

TEST(ProcessTest, DataFolderBelowAFileCannotBeOpened) {
  TempDir temp;
  std::ofstream(temp.path() / "file") << "x";
  Glimmary app(temp.path() / "out",
               {temp.path() / "file" / "data" / "settings.json", {}, {}, {}, {}});
  EXPECT_EQ(app.wait(), 1);
  auto out = app.output();
  EXPECT_NE(out.find("Cannot start Glimmary"), std::string::npos) << out;
  EXPECT_NE(out.find("Cannot open application data directory: Not a directory"), std::string::npos)
      << out;
}

TEST(ProcessTest, SecondStartActivatesTheOwnerOnceAndExitsZero) {
  TempDir temp;
  const auto settings = temp.path() / "data" / "settings.json";
  const auto run = temp.path() / "run";
  fs::create_directory(run);
  // The switch at a later position is an ordinary start.
  Glimmary owner(temp.path() / "owner",
                 {settings, run, {"--other", "--glimmary-update-helper", "x"}, {}, {}});
  ASSERT_TRUE(owner.running()) << owner.output();
  struct stat info {};
  ASSERT_EQ(::stat(settings.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A malformed request is ignored and answered with nothing.
  EXPECT_EQ(send_raw(only_socket(run), "hello"), "");
  ASSERT_TRUE(owner.wait_for("Ignored malformed activation request")) << owner.output();

  Glimmary second(temp.path() / "second", {settings, run, {}, {}, {}});
  EXPECT_EQ(second.wait(), 0) << second.output();
  EXPECT_NE(second.output().find(kActivating), std::string::npos) << second.output();
  EXPECT_EQ(second.output().find(kOwned), std::string::npos);

  ASSERT_TRUE(owner.wait_for(kReceived)) << owner.output();
  owner.signal(SIGTERM);
  EXPECT_EQ(owner.wait(), 0);
  EXPECT_EQ(count_of(owner.output(), kReceived), 1u) << owner.output();
  EXPECT_FALSE(fs::exists(only_socket(run)));

  // After the owner quit, the next start owns at once.
  Glimmary next(temp.path() / "next", {settings, run, {}, {}, {}});
  EXPECT_TRUE(next.running()) << next.output();
  next.signal(SIGINT);
  EXPECT_EQ(next.wait(), 0);
}

TEST(ProcessTest, TwoDataFoldersGiveTwoOwners) {
  TempDir temp;
  // Without a runtime folder the lock and socket live in each data folder.
  Glimmary a(temp.path() / "a.out", {temp.path() / "a" / "settings.json", {}, {}, {}, {}});
  Glimmary b(temp.path() / "b.out", {temp.path() / "b" / "settings.json", {}, {}, {}, {}});
  EXPECT_TRUE(a.running()) << a.output();
  EXPECT_TRUE(b.running()) << b.output();
  EXPECT_FALSE(a.exited());
  EXPECT_FALSE(b.exited());
  a.signal(SIGTERM);
  b.signal(SIGTERM);
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);
}

TEST(ProcessTest, KilledOwnerNeverBlocksTheNextStart) {
  TempDir temp;
  const auto settings = temp.path() / "data" / "settings.json";
  const auto run = temp.path() / "run";
  fs::create_directory(run);
  {
    Glimmary owner(temp.path() / "owner", {settings, run, {}, {}, {}});
    ASSERT_TRUE(owner.running()) << owner.output();
    owner.signal(SIGKILL);
    EXPECT_EQ(owner.wait(), 128 + SIGKILL);
  }
  ASSERT_FALSE(only_socket(run).empty());  // left behind by the killed owner

  Glimmary next(temp.path() / "next", {settings, run, {}, {}, {}});
  ASSERT_TRUE(next.running()) << next.output();
  // Its socket replaced the stale one: a further start reaches it.
  Glimmary third(temp.path() / "third", {settings, run, {}, {}, {}});
  EXPECT_EQ(third.wait(), 0) << third.output();
  EXPECT_TRUE(next.wait_for(kReceived)) << next.output();
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(), 0);
}

TEST(ProcessTest, HungOwnerDoesNotAcceptActivation) {
  TempDir temp;
  const auto settings = temp.path() / "data" / "settings.json";
  Glimmary owner(temp.path() / "owner", {settings, {}, {}, {}, {}});
  ASSERT_TRUE(owner.running()) << owner.output();
  owner.signal(SIGSTOP);
  Glimmary second(temp.path() / "second", {settings, {}, {}, {}, {}});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.output().find(single_instance::kActivationNotAccepted), std::string::npos)
      << second.output();
  owner.signal(SIGCONT);
}

// Needs root, to start the owner as another user and connect to it as root.
TEST(ProcessTest, ConnectionFromAnotherUserIsRefused) {
  GLIMMARY_REQUIRE(::geteuid() == 0)
      << "needs root to run the owner as another user (the peer check alone is tested in "
         "single_instance_test)";
  constexpr uid_t kNobody = 65534;
  TempDir temp;
  ::chmod(temp.path().c_str(), 0711);
  const auto home = temp.path() / "nobody";
  const auto run = home / "run";
  fs::create_directories(run);
  for (const auto& dir : {home, run}) {
    ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
    ::chmod(dir.c_str(), 0700);
  }
  // The build tree may lie in a folder the other user cannot enter (a clone in a 0700 home):
  // that user runs a copy from a folder of its own.
  const auto bin = temp.path() / "bin";
  fs::create_directories(bin);
  ::chmod(bin.c_str(), 0755);
  const auto program = bin / "glimmary";
  ASSERT_TRUE(fs::copy_file(GLIMMARY_EXECUTABLE, program));
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  const auto settings = home / "data" / "settings.json";
  Glimmary owner(temp.path() / "owner", {settings, run, {}, kNobody, {}, {}, program});
  ASSERT_TRUE(owner.running()) << owner.output();

  EXPECT_EQ(send_raw(only_socket(run), single_instance::kActivationRequest), "");
  ASSERT_TRUE(owner.wait_for("Refused activation request from another user")) << owner.output();
  EXPECT_NE(owner.output().find("peer_uid=0"), std::string::npos) << owner.output();

  Glimmary second(temp.path() / "second", {settings, run, {}, kNobody, {}, {}, program});
  EXPECT_EQ(second.wait(), 0) << second.output();
  ASSERT_TRUE(owner.wait_for(kReceived)) << owner.output();
  owner.signal(SIGTERM);
  EXPECT_EQ(owner.wait(), 0);
  EXPECT_EQ(count_of(owner.output(), kReceived), 1u) << owner.output();
}

}  // namespace
}  // namespace glimmary::app::lib
