#include "platform/single_instance.hpp"

#include <gm-log/log.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace glimmary::platform::single_instance {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  explicit TempDir(std::string prefix = "/tmp/gm-si-") {
    std::string pattern = prefix + "XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A sender that counts its items and can pretend its receiver is gone.
struct Counter {
  std::shared_ptr<std::atomic<int>> items = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(true);
  ActivationSender sender() {
    return [items = items, open = open](ActivationReply reply) {
      if (*open) ++*items;
      reply(*open);
    };
  }
};

// An owner whose main loop is blocked: the requests are handed over and never answered.
struct HungMainLoop {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<ActivationReply>> owed =
      std::make_shared<std::vector<ActivationReply>>();
  ActivationSender sender() {
    return [mutex = mutex, owed = owed](ActivationReply reply) {
      std::lock_guard lock(*mutex);
      owed->push_back(std::move(reply));
    };
  }
  std::size_t count() {
    std::lock_guard lock(*mutex);
    return owed->size();
  }
};

// A client connected to the owner's socket (a path that fits an address); -1 when it cannot.
int connect_to(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket.string();
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  std::copy(path.begin(), path.end(), addr.sun_path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string identity_of(const fs::path& dir) {
  auto id = instance_identity(dir);
  EXPECT_TRUE(id.has_value()) << id.error();
  return id.value_or("");
}

TEST(InstanceIdentityTest, NamesTheUserAndTheFolder) {
  TempDir temp;
  fs::create_directory(temp.path() / "a");
  fs::create_directory(temp.path() / "b");
  auto a = identity_of(temp.path() / "a");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a, identity_of(temp.path() / "a" / "."));
  EXPECT_NE(a, identity_of(temp.path() / "b"));
  // A folder moved to another name keeps its identity.
  fs::rename(temp.path() / "a", temp.path() / "moved");
  EXPECT_EQ(a, identity_of(temp.path() / "moved"));

  auto missing = instance_identity(temp.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "Cannot identify application data directory: No such file or directory");
}

TEST(OwnershipDirTest, PrefersAnAbsoluteRuntimeDir) {
  EXPECT_EQ(ownership_dir({{"XDG_RUNTIME_DIR", "/run/user/7"}}, "/data"), "/run/user/7");
  EXPECT_EQ(ownership_dir({{"XDG_RUNTIME_DIR", "run"}}, "/data"), "/data");
  EXPECT_EQ(ownership_dir({{"XDG_RUNTIME_DIR", ""}}, "/data"), "/data");
  EXPECT_EQ(ownership_dir({}, "/data"), "/data");
}

// The real refusal of another user's connection is exercised by lib_test when it runs as root.
TEST(PeerCheckTest, AcceptsOnlyTheOwnersUser) {
  EXPECT_TRUE(peer_allowed(ucred{.pid = 10, .uid = 1000, .gid = 1000}, 1000));
  EXPECT_FALSE(peer_allowed(ucred{.pid = 10, .uid = 0, .gid = 0}, 1000));
  EXPECT_FALSE(peer_allowed(ucred{.pid = 10, .uid = 1001, .gid = 1000}, 1000));
}

TEST(AcquireTest, SecondAcquisitionActivatesTheOwnerOnce) {
  TempDir temp;
  const std::string id(64, 'a');
  Counter owner_items;
  gm_log::Capture capture;
  auto first = acquire(temp.path(), id, owner_items.sender());
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(std::holds_alternative<Owned>(*first));
  EXPECT_TRUE(capture.find("Single-instance ownership acquired",
                           {{"operation", "single_instance"}, {"outcome", "primary"}}));
  struct stat info {};
  ASSERT_EQ(::stat(socket_path(temp.path(), id).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  Counter second_items;
  auto second = acquire(temp.path(), id, second_items.sender());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(std::holds_alternative<ActivatedExisting>(*second));
  EXPECT_EQ(*owner_items.items, 1);
  EXPECT_EQ(*second_items.items, 0);

  // Another identity in the same folder is a separate instance.
  auto other = acquire(temp.path(), std::string(64, 'b'), Counter().sender());
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_TRUE(std::holds_alternative<Owned>(*other));

  // After the release the next acquisition owns at once and the socket is gone meanwhile.
  std::get<Owned>(*first).ownership.release();
  EXPECT_FALSE(fs::exists(socket_path(temp.path(), id)));
  auto next = acquire(temp.path(), id, Counter().sender());
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_TRUE(std::holds_alternative<Owned>(*next));
}

TEST(AcquireTest, ClosedChannelIsNotAccepted) {
  TempDir temp;
  const std::string id(64, 'c');
  Counter owner_items;
  auto owner = acquire(temp.path(), id, owner_items.sender());
  ASSERT_TRUE(owner.has_value());
  *owner_items.open = false;
  auto second = acquire(temp.path(), id, Counter().sender());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), kActivationNotAccepted);
}

// The listener thread itself is fine, but the main loop never takes the request: the second
// start is told no, and a reply that comes much later goes nowhere.
TEST(AcquireTest, OwnerWhoseMainLoopDoesNotAnswerDoesNotAcceptActivation) {
  TempDir temp;
  const std::string id(64, 'h');
  HungMainLoop hung;
  gm_log::Capture capture;
  auto owner = acquire(temp.path(), id, hung.sender());
  ASSERT_TRUE(owner.has_value()) << owner.error();
  auto second = acquire(temp.path(), id, Counter().sender());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), kActivationNotAccepted);
  EXPECT_EQ(hung.count(), 1u);
  EXPECT_TRUE(capture.find("Activation request not taken by the main loop in time",
                           {{"reason", "main_loop_busy"}}));
  for (auto& reply : *hung.owed) reply(true);
  // A reply dropped unanswered (the loop ended first) says no.
  auto other = acquire(temp.path(), std::string(64, 'i'), [](ActivationReply) {});
  ASSERT_TRUE(other.has_value());
  auto refused = acquire(temp.path(), std::string(64, 'i'), Counter().sender());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kActivationNotAccepted);
}

