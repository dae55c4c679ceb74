/*
 * Checks the rules by which the App owns entities and delivers their news. Notifications and
 * events raised inside an update are held back until the outermost update returns, and so is the
 * destruction of an entity whose last handle went meanwhile. Subscriptions, weak handles and
 * globals are tested for what happens once they are dropped. The quit tests run on the test
 * dispatcher, whose clock is moved by hand, so the timeout costs no real time.
 */
#include "velm/app.hpp"
#include "velm/testing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Counter {
  int value = 0;
};

struct Changed {
  int value;
};

// Counts its own destruction, to see when the App releases a value.
struct Tracked {
  explicit Tracked(int* destroyed) : destroyed(destroyed) {}
  // Moving clears the source's pointer, so the temporaries passed through create do not count and
  // the increment comes from the final owner alone.
  Tracked(Tracked&& other) noexcept : destroyed(std::exchange(other.destroyed, nullptr)) {}
  ~Tracked() {
    if (destroyed) ++*destroyed;
  }
  int* destroyed;
};

// Nests an update of counter inside one of other. The observer has to wait for the outer one, and
// then sees the final value 2, not the 1 that was set when notify was called.
TEST(App, ObserverRunsAfterTheUpdateThatNotified) {
  velm::TestApp t;
  auto counter = t.app.create<Counter>(Counter{});
  auto other = t.app.create<Counter>(Counter{});
  std::vector<std::string> log;
  // The observer is handed the app and reads the entity afresh, which is possible because no
  // update of counter is in progress by then.
  auto sub = t.app.observe(counter, [&](velm::App& app) {
    log.push_back("observer sees " + std::to_string(app.read(counter).value));
  });
  t.app.update(other, [&](Counter&, velm::Context<Counter>&) {
    log.push_back("outer begins");
    t.app.update(counter, [&](Counter& c, velm::Context<Counter>& cx) {
      c.value = 1;
      cx.notify();
      cx.notify();  // one delivery per update
      c.value = 2;
    });
    log.push_back("inner returned");
  });
  log.push_back("outer returned");
  // "observer sees 2" stands before "outer returned": delivery happens within the outer update
  // call, after its callback has ended.
  EXPECT_EQ(log, (std::vector<std::string>{"outer begins", "inner returned", "observer sees 2",
                                           "outer returned"}));

  sub.reset();
  t.app.update(counter, [](Counter&, velm::Context<Counter>& cx) { cx.notify(); });
  // Still the four entries from before, since resetting the subscription stopped the delivery.
  EXPECT_EQ(log.size(), 4u);
}

