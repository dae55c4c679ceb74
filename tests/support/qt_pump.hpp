#pragma once

// Runs the Qt event loop of a test until a condition holds (or a hang guard passes), with
// deferred deletions included, so real X11 events and velm's jobs are all delivered.

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// False when `done` still does not hold after `limit`; no test asserts how fast anything is.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

}  // namespace test_support
