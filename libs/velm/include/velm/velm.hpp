#pragma once

// velm: the application runtime of Glimmary.
//
// Ownership. One App per process, on the main thread. It owns every entity (the stores and
// views), every global, the application-level action handlers, key bindings, menus and quit
// hooks. Code holds entities through counted Entity<T> handles (a store keeps handles of the
// stores it needs) or WeakEntity<T> handles (tasks and observers, so that they never keep a store
// alive); the value is released when the last strong handle goes. Everything that touches an
// entity runs on the main thread, inside App::update (mutating) or App::read. Work off the main
// thread never sees an entity: it gets copies of what it needs and reports back over a channel or
// through its Task's result.
//
// Effects. Inside an update, cx.notify() marks the entity changed and cx.emit(event) raises an
// event; observers (App::observe, Context::observe) and subscribers (subscribe) run after the
// outermost update has returned, in the order raised, so a handler never sees half-made state and
// may update anything. Dropping the Subscription ends the registration.
//
// Work. A Future<T> is a coroutine that runs on the main thread; App::spawn starts one and
// answers a Task<T>. background_spawn (short jobs, a small pool) and blocking_spawn (jobs that
// block for long, a thread each) run a plain function off the main thread and also answer a Task.
// A store keeps its Tasks in fields: replacing or dropping a Task cancels it, so a cancelled
// future never resumes and a cancelled job's result never arrives. A store that must also reject
// results of older attempts keeps a generation counter and compares it when a result comes in.
// Timers (App::timer, App::ready_within) run on the dispatcher's Clock.
//
// A store, written the one way:
//
//   struct SaveResult { std::uint64_t generation; bool ok; };
//
//   class NotesStore {
//    public:
//     // A command: change state now, start the slow part off the main thread.
//     void save(std::string text, velm::Context<NotesStore>& cx) {
//       text_ = std::move(text);
//       const std::uint64_t generation = ++generation_;
//       auto job = cx.app().background_spawn([text = text_, generation] {
//         return SaveResult{generation, write_file(text)};
//       });
//       // The new task replaces (cancels) the previous one.
//       save_task_ = cx.spawn([job = std::move(job)](velm::WeakEntity<NotesStore> self,
//                                                   velm::App& app) mutable -> velm::Future<void> {
//         SaveResult result = co_await job;
//         auto store = self.upgrade();
//         if (!store) co_return;  // the store is gone: drop the result
//         app.update(*store, [&](NotesStore& s, auto& cx) { s.apply(result, cx); });
//       });
//       cx.notify();
//     }
//
//    private:
//     void apply(const SaveResult& result, velm::Context<NotesStore>& cx) {
//       if (result.generation != generation_) return;  // stale: a newer save is under way
//       saved_ = result.ok;
//       cx.notify();
//     }
//     std::string text_;
//     std::uint64_t generation_ = 0;
//     bool saved_ = false;
//     velm::Task<void> save_task_;
//   };
//
//   auto notes = app.create<NotesStore>(NotesStore{});
//   app.update(notes, [](NotesStore& s, auto& cx) { s.save("hello", cx); });
//
// Long-running workers (a save worker, a download) go on blocking_spawn and end when their
// request channel disconnects or their CancellationToken fires; a stream of progress comes back
// over a channel that a main-thread task drains with co_await rx.recv(). Write that loop as
// `for (;;) { auto message = co_await rx.recv(); if (!message) break; ... }`: g++ 12 miscompiles a
// co_await inside a while condition at -O2.
//
// Tests. velm::TestApp gives an App on the TestDispatcher (velm/testing.hpp): nothing runs until
// the test calls run_until_parked(), which also waits for background jobs to finish or park, and
// the clock moves only with advance_clock(d), which fires due timers in order. So every timing
// rule of a store (a 480 ms wait, a 90 s timeout) is tested in milliseconds of real time without
// sleeping. On the desktop, velm-qt's dispatcher runs the same App on the Qt event loop.
//
// Threads. Entities, handles, Tasks, Subscriptions and App are main-thread only (checked where it
// is cheap). Channels, CancellationToken, AsyncMutex, OnceCell, Clock and Dispatcher::post are safe
// from any thread. A broken invariant stops the process: velm::invariant(cond, message).

#include "velm/actions.hpp"
#include "velm/app.hpp"
#include "velm/channel.hpp"
#include "velm/dispatcher.hpp"
#include "velm/invariant.hpp"
#include "velm/platform.hpp"
#include "velm/sync.hpp"
#include "velm/task.hpp"
#include "velm/timer.hpp"
