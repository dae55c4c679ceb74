/*
 * Checks the waiting primitives with coroutines and real threads competing for them. The mutex
 * tests hold the lock first, let waiters queue up, then cancel or drop some and see who gets it in
 * the end. The token test covers callbacks, a suspended task and a blocked thread under one
 * cancel. The cell test lets several threads race to fill one value.
 */
#include "velm/sync.hpp"
#include "velm/app.hpp"
#include "velm/testing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(AsyncMutex, WaitersAreServedInOrderAndCancelledOnesNeverGetTheLock) {
  velm::TestApp t;
  velm::AsyncMutex<std::vector<std::string>> mutex;
  // Taken before any waiter exists, so the ones below have to queue.
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  auto waiter = [&](std::string name) {
    // name is copied into the task because the parameter of waiter is gone by the time the task
    // resumes; mutex and t outlive it and stay references.
    return t.app.spawn([&, name]() -> velm::Future<void> {
      auto guard = co_await mutex.lock();
      guard->push_back(name);
    });
  };
  auto a = waiter("a");
  auto b = waiter("b");
  auto c = waiter("c");
  // A background waiter between them, whose token is cancelled while it waits.
  velm::CancellationToken token;
  // Returns whether the lock was obtained, and a cancelled wait returns no guard, so "d" is not
  // pushed.
  auto d = t.app.background_spawn([&] {
    auto guard = mutex.lock_blocking(&token);
    if (guard) (*guard)->push_back("d");
    return guard.has_value();
  });
  t.dispatcher->run_until_parked();
  auto e = waiter("e");
  t.dispatcher->run_until_parked();
  // Dropping the task takes b out of the queue, so the handover skips it.
  b.reset();  // cancelled while waiting
  token.cancel();
  t.dispatcher->run_until_parked();
  EXPECT_TRUE(d.ready());
  EXPECT_FALSE(mutex.try_lock());  // still held, and the queue is served in order
  // The lock now goes from a to c to e, each guard passing it on when its task ends.
  holder.reset();
  t.dispatcher->run_until_parked();
  // Succeeds only when the lock is free and nobody is queued, which shows that neither b nor d was
  // left behind.
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  // d joined the queue after c only if the job ran before e was spawned; either way it is out.
  EXPECT_EQ(**guard, (std::vector<std::string>{"a", "c", "e"}));
}

TEST(AsyncMutex, AWaiterHandedTheLockButDroppedPassesItOn) {
  velm::TestApp t;
  velm::AsyncMutex<int> mutex;
  auto holder = mutex.try_lock();
  auto first = t.app.spawn([&]() -> velm::Future<void> {
    auto guard = co_await mutex.lock();
    *guard = 1;
  });
  auto second = t.app.spawn([&]() -> velm::Future<void> {
    auto guard = co_await mutex.lock();
    *guard += 10;
  });
  t.dispatcher->run_until_parked();
  holder.reset();  // the lock passes to `first`, whose wake-up is queued...
  first.reset();   // ...but it is dropped before it runs
  t.dispatcher->run_until_parked();
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  // 10 means that just second ran; had first run as well, the value would be 11.
  EXPECT_EQ(**guard, 10);
}

TEST(CancellationToken, CopiesShareOneFlagAndWaitersWake) {
  velm::TestApp t;
  velm::CancellationToken token;
  auto copy = token;
  int callbacks = 0;
  // Adds 1 per call while the dropped callback would add 100, so the final count tells which ran
  // and how often.
  auto registration = copy.on_cancel([&] { ++callbacks; });
  auto dropped = copy.on_cancel([&] { callbacks += 100; });
  dropped.reset();
  bool resumed = false;
  auto task = t.app.spawn([&]() -> velm::Future<void> {
    co_await token.cancelled();
    resumed = true;
  });
  auto blocked = t.app.background_spawn([copy] { copy.wait_blocking(); });
  t.dispatcher->run_until_parked();
  // Both waiters must still be waiting here, otherwise their later wake-up would prove nothing.
  EXPECT_FALSE(resumed);
  EXPECT_FALSE(blocked.ready());
  token.cancel();
  // A second cancel finds the flag already set and returns, so the callback count stays at 1.
  token.cancel();
  t.dispatcher->run_until_parked();
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(blocked.ready());
  EXPECT_EQ(callbacks, 1);
  int late = 0;
  // On a token already cancelled the callback runs inside on_cancel itself, so late is 1 without
  // running the dispatcher.
  auto after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  // A new token has a state of its own and is untouched by the cancel above.
  EXPECT_FALSE(velm::CancellationToken().is_cancelled());
}

TEST(OnceCell, InitialisesOnceAcrossThreads) {
  velm::OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  // Atomic so that two initialisers running at once, the very failure looked for, would still be
  // counted correctly.
  std::atomic<int> inits = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      EXPECT_EQ(cell.get_or_init([&] {
        ++inits;
        return std::string("value");
      }),
                "value");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(inits.load(), 1);
  // The cell is full, so set refuses and the first value stays.
  EXPECT_FALSE(cell.set("other"));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), "value");
}

}  // namespace
