#pragma once

// The application context: entities, effects, globals, tasks, actions and quitting. See velm.hpp
// for the model. Everything here is main-thread only.

#include "velm/actions.hpp"
#include "velm/channel.hpp"
#include "velm/dispatcher.hpp"
#include "velm/invariant.hpp"
#include "velm/platform.hpp"
#include "velm/sync.hpp"
#include "velm/task.hpp"
#include "velm/timer.hpp"

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

namespace velm {

class App;
template <class T>
class Context;

using EntityId = std::uint64_t;

namespace detail {

class AppCore;

template <class F>
struct FutureResult;
template <class R>
struct FutureResult<Future<R>> {
  using type = R;
};

struct ErasedBox {
  virtual ~ErasedBox() = default;
};
template <class T>
struct Box final : ErasedBox {
  template <class F>
  explicit Box(F&& make) : value(std::forward<F>(make)()) {}
  T value;
};

// The counted part of an entity handle. When the last strong handle goes, the App releases the
// entity's value after the current update (and its effects) are done.
struct EntitySlot {
  EntitySlot(EntityId id, std::weak_ptr<AppCore> app) : id(id), app(std::move(app)) {}
  ~EntitySlot();
  EntityId id;
  std::weak_ptr<AppCore> app;
};

}  // namespace detail

template <class T>
class WeakEntity;

// A counted handle to an entity of type T. Copying takes another count; the entity's value lives
// while any strong handle does. Main thread only.
template <class T>
class Entity {
 public:
  EntityId id() const { return slot_->id; }
  WeakEntity<T> downgrade() const { return WeakEntity<T>(slot_); }
  friend bool operator==(const Entity& a, const Entity& b) { return a.slot_ == b.slot_; }

 private:
  friend class App;
  friend class WeakEntity<T>;
  friend class Context<T>;
  explicit Entity(std::shared_ptr<detail::EntitySlot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<detail::EntitySlot> slot_;
};

// A handle that does not keep the entity alive; upgrade() fails once it has been released.
template <class T>
class WeakEntity {
 public:
  WeakEntity() = default;
  std::optional<Entity<T>> upgrade() const {
    if (auto slot = slot_.lock()) return Entity<T>(std::move(slot));
    return std::nullopt;
  }
  EntityId id() const { return id_; }

 private:
  friend class Entity<T>;
  explicit WeakEntity(const std::shared_ptr<detail::EntitySlot>& slot)
      : slot_(slot), id_(slot->id) {}
  std::weak_ptr<detail::EntitySlot> slot_;
  EntityId id_ = 0;
};

// Keeps an observer or event handler registered; dropping it ends the registration.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept
      : app_(std::move(other.app_)), entity_(other.entity_), id_(std::exchange(other.id_, 0)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      app_ = std::move(other.app_);
      entity_ = other.entity_;
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ~Subscription() { reset(); }
  void reset();
  // Keeps the registration for as long as the observed entity lives.
  void detach() {
    app_.reset();
    id_ = 0;
  }

 private:
  friend class App;
  Subscription(std::weak_ptr<detail::AppCore> app, EntityId entity, std::uint64_t id)
      : app_(std::move(app)), entity_(entity), id_(id) {}
  std::weak_ptr<detail::AppCore> app_;
  EntityId entity_ = 0;
  std::uint64_t id_ = 0;
};

// How long App::quit waits for the work its quit hooks return.
inline constexpr Duration kQuitTimeout = std::chrono::seconds(1);

class App {
 public:
  explicit App(std::shared_ptr<Dispatcher> dispatcher,
               std::unique_ptr<Platform> platform = nullptr);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- Entities ----

  // Creates an entity holding `value`.
  template <class T>
  Entity<T> create(T value) {
    return create<T>([&](Context<T>&) -> T { return std::move(value); });
  }
  // Creates an entity whose value `build(cx)` returns; the builder may use the context (observe
  // other entities, spawn tasks, take its own weak handle).
  template <class T, class F>
  requires std::invocable < F&, Context<T>
  & > Entity<T> create(F&& build) {
    Scope scope(*this);
    auto slot = reserve_entity(typeid(T));
    Context<T> cx(*this, slot->id);
    insert_entity(slot->id, std::make_unique<detail::Box<T>>([&]() -> T { return build(cx); }));
    return Entity<T>(std::move(slot));
  }

