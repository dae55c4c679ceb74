/*
 * Runs the entity store, effect queue, tasks and shutdown behind App, with the shared state held
 * in one AppCore. Mutations happen between begin_effects and end_effects; notifications, events
 * and releases raised meanwhile are queued, and flush delivers them when the depth returns to
 * zero. Entity slots, subscriptions and tasks refer back to the core, and each copes with the core
 * having gone first. Tasks are coroutines resumed through resume_in, which tracks the current task
 * and delays destruction of a frame that is still running. Quitting runs the hooks as tasks under
 * one shared deadline, then stops the dispatcher.
 */
#include "velm/app.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace velm {
namespace detail {

// Shared between an entity's list and the copy deliver iterates. The active flag lets a listener
// removed halfway through a delivery be skipped although the copy still holds it.
struct Listener {
  std::uint64_t id = 0;
  std::type_index type = typeid(void);
  bool active = true;
  std::move_only_function<bool(App&, const void*)> callback;  // false: remove me
};

struct Record {
  std::unique_ptr<ErasedBox> value;
  std::type_index type = typeid(void);
  // Weak, so the record does not keep its own entity alive; the handles own the slot, and its
  // destructor queues the release.
  std::weak_ptr<EntitySlot> slot;
  // True while the value is being built or updated; lease and read_box refuse access meanwhile.
  bool leased = false;
  bool notify_pending = false;
  std::vector<std::shared_ptr<Listener>> observers;
  std::vector<std::shared_ptr<Listener>> subscribers;
};

struct Effect {
  enum class Kind : std::uint8_t { Notify, Event };
  Kind kind;
  EntityId id;
  std::type_index type = typeid(void);
  std::shared_ptr<const void> event;
};

using ActionHandler = std::move_only_function<void(App&)>;

class AppCore {
 public:
  explicit AppCore(App& app) : app(app) {}

  // Called when an entity's last slot reference goes. With no scope open the value is dropped at
  // once; otherwise it waits for the outermost scope to end, so an update never loses the value it
  // is working on.
  void release(EntityId id) {
    if (destroying) return;
    releases.push_back(id);
    if (depth == 0) flush();
  }

  void unsubscribe(EntityId entity, std::uint64_t id) {
    auto it = entities.find(entity);
    if (it == entities.end()) return;
    auto drop = [&](std::vector<std::shared_ptr<Listener>>& list) {
      for (auto& l : list) {
        if (l->id == id) l->active = false;
      }
      std::erase_if(list, [&](const auto& l) { return l->id == id; });
    };
    drop(it->second.observers);
    drop(it->second.subscribers);
  }

  void deliver(const Effect& effect) {
    auto it = entities.find(effect.id);
    if (it == entities.end()) return;  // released meanwhile
    std::vector<std::shared_ptr<Listener>> listeners;
    if (effect.kind == Effect::Kind::Notify) {
      // Cleared before the observers run, so a notify from inside an observer queues another round
      // instead of being lost.
      it->second.notify_pending = false;
      // Copied because callbacks may add or remove listeners; ones added now first hear the next
      // effect.
      listeners = it->second.observers;
    } else {
      for (const auto& l : it->second.subscribers) {
        if (l->type == effect.type) listeners.push_back(l);
      }
    }
    for (const auto& l : listeners) {
      if (!l->active) continue;  // dropped by an earlier listener
      // Keeps updates made by the callback from counting as outermost; what they raise joins the
      // queue that flush is already draining.
      ++depth;
      bool keep = l->callback(app, effect.event.get());
      --depth;
      if (!keep) unsubscribe(effect.id, l->id);
    }
  }

  // Delivers queued effects and releases until none is left. Runs when the outermost scope ends.
  void flush() {
    if (flushing || destroying) return;
    flushing = true;
    for (;;) {
      // Effects go before releases: if an update emits an event and then drops the last handle,
      // subscribers still receive the event before the entity is erased. The queue is checked
      // again after each release, since a destructor may have raised more.
      if (!effects.empty()) {
        Effect effect = std::move(effects.front());
        effects.pop_front();
        deliver(effect);
        continue;
      }
      if (!releases.empty()) {
        EntityId id = releases.front();
        releases.pop_front();
        auto it = entities.find(id);
        if (it == entities.end()) continue;
        // Moved out and erased before destruction, so the value's destructor can change the map
        // without invalidating the iterator.
        Record record = std::move(it->second);
        entities.erase(it);
        ++depth;
        record = Record{};  // the value's destructor may release, notify or cancel more
        --depth;
        continue;
      }
      break;
    }
    flushing = false;
  }