TEST(App, EventsReachSubscribersOfTheirTypeAfterTheUpdate) {
  velm::TestApp t;
  auto counter = t.app.create<Counter>(Counter{});
  std::vector<int> seen;
  bool inside = false;
  auto sub = t.app.subscribe<Changed>(counter, [&](const Changed& e, velm::App&) {
    // inside is true for as long as the callback emits, so a delivery made directly from emit
    // would fail here.
    EXPECT_FALSE(inside);
    seen.push_back(e.value);
  });
  // Listens to the same entity for another type; a -1 in seen would mean that events were not
  // sorted by type.
  auto other = t.app.subscribe<int>(counter, [&](const int&, velm::App&) { seen.push_back(-1); });
  t.app.update(counter, [&](Counter&, velm::Context<Counter>& cx) {
    inside = true;
    cx.emit(Changed{1});
    cx.emit(Changed{2});
    inside = false;
  });
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  // Assigning an empty subscription ends the old one, so the event with value 3 reaches nobody.
  sub = {};
  t.app.update(counter, [&](Counter&, velm::Context<Counter>& cx) { cx.emit(Changed{3}); });
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(App, WeakHandleFailsToUpgradeAfterTheEntityIsReleased) {
  velm::TestApp t;
  int destroyed = 0;
  auto entity = t.app.create<Tracked>(Tracked(&destroyed));
  auto weak = entity.downgrade();
  auto copy = entity;
  // Assigning a handle to the same entity must leave the count right: releasing the old one first
  // could destroy the entity too early.
  entity = copy;
  ASSERT_TRUE(weak.upgrade());
  // copy now refers to a second entity, whose null pointer keeps its destruction out of the count.
  copy = t.app.create<Tracked>(Tracked(nullptr));
  EXPECT_TRUE(weak.upgrade());  // `entity` still counts
  EXPECT_EQ(destroyed, 0);
  { auto last = std::move(entity); }
  // Moving into last left entity empty, so the end of that block released the final strong handle.
  EXPECT_FALSE(weak.upgrade());
  EXPECT_EQ(destroyed, 1);
}

TEST(App, ReleaseInsideAnUpdateWaitsForTheUpdateToReturn) {
  velm::TestApp t;
  int destroyed = 0;
  std::optional<velm::Entity<Tracked>> held = t.app.create<Tracked>(Tracked(&destroyed));
  auto host = t.app.create<Counter>(Counter{});
  t.app.update(host, [&](Counter&, velm::Context<Counter>&) {
    // Drops the last handle in the middle of an update of a different entity; the destructor must
    // still wait.
    held.reset();
    EXPECT_EQ(destroyed, 0);
  });
  EXPECT_EQ(destroyed, 1);
}

struct Follower {
  int seen = 0;
  velm::Subscription watch;
};

TEST(App, ContextObservationUpdatesTheObserverWhileItLives) {
  velm::TestApp t;
  auto source = t.app.create<Counter>(Counter{});
  auto follower = t.app.create<Follower>([&](velm::Context<Follower>& cx) {
    Follower f;
    // Detached, so the observation is not bound to a subscription object and ends with the
    // follower itself.
    cx.observe(source, [&](Follower& self, velm::Context<Follower>&) {
        self.seen = t.app.read(source).value;
      }).detach();
    return f;
  });
  t.app.update(source, [](Counter& c, velm::Context<Counter>& cx) {
    c.value = 7;
    cx.notify();
  });
  EXPECT_EQ(t.app.read(follower).seen, 7);
  // Assigning the new follower drops the only handle to the old one. The next notify must not
  // reach it, and the new one, which observes nothing, keeps 0.
  follower = t.app.create<Follower>(Follower{});  // the observer is released
  t.app.update(source, [](Counter& c, velm::Context<Counter>& cx) {
    c.value = 8;
    cx.notify();
  });
  EXPECT_EQ(t.app.read(follower).seen, 0);
}

TEST(App, GlobalsAreSetReadAndRemoved) {
  velm::TestApp t;
  EXPECT_EQ(t.app.try_global<std::string>(), nullptr);
  t.app.set_global(std::string("a"));
  // global returns a reference to the stored value, so appending changes it in place: "a" becomes
  // "ab".
  t.app.global<std::string>() += "b";
  EXPECT_EQ(t.app.global<std::string>(), "ab");
  t.app.set_global(std::string("c"));
  // Setting "c" replaced "ab" instead of adding a second value, so one removal empties the slot
  // and the next finds nothing.
  EXPECT_EQ(t.app.remove_global<std::string>(), std::optional<std::string>("c"));
  EXPECT_FALSE(t.app.remove_global<std::string>());
}

TEST(App, QuitRunsHooksInOrderAndWaitsForTheirWork) {
  velm::TestApp t;
  std::vector<std::string> log;
  auto [tx, rx] = velm::unbounded<int>();
  t.app.on_quit([&](velm::App&) { log.push_back("first"); });
  // This hook returns a future that waits on the channel, which lets the test decide when its work
  // ends.
  t.app.on_quit([&, rx = std::move(rx)](velm::App&) mutable -> velm::Future<void> {
    log.push_back("second");
    co_await rx.recv();
    log.push_back("second done");
  });
  t.app.quit();
  t.dispatcher->run_until_parked();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
  // Both hooks have started, but the second is still waiting for a message, and that holds back
  // the stop.
  EXPECT_FALSE(t.dispatcher->stopped());
  ASSERT_TRUE(tx.send(1));
  t.dispatcher->run_until_parked();
  EXPECT_TRUE(t.dispatcher->stopped());
  EXPECT_EQ(log.back(), "second done");
}

TEST(App, QuitGivesUpOnHookWorkAfterTheTimeout) {
  velm::TestApp t;
  bool finished = false;
  t.app.on_quit([&](velm::App& app) -> velm::Future<void> {
    co_await app.timer(std::chrono::hours(1));
    finished = true;
  });
  t.app.quit();
  t.app.quit();  // a second request changes nothing
  t.dispatcher->run_until_parked();
  EXPECT_FALSE(t.dispatcher->stopped());
  // Reaches the timeout on the fake clock while the hook still waits for its one-hour timer.
  t.dispatcher->advance_clock(velm::kQuitTimeout);
  EXPECT_TRUE(t.dispatcher->stopped());
  // Moves well past that hour, so a hook that was still alive would set finished.
  t.dispatcher->advance_clock(std::chrono::hours(2));
  EXPECT_FALSE(finished);  // cancelled with the quit
}

TEST(AppDeath, UpdatingAnEntityInsideItsOwnUpdateStopsTheProcess) {
  // The child process runs the whole block again from the start, so the app is built inside the
  // statement and not before it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        velm::TestApp t;
        auto c = t.app.create<Counter>(Counter{});
        t.app.update(c, [&](Counter&, velm::Context<Counter>&) {
          t.app.update(c, [](Counter&, velm::Context<Counter>&) {});
        });
      },
      "an entity was updated while it was already being updated");
}

}  // namespace