  // Read access. Stops the process when the entity is being updated.
  template <class T>
  const T& read(const Entity<T>& entity) const {
    return static_cast<const detail::Box<T>*>(read_box(entity.id(), typeid(T)))->value;
  }

  // Mutating access: `f(T&, Context<T>&)`, returning what f returns. Updating an entity that is
  // already being updated stops the process. Notifications and events raised inside are
  // delivered after the outermost update returns.
  template <class T, class F>
  requires std::invocable < F&, T&, Context<T>
  & > decltype(auto) update(const Entity<T>& entity, F&& f) {
    Scope scope(*this);
    auto* box = static_cast<detail::Box<T>*>(lease(entity.id(), typeid(T)));
    Lease lease_guard(*this, entity.id());
    Context<T> cx(*this, entity.id());
    return f(box->value, cx);
  }

  // Runs the entity's observers (after the current update).
  template <class T>
  void notify(const Entity<T>& entity) {
    Scope scope(*this);
    push_notify(entity.id());
  }

  // `on_notify(app)` runs after each update in which the entity was notified (several
  // notifications of one update run it once).
  template <class T>
  Subscription observe(const Entity<T>& entity, std::move_only_function<void(App&)> on_notify) {
    return add_observer(entity.id(), [f = std::move(on_notify)](App& app) mutable {
      f(app);
      return true;
    });
  }

  // `on_event(event, app)` runs for each event of type E the entity emits.
  template <class E, class T>
  Subscription subscribe(const Entity<T>& entity,
                         std::move_only_function<void(const E&, App&)> on_event) {
    return add_subscriber(entity.id(), typeid(E),
                          [f = std::move(on_event)](App& app, const void* event) mutable {
                            f(*static_cast<const E*>(event), app);
                            return true;
                          });
  }

  // ---- Globals: one value per type, owned by the App ----

  template <class G>
  void set_global(G value) {
    set_global_box(typeid(G), std::make_unique<detail::Box<G>>([&] { return std::move(value); }));
  }
  template <class G>
  G* try_global() {
    auto* box = global_box(typeid(G));
    return box ? &static_cast<detail::Box<G>*>(box)->value : nullptr;
  }
  // Stops the process when no such global is set.
  template <class G>
  G& global() {
    auto* g = try_global<G>();
    invariant(g != nullptr, "a global was read before it was set");
    return *g;
  }
  template <class G>
  std::optional<G> remove_global() {
    auto box = take_global_box(typeid(G));
    if (!box) return std::nullopt;
    return std::optional<G>(std::move(static_cast<detail::Box<G>*>(box.get())->value));
  }

  // ---- Tasks ----

  // Starts `make()` (a callable returning Future<R>) on the main thread. The callable is kept
  // alive until the task ends, so a coroutine lambda may capture what it needs.
  template <class F>
  requires std::invocable<F&>
  auto spawn(F&& make) {
    using R = typename detail::FutureResult<std::invoke_result_t<F&>>::type;
    return spawn_future<R>(std::forward<F>(make));
  }

  // Runs `job()` on the background pool (short work); its result comes back to the main thread.
  // `name` is what the pools' shutdown logs should the job outlive it.
  template <class F>
  auto background_spawn(F&& job, std::string name = {}) {
    return spawn_off_main(std::forward<F>(job), false, std::move(name));
  }
  // Runs `job()` on a dedicated thread (work that blocks for long). A job that waits on
  // something outside ends when quit_token() (inside the job: this_job::quit_token()) fires.
  template <class F>
  auto blocking_spawn(F&& job, std::string name = {}) {
    return spawn_off_main(std::forward<F>(job), true, std::move(name));
  }