  Record& record(EntityId id) {
    auto it = entities.find(id);
    invariant(it != entities.end(), "an entity was used after it was released");
    return it->second;
  }

  App& app;
  std::unordered_map<EntityId, Record> entities;
  EntityId next_entity = 1;
  std::uint64_t next_listener = 1;
  std::deque<Effect> effects;
  std::deque<EntityId> releases;
  int depth = 0;
  bool flushing = false;
  bool destroying = false;
  std::unordered_map<std::type_index, std::unique_ptr<ErasedBox>> globals;
  // Non-owning; start_task adds the pointer and the TaskCore destructor removes it.
  std::unordered_set<TaskCore*> tasks;
  std::unordered_map<std::string, std::vector<std::shared_ptr<ActionHandler>>> action_handlers;
  std::vector<std::move_only_function<Future<void>(App&)>> quit_hooks;
};

EntitySlot::~EntitySlot() {
  if (auto core = app.lock()) core->release(id);
}

// ---- Tasks ----

namespace {
thread_local TaskCore* g_current_task = nullptr;
}

TaskCore*& current_task() {
  return g_current_task;
}

TaskCore& require_current_task() {
  invariant(g_current_task != nullptr, "a velm future was awaited outside a velm task");
  return *g_current_task;
}

TaskCore::~TaskCore() {
  destroy_root();
  if (app) app->tasks.erase(this);
}

void TaskCore::destroy_root() {
  // The member is emptied before the frame is destroyed, so a nested call from a destructor in
  // that frame finds nothing to destroy twice.
  if (root) std::exchange(root, {}).destroy();
}

// A task may cancel itself while its coroutine is on the stack; destroying the frame then would
// free memory still in use.
void TaskCore::cancel() {
  cancelled_.store(true, std::memory_order_release);
  if (running == 0) destroy_root();  // else resume_in destroys it when the coroutine suspends
}

// Resumes can nest, so the previous current task is restored afterwards and running is a count,
// not a flag. Only the outermost resume of a cancelled task destroys its frame.
void resume_in(TaskCore* task, std::coroutine_handle<> handle) {
  if (task->is_cancelled()) return;
  auto keep = task->shared_from_this();  // the task may drop its own handle while it runs
  TaskCore* previous = std::exchange(g_current_task, task);
  ++task->running;
  handle.resume();
  --task->running;
  g_current_task = previous;
  if (task->is_cancelled() && task->running == 0) task->destroy_root();
}

WakeSlot make_waker(std::coroutine_handle<> handle) {
  return std::make_shared<Waker>(Waker{&require_current_task(), handle});
}

void run_waker(const WakeSlot& slot) {
  if (!slot->handle) return;
  // Taking the handle out makes a waker fire at most once: a timer and a result sharing a slot
  // cannot both resume the coroutine.
  auto handle = std::exchange(slot->handle, nullptr);
  resume_in(slot->task, handle);
}

// Goes through the poster instead of resuming directly, so the coroutine continues on the
// dispatcher, not inside the caller.
void post_waker(const WakeSlot& slot) {
  slot->task->poster.post([slot] { run_waker(slot); });
}

}  // namespace detail

// ---- Subscription ----

void Subscription::reset() {
  if (id_ == 0) return;
  if (auto core = app_.lock()) core->unsubscribe(entity_, id_);
  app_.reset();
  id_ = 0;
}

// ---- App ----

App::App(std::shared_ptr<Dispatcher> dispatcher, std::unique_ptr<Platform> platform)
    : dispatcher_(std::move(dispatcher)),
      platform_(platform ? std::move(platform) : std::make_unique<NullPlatform>()),
      core_(std::make_shared<detail::AppCore>(*this)) {
  invariant(dispatcher_ != nullptr, "an App needs a dispatcher");
}

