#pragma once

// Installs the process-wide log subscriber with a filter of directives and a sink that keeps what
// passes it: for tests of what a filter lets through (gm_log::Capture sees everything).

#include <gm-log/filter.hpp>
#include <gm-log/log.hpp>

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace test_support {

struct CollectedLog final : gm_log::Sink {
  void write(const gm_log::Event& event) override {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  std::vector<gm_log::Event> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<gm_log::Event> events;
};

// Null when the directives do not parse or a subscriber is installed already.
inline std::shared_ptr<CollectedLog> install_filtered_log(std::string_view directives) {
  auto filter = gm_log::Filter::parse(directives);
  if (!filter) return nullptr;
  auto sink = std::make_shared<CollectedLog>();
  gm_log::Subscriber subscriber;
  subscriber.filter = [f = *filter](gm_log::Level level, std::string_view target) {
    return f.enabled(level, target);
  };
  subscriber.sinks.push_back(sink);
  if (!gm_log::install(std::move(subscriber))) return nullptr;
  return sink;
}

}  // namespace test_support