  // Runs `job(sender)` on the background pool, detached, and answers the receiving end; the
  // receiver sees the end of the channel when the job returns. capacity 0: unbounded.
  template <class Message, class F>
  Receiver<Message> background_stream(F&& job, std::size_t capacity = 0) {
    auto [tx, rx] = capacity == 0 ? unbounded<Message>() : bounded<Message>(capacity);
    dispatcher_->background(
        [job = std::forward<F>(job), tx = std::move(tx)]() mutable { job(std::move(tx)); });
    return std::move(rx);
  }

  // co_await app.timer(d): resumes after d on the dispatcher's clock.
  Sleep timer(Duration after) { return Sleep(*dispatcher_, after); }
  // co_await app.ready_within(task, d): true when the task's result arrived first (see timer.hpp).
  template <class T>
  ReadyWithin<T> ready_within(Task<T>& task, Duration after) {
    return ReadyWithin<T>(*dispatcher_, task, after);
  }

  // Cancelled as the application starts to quit, before the quit hooks run.
  CancellationToken quit_token() const { return dispatcher_->quit_token(); }

  Clock clock() const { return dispatcher_->clock(); }
  Instant now() const { return dispatcher_->clock().now(); }
  Dispatcher& dispatcher() { return *dispatcher_; }
  Platform& platform() { return *platform_; }

  // ---- Actions, key bindings, menus ----

  // An application-level handler, run by dispatch_action after the handlers registered before it.
  void on_action(const Action& action, std::move_only_function<void(App&)> handler);
  // Runs the application-level handlers of `action`; false when it has none.
  bool dispatch_action(const Action& action);
  // Adds bindings; a later binding of the same keystroke and context wins.
  void bind_keys(std::vector<KeyBinding> bindings);
  const std::vector<KeyBinding>& key_bindings() const { return key_bindings_; }
  // The action bound to the keystroke in `context` (a binding without context matches anywhere).
  std::optional<Action> action_for(const Keystroke& keystroke, std::string_view context = {}) const;
  void set_menus(std::vector<Menu> menus) { menus_ = std::move(menus); }
  const std::vector<Menu>& menus() const { return menus_; }

  // ---- Quitting ----

  // `hook(app)` runs when the application quits; it returns void or a Future<void> that quitting
  // waits for, at most kQuitTimeout in all. Hooks run in the order registered.
  template <class F>
  void on_quit(F hook) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, App&>>) {
      add_quit_hook([hook = std::move(hook)](App& app) mutable -> Future<void> {
        hook(app);
        return done();
      });
    } else {
      add_quit_hook(std::move(hook));
    }
  }
  // Cancels the quit token, runs the quit hooks, waits (bounded) for their work, then ends the
  // dispatcher's main loop.
  void quit();
  bool quitting() const { return quitting_; }

 private:
  template <class T>
  friend class Context;