App::~App() {
  dispatcher_->request_quit();
  auto& core = *core_;
  // Held above zero for the whole teardown, so handles dropped below queue their releases instead
  // of starting a flush.
  ++core.depth;
  // Globals first: they hold subscriptions and handles of entities.
  auto globals = std::move(core.globals);
  globals.clear();
  core.quit_hooks.clear();
  core.action_handlers.clear();
  // Tasks next, detached ones included, so no coroutine outlives the App.
  while (!core.tasks.empty()) {
    auto* task = *core.tasks.begin();
    core.tasks.erase(core.tasks.begin());
    // Detached from the core first, so the task's destructor does not touch the set being emptied.
    task->app = nullptr;
    auto keep = task->weak_from_this().lock();
    // The task is already being destroyed, so there is nothing left to cancel.
    if (!keep) continue;
    task->cancel();
    task->drop_keep_alive();
  }
  // Then every entity; values may hold handles of others, so repeat until none is left.
  core.destroying = true;
  while (!core.entities.empty()) {
    // The map is moved aside so that destructors never act on a map in the middle of clearing.
    // With destroying set, handles they drop queue no release.
    auto entities = std::move(core.entities);
    core.entities.clear();
    entities.clear();
  }
  core.effects.clear();
  core.releases.clear();
}

std::shared_ptr<detail::EntitySlot> App::slot_of(App& app, EntityId id) {
  auto slot = app.core_->record(id).slot.lock();
  // A record can outlive its last handle while its release waits in the queue; such an entity
  // cannot be revived.
  invariant(slot != nullptr, "an entity was used after it was released");
  return slot;
}

// The slot exists before the value, so a builder can already be given handles to its own entity.
// insert_entity ends the lease.
std::shared_ptr<detail::EntitySlot> App::reserve_entity(std::type_index type) {
  invariant(dispatcher_->on_main_thread(), "entities are created on the main thread");
  EntityId id = core_->next_entity++;
  auto slot = std::make_shared<detail::EntitySlot>(id, core_);
  auto& record = core_->entities[id];
  record.type = type;
  record.slot = slot;
  record.leased = true;  // not readable while its builder runs
  return slot;
}

void App::insert_entity(EntityId id, std::unique_ptr<detail::ErasedBox> value) {
  auto& record = core_->record(id);
  record.value = std::move(value);
  record.leased = false;
}

// One update at a time per entity: updating A inside an update of A stops the process, while
// updating B there is fine.
detail::ErasedBox* App::lease(EntityId id, std::type_index type) {
  invariant(dispatcher_->on_main_thread(), "entities are updated on the main thread");
  auto& record = core_->record(id);
  invariant(record.type == type, "an entity was updated as another type");
  invariant(!record.leased, "an entity was updated while it was already being updated");
  record.leased = true;
  return record.value.get();
}

void App::unlease(EntityId id) {
  auto it = core_->entities.find(id);
  if (it != core_->entities.end()) it->second.leased = false;
}

const detail::ErasedBox* App::read_box(EntityId id, std::type_index type) const {
  invariant(dispatcher_->on_main_thread(), "entities are read on the main thread");
  auto& record = core_->record(id);
  invariant(record.type == type, "an entity was read as another type");
  invariant(!record.leased, "an entity was read while it is being updated");
  return record.value.get();
}

void App::push_notify(EntityId id) {
  auto it = core_->entities.find(id);
  // Merges repeats: three notifies before delivery run each observer once. Events are not merged;
  // each push_event is delivered separately.
  if (it == core_->entities.end() || it->second.notify_pending) return;
  it->second.notify_pending = true;
  core_->effects.push_back(detail::Effect{detail::Effect::Kind::Notify, id, typeid(void), nullptr});
}

void App::push_event(EntityId id, std::type_index type, std::shared_ptr<const void> event) {
  core_->effects.push_back(detail::Effect{detail::Effect::Kind::Event, id, type, std::move(event)});
}

Subscription App::add_observer(EntityId id, std::move_only_function<bool(App&)> callback) {
  auto listener = std::make_shared<detail::Listener>();
  listener->id = core_->next_listener++;
  listener->callback = [f = std::move(callback)](App& app, const void*) mutable { return f(app); };
  core_->record(id).observers.push_back(listener);
  return Subscription(core_, id, listener->id);
}

Subscription App::add_subscriber(EntityId id, std::type_index type,
                                 std::move_only_function<bool(App&, const void*)> callback) {
  auto listener = std::make_shared<detail::Listener>();
  listener->id = core_->next_listener++;
  listener->type = type;
  listener->callback = std::move(callback);
  core_->record(id).subscribers.push_back(listener);
  return Subscription(core_, id, listener->id);
}

