#include "velm-qt/qt_dispatcher.hpp"

#include "velm/invariant.hpp"

#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <utility>

namespace velm_qt {

namespace {

struct SteadyClock final : velm::Clock::Source {
  velm::Instant now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

// The QTimer is a child of the receiver, so one whose deferred deletion never ran (the loop had
// ended) still goes with the dispatcher.
struct QtDispatcher::Timer {
  explicit Timer(QObject* parent) : timer(new QTimer(parent)) {}
  ~Timer() { delete timer; }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  QTimer* timer;
  velm::Job job;
};

QtDispatcher::QtDispatcher() : receiver_(std::make_unique<QObject>()) {
  velm::invariant(QCoreApplication::instance() != nullptr,
                  "the Qt dispatcher needs the application object");
}

QtDispatcher::~QtDispatcher() {
  shutdown_pools();
  timers_.clear();
  receiver_.reset();  // queued calls to it are dropped by Qt
}

void QtDispatcher::post(velm::Job job) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(job));
  if (drain_scheduled_) return;
  drain_scheduled_ = true;
  QMetaObject::invokeMethod(
      receiver_.get(), [this] { drain(); }, Qt::QueuedConnection);
}

void QtDispatcher::drain() {
  // Runs what was queued up to now; jobs posted meanwhile get a call of their own, so input
  // events can run in between.
  std::deque<velm::Job> jobs;
  {
    std::lock_guard lock(mutex_);
    jobs.swap(queue_);
    drain_scheduled_ = false;
  }
  for (auto& job : jobs) job();
}

velm::TimerId QtDispatcher::post_after(velm::Duration after, velm::Job job) {
  const velm::TimerId id = next_timer_++;
  auto timer = std::make_unique<Timer>(receiver_.get());
  timer->job = std::move(job);
  timer->timer->setSingleShot(true);
  timer->timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer->timer, &QTimer::timeout, receiver_.get(), [this, id] {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    auto fired = std::move(it->second);
    timers_.erase(it);
    auto fire = std::move(fired->job);
    fired->timer->disconnect();
    // The QTimer is inside its own timeout signal: deleteLater frees it once control is back in
    // the loop (nested loops included), or with the receiver when the loop never runs again.
    std::exchange(fired->timer, nullptr)->deleteLater();
    fired.reset();
    fire();
  });
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(after, velm::Duration{}));
  timer->timer->start(
      static_cast<int>(std::min<std::int64_t>(ms.count(), std::numeric_limits<int>::max())));
  timers_.emplace(id, std::move(timer));
  return id;
}

void QtDispatcher::cancel_timer(velm::TimerId id) {
  timers_.erase(id);
}

velm::Clock QtDispatcher::clock() const {
  static const auto source = std::make_shared<SteadyClock>();
  return velm::Clock(source);
}

void QtDispatcher::stop() {
  // exit(), not quit(): quit() first asks every window to close, and a window that hides instead
  // of closing (close-to-tray) would cancel it.
  QCoreApplication::exit(0);
}

}  // namespace velm_qt