  // Notifications, events and releases queued in an update are delivered when the outermost
  // Scope ends.
  struct Scope {
    explicit Scope(App& app) : app(app) { app.begin_effects(); }
    ~Scope() { app.end_effects(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    App& app;
  };
  struct Lease {
    Lease(App& app, EntityId id) : app(app), id(id) {}
    ~Lease() { app.unlease(id); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    App& app;
    EntityId id;
  };

  static Future<void> done() { co_return; }

  template <class R, class F>
  Task<R> spawn_future(F&& make) {
    auto state = std::make_shared<detail::TaskState<R>>(*dispatcher_);
    state->factory = std::forward<F>(make);
    auto future = state->factory();
    start_task(state, detail::drive(std::move(future), state.get()));
    return Task<R>(std::move(state));
  }

  template <class F>
  auto spawn_off_main(F&& job, bool blocking, std::string name) {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::TaskState<R>>(*dispatcher_);
    Job run = [state, job = std::forward<F>(job)]() mutable {
      if (state->is_cancelled()) return;
      if constexpr (std::is_void_v<R>) {
        job();
        state->complete();
      } else {
        state->complete(job());
      }
    };
    if (blocking) {
      dispatcher_->blocking(std::move(run), std::move(name));
    } else {
      dispatcher_->background(std::move(run), std::move(name));
    }
    return Task<R>(std::move(state));
  }

  static std::shared_ptr<detail::EntitySlot> slot_of(App& app, EntityId id);
  std::shared_ptr<detail::EntitySlot> reserve_entity(std::type_index type);
  void insert_entity(EntityId id, std::unique_ptr<detail::ErasedBox> value);
  detail::ErasedBox* lease(EntityId id, std::type_index type);
  void unlease(EntityId id);
  const detail::ErasedBox* read_box(EntityId id, std::type_index type) const;
  void push_notify(EntityId id);
  void push_event(EntityId id, std::type_index type, std::shared_ptr<const void> event);
  Subscription add_observer(EntityId id, std::move_only_function<bool(App&)> callback);
  Subscription add_subscriber(EntityId id, std::type_index type,
                              std::move_only_function<bool(App&, const void*)> callback);
  void begin_effects();
  void end_effects();
  void start_task(std::shared_ptr<detail::TaskCore> task, Future<void> driver);
  detail::ErasedBox* global_box(std::type_index type);
  void set_global_box(std::type_index type, std::unique_ptr<detail::ErasedBox> value);
  std::unique_ptr<detail::ErasedBox> take_global_box(std::type_index type);
  void add_quit_hook(std::move_only_function<Future<void>(App&)> hook);
  Future<void> finish_quit(std::vector<Task<void>> hooks);

  std::shared_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<Platform> platform_;
  std::shared_ptr<detail::AppCore> core_;
  std::vector<KeyBinding> key_bindings_;
  std::vector<Menu> menus_;
  bool quitting_ = false;
};

// What an update (or a builder) gets besides the value: the entity's own handle, notify, emit,
// observation tied to this entity, and tasks that hold it weakly.
template <class T>
class Context {
 public:
  Context(App& app, EntityId id) : app_(app), id_(id) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  App& app() { return app_; }
  EntityId entity_id() const { return id_; }
  Entity<T> entity() const;
  WeakEntity<T> weak_entity() const { return entity().downgrade(); }

  // Marks the entity changed; its observers run after the outermost update.
  void notify() { app_.push_notify(id_); }
  // Emits an event to the entity's subscribers for E, after the outermost update.
  template <class E>
  void emit(E event) {
    app_.push_event(id_, typeid(E), std::make_shared<const E>(std::move(event)));
  }

  // `on_notify(self, cx)` runs as an update of this entity whenever `other` is notified, as long
  // as this entity lives (and the subscription is kept or detached).
  template <class U>
  Subscription observe(const Entity<U>& other,
                       std::move_only_function<void(T&, Context<T>&)> on_notify) {
    return app_.add_observer(other.id(),
                             [self = weak_entity(), f = std::move(on_notify)](App& app) mutable {
                               auto strong = self.upgrade();
                               if (!strong) return false;
                               app.update(*strong, [&](T& value, Context<T>& cx) { f(value, cx); });
                               return true;
                             });
  }
  template <class E, class U>
  Subscription subscribe(const Entity<U>& other,
                         std::move_only_function<void(T&, const E&, Context<T>&)> on_event) {
    return app_.add_subscriber(
        other.id(), typeid(E),
        [self = weak_entity(), f = std::move(on_event)](App& app, const void* event) mutable {
          auto strong = self.upgrade();
          if (!strong) return false;
          app.update(*strong, [&](T& value, Context<T>& cx) {
            f(value, *static_cast<const E*>(event), cx);
          });
          return true;
        });
  }

  // Starts `make(weak_self, app)` (returning a Future) on the main thread; see App::spawn.
  template <class F>
  requires std::invocable<F&, WeakEntity<T>, App&> auto spawn(F&& make) {
    return app_.spawn([make = std::forward<F>(make), self = weak_entity(), &app = app_]() mutable {
      return make(self, app);
    });
  }

 private:
  App& app_;
  EntityId id_;
};

template <class T>
Entity<T> Context<T>::entity() const {
  return Entity<T>(App::slot_of(app_, id_));
}

}  // namespace velm