void App::begin_effects() {
  ++core_->depth;
}

void App::end_effects() {
  // Nested scopes go 1, 2, 1, 0, and only the step to 0 flushes.
  if (--core_->depth == 0) core_->flush();
}

void App::start_task(std::shared_ptr<detail::TaskCore> task, Future<void> driver) {
  invariant(dispatcher_->on_main_thread(), "tasks are spawned on the main thread");
  task->root = driver.release();
  task->app = core_.get();
  core_->tasks.insert(task.get());
  // The first step is posted, with a weak pointer, so a task dropped or cancelled before its turn
  // never starts.
  dispatcher_->post([weak = std::weak_ptr<detail::TaskCore>(task)] {
    if (auto t = weak.lock(); t && t->root) detail::resume_in(t.get(), t->root);
  });
}

detail::ErasedBox* App::global_box(std::type_index type) {
  auto it = core_->globals.find(type);
  return it == core_->globals.end() ? nullptr : it->second.get();
}

void App::set_global_box(std::type_index type, std::unique_ptr<detail::ErasedBox> value) {
  // The old value lives until this function returns, so its destructor runs with the new global
  // already in place.
  auto previous = take_global_box(type);
  core_->globals[type] = std::move(value);
}

std::unique_ptr<detail::ErasedBox> App::take_global_box(std::type_index type) {
  auto it = core_->globals.find(type);
  if (it == core_->globals.end()) return nullptr;
  auto box = std::move(it->second);
  core_->globals.erase(it);
  return box;
}

void App::on_action(const Action& action, std::move_only_function<void(App&)> handler) {
  core_->action_handlers[action.name()].push_back(
      std::make_shared<detail::ActionHandler>(std::move(handler)));
}

bool App::dispatch_action(const Action& action) {
  auto it = core_->action_handlers.find(action.name());
  if (it == core_->action_handlers.end() || it->second.empty()) return false;
  // A copy, so a handler may register more handlers for this action; those run from the next
  // dispatch on.
  auto handlers = it->second;
  // Effects raised by the handlers wait until all of them have run.
  Scope scope(*this);
  for (auto& h : handlers) (*h)(*this);
  return true;
}

void App::bind_keys(std::vector<KeyBinding> bindings) {
  for (auto& b : bindings) key_bindings_.push_back(std::move(b));
}

std::optional<Action> App::action_for(const Keystroke& keystroke, std::string_view context) const {
  // Searched from the newest, so later bindings override earlier ones. A later binding with an
  // empty context even wins over an earlier one made for exactly this context.
  for (auto it = key_bindings_.rbegin(); it != key_bindings_.rend(); ++it) {
    if (it->keystroke == keystroke && (it->context.empty() || it->context == context)) {
      return it->action;
    }
  }
  return std::nullopt;
}

void App::add_quit_hook(std::move_only_function<Future<void>(App&)> hook) {
  core_->quit_hooks.push_back(std::move(hook));
}

void App::quit() {
  if (quitting_) return;
  quitting_ = true;
  // Jobs waiting on something outside stop now, while the hooks run.
  dispatcher_->request_quit();
  auto hooks = std::move(core_->quit_hooks);
  core_->quit_hooks.clear();
  std::vector<Task<void>> work;
  {
    Scope scope(*this);
    for (auto& hook : hooks) {
      // Each hook gets its own task, so the hooks overlap instead of waiting for one another.
      work.push_back(spawn([hook = std::move(hook), this]() mutable { return hook(*this); }));
    }
  }
  spawn([this, work = std::move(work)]() mutable { return finish_quit(std::move(work)); }).detach();
}

Future<void> App::finish_quit(std::vector<Task<void>> hooks) {
  const Instant deadline = now() + kQuitTimeout;
  for (auto& hook : hooks) {
    // All hooks share one deadline: with a limit of 5 s, if the first takes 2 s, the next has 3 s
    // left. At zero, ready_within does not wait but still accepts a hook that has finished.
    Duration left = std::max(Duration::zero(), deadline - now());
    if (!co_await ready_within(hook, left)) break;
  }
  hooks.clear();  // work still running past the deadline is cancelled
  dispatcher_->stop();
}

}  // namespace velm
