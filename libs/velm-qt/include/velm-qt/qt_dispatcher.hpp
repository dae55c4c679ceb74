#pragma once

// Runs velm's main executor on the Qt event loop: posted jobs become queued calls on the main
// thread (from any thread), timers are precise single-shot QTimers, and stop() quits the loop.

#include "velm/dispatcher.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

class QObject;
class QTimer;

namespace velm_qt {

class QtDispatcher final : public velm::Dispatcher {
 public:
  // Create on the main thread once the QApplication exists.
  QtDispatcher();
  ~QtDispatcher() override;

  void post(velm::Job job) override;
  velm::TimerId post_after(velm::Duration after, velm::Job job) override;
  void cancel_timer(velm::TimerId id) override;
  velm::Clock clock() const override;
  void stop() override;

 private:
  void drain();
  struct Timer;

  std::unique_ptr<QObject> receiver_;  // main-thread object that queued calls run on
  std::mutex mutex_;
  std::deque<velm::Job> queue_;
  bool drain_scheduled_ = false;
  std::unordered_map<velm::TimerId, std::unique_ptr<Timer>> timers_;
  velm::TimerId next_timer_ = 1;
};

}  // namespace velm_qt
