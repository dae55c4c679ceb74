/*
 * Checks channels between threads and coroutines: capacity, order, closing, and what each side
 * sees when the other goes away. Background jobs use the blocking calls and main-thread tasks
 * await recv, while run_until_parked carries both to the point where they can get no further. A
 * message already queued is still delivered after a close, and the end shows only once the queue
 * is empty.
 */
#include "velm/channel.hpp"
#include "velm/app.hpp"
#include "velm/testing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedTrySendFailsWhenFullAndBlockingSendWaitsForRoom) {
  velm::TestApp t;
  auto [tx, rx] = velm::bounded<int>(8);
  // Fills all eight places; the plain send reports failure instead of waiting, so the ninth value
  // comes back as Full.
  for (int i = 1; i <= 8; ++i) ASSERT_TRUE(tx.send(i)) << i;
  auto ninth = tx.send(9);
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().kind, velm::SendError::Kind::Full);
  EXPECT_EQ(ninth.error().display(), "sending on a full channel");

  // Captures a copy of the sender, so the test keeps its own end of the channel.
  auto sender = t.app.background_spawn([tx = tx]() { return tx.send_blocking(9).has_value(); });
  t.dispatcher->run_until_parked();  // the job is parked in its send
  EXPECT_FALSE(sender.ready());
  // Taking 1 frees one place, which is enough for the blocked send of 9 to finish.
  EXPECT_EQ(rx.try_recv(), 1);
  t.dispatcher->run_until_parked();
  ASSERT_TRUE(sender.ready());
  std::vector<int> rest;
  while (auto v = rx.try_recv()) rest.push_back(*v);
  // 9 comes last: the blocked message joined behind the seven still queued.
  EXPECT_EQ(rest, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(Channel, ClosingIsSeenByTheReceiverAfterTheQueuedMessages) {
  velm::TestApp t;
  auto [tx, rx] = velm::unbounded<std::string>();
  ASSERT_TRUE(tx.send("a"));
  ASSERT_TRUE(tx.send("b"));
  // A copy made before the close shares the channel, so it sees the close and has its own send
  // refused.
  auto other_sender = tx;
  tx.close();
  EXPECT_TRUE(other_sender.is_closed());
  auto refused = other_sender.send("c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "sending on a closed channel");
  std::vector<std::string> got;
  bool ended = false;
  // The receiver moves into the task's callable; its loop ends when recv yields nothing, after "a"
  // and "b" were handed out.
  auto task = t.app.spawn([&, rx = std::move(rx)]() mutable -> velm::Future<void> {
    while (auto m = co_await rx.recv()) got.push_back(*m);
    ended = true;
  });
  t.dispatcher->run_until_parked();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ended);
}

TEST(Channel, DisconnectsWhenEverySenderOrTheReceiverIsGone) {
  velm::TestApp t;
  {
    auto [tx, rx] = velm::unbounded<int>();
    auto second = tx;
    ASSERT_TRUE(second.send(1));
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv(), 1);
    // Empty and not Closed, as second can still send.
    EXPECT_EQ(rx.try_recv().error().kind, velm::RecvError::Kind::Empty);  // one sender is left
    { auto gone = std::move(second); }
    // With no sender left and nothing queued, the blocking receive returns at once instead of
    // waiting forever.
    EXPECT_EQ(rx.recv_blocking(), std::nullopt);
    EXPECT_EQ(rx.try_recv().error().display(), "receiving on a closed channel");
  }
  {
    // A sender blocked on a full channel wakes with Closed when the receiver goes.
    auto [tx, rx] = velm::bounded<int>(1);
    // Uses up the single place, so the send of 2 has to block.
    ASSERT_TRUE(tx.send(1));
    auto blocked = t.app.background_spawn([tx = tx] { return tx.send_blocking(2); });
    t.dispatcher->run_until_parked();
    { auto gone = std::move(rx); }
    t.dispatcher->run_until_parked();
    // A job's result is read by awaiting it, so a small task turns the outcome into a bool that is
    // true just for a Closed error.
    auto result = t.app.spawn([&]() -> velm::Future<bool> {
      auto r = co_await blocked;
      co_return !r && r.error().kind == velm::SendError::Kind::Closed;
    });
    t.dispatcher->run_until_parked();
    EXPECT_TRUE(result.ready());
    EXPECT_TRUE(tx.is_closed());
  }
}

TEST(Channel, AsyncReceiveGetsMessagesFromAnotherThreadInOrder) {
  velm::TestApp t;
  // The job is handed the only sender, so its return is what ends the stream.
  auto rx = t.app.background_stream<int>([](velm::Sender<int> tx) {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(i));
  });
  std::vector<int> got;
  bool ended = false;
  auto task = t.app.spawn([&, rx = std::move(rx)]() mutable -> velm::Future<void> {
    while (auto m = co_await rx.recv()) got.push_back(*m);
    ended = true;  // the job returned and dropped its sender
  });
  t.dispatcher->run_until_parked();
  // An ASSERT, because the loop below indexes up to 99.
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
  EXPECT_TRUE(ended);
}

TEST(Channel, BoundedStreamMakesTheProducerWaitForTheMainThread) {
  velm::TestApp t;
  // With a capacity of 8 and 20 messages, the producer cannot finish until the main-thread task
  // has taken some; a lost wake-up on either side would leave the count short or hang the test.
  auto rx = t.app.background_stream<int>(
      [](velm::Sender<int> tx) {
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(tx.send_blocking(i));
      },
      8);
  int count = 0;
  auto task = t.app.spawn([&, rx = std::move(rx)]() mutable -> velm::Future<void> {
    while (co_await rx.recv()) ++count;
  });
  t.dispatcher->run_until_parked();
  EXPECT_EQ(count, 20);
}

}  // namespace