// Each connection has its own short limit: idle connections from the same user do not hold up
// a real second start behind them.
TEST(AcquireTest, IdleConnectionsDoNotBlockASecondStart) {
  TempDir temp;
  const std::string id(64, 'j');
  Counter owner_items;
  auto owner = acquire(temp.path(), id, owner_items.sender());
  ASSERT_TRUE(owner.has_value()) << owner.error();
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(connect_to(socket_path(temp.path(), id)));
    ASSERT_GE(idle.back(), 0);
  }
  // Served beside the idle ones: after eight request limits in a row it would be too late.
  auto second = acquire(temp.path(), id, Counter().sender());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(std::holds_alternative<ActivatedExisting>(*second));
  EXPECT_EQ(*owner_items.items, 1);
  for (int fd : idle) {
    char byte = 0;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // each closed after its own limit, unanswered
    ::close(fd);
  }
}

TEST(AcquireTest, MalformedRequestIsIgnored) {
  TempDir temp;
  const std::string id(64, 'd');
  Counter owner_items;
  gm_log::Capture capture;
  auto owner = acquire(temp.path(), id, owner_items.sender());
  ASSERT_TRUE(owner.has_value());
  for (std::string request : {std::string("activate"), std::string(kActivationRequest) + "x",
                              std::string(kActivationRequest.substr(1))}) {
    SCOPED_TRACE(request);
    const int fd = connect_to(socket_path(temp.path(), id));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    ::shutdown(fd, SHUT_WR);
    char reply = 0;
    EXPECT_EQ(::recv(fd, &reply, 1, 0), 0);  // closed without a reply
    ::close(fd);
  }
  EXPECT_EQ(*owner_items.items, 0);
  EXPECT_EQ(capture.count("Ignored malformed activation request"), 3u);
  // The owner still serves a proper request.
  auto second = acquire(temp.path(), id, Counter().sender());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*owner_items.items, 1);
}

TEST(AcquireTest, SocketPathLongerThanAnAddressStillWorks) {
  TempDir temp;
  auto deep = temp.path() / std::string(60, 'x') / std::string(60, 'y');
  fs::create_directories(deep);
  const std::string id(64, 'e');
  ASSERT_GT(socket_path(deep, id).string().size(), sizeof(sockaddr_un::sun_path));
  Counter owner_items;
  auto owner = acquire(deep, id, owner_items.sender());
  ASSERT_TRUE(owner.has_value()) << owner.error();
  auto second = acquire(deep, id, Counter().sender());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(std::holds_alternative<ActivatedExisting>(*second));
  EXPECT_EQ(*owner_items.items, 1);
}

// The lock is held but no owner ever listens: the search gives up after its limit.
TEST(AcquireTest, LockedWithoutSocketReportsUnavailableActivation) {
  TempDir temp;
  const std::string id(64, 'f');
  int holder = ::open(lock_path(temp.path(), id).c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  auto second = acquire(temp.path(), id, Counter().sender());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), kActivationUnavailable);
  ::close(holder);
  // The lock's holder is gone (as after a crash): the next start owns at once.
  auto next = acquire(temp.path(), id, Counter().sender());
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_TRUE(std::holds_alternative<Owned>(*next));
}

TEST(AcquireTest, UnusableFolderIsAnOwnershipError) {
  TempDir temp;
  auto second = acquire(temp.path() / "missing", std::string(64, '0'), Counter().sender());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Cannot open Glimmary instance ownership: No such file or directory");
}

}  // namespace
}  // namespace glimmary::platform::single_instance
