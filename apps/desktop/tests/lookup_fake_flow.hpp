#pragma once

// A stand-in for the lookup flow in the lookup window tests: it answers a window adapter's reports
// as the flow's session rules do, and records them in order.

#include "ui/lookup_windows/lookup_overlay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::test_flow {

using lookup::flow::LookupOverlayAction;
using lookup::flow::LookupOverlayDismissReason;
using ui::lookup_overlay::FlowReports;

// Answers the adapter's reports as the flow's session rules do, and records them in order.
struct FakeFlow {
  enum class Phase { Idle, Opening, Visible, Closing };
  Phase phase = Phase::Idle;
  std::uint64_t session = 0;
  bool accept_open = true;
  bool accept_dismissal = true;
  std::vector<std::string> calls;

  void request(std::uint64_t id) {
    phase = Phase::Opening;
    session = id;
  }
  long count(const std::string& call) const { return std::count(calls.begin(), calls.end(), call); }
  FlowReports reports() {
    FlowReports r;
    r.opened = [this](std::uint64_t id, velm::App&) {
      calls.push_back(fmt::format("opened {}", id));
      if (!accept_open || phase != Phase::Opening || id != session) return false;
      phase = Phase::Visible;
      return true;
    };
    r.open_failed = [this](std::uint64_t id, std::string_view error, velm::App&) {
      calls.push_back(fmt::format("open_failed {} {}", id, error));
      if (id != session || (phase != Phase::Opening && phase != Phase::Closing)) return false;
      phase = Phase::Closing;
      return true;
    };
    r.dismissed = [this](std::uint64_t id, LookupOverlayDismissReason reason, velm::App&) {
      calls.push_back(
          fmt::format("dismissed {} {}", id, lookup::flow::dismiss_reason_text(reason)));
      if (!accept_dismissal || id != session ||
          (phase != Phase::Opening && phase != Phase::Visible)) {
        return false;
      }
      phase = Phase::Closing;
      return true;
    };
    r.closed = [this](std::uint64_t id, velm::App&) {
      calls.push_back(fmt::format("closed {}", id));
      if (id != session || phase != Phase::Closing) return false;
      phase = Phase::Idle;
      return true;
    };
    r.action = [this](std::uint64_t id, const LookupOverlayAction& action, velm::App&) {
      calls.push_back(fmt::format("action {} {}", id, action.debug()));
      return true;
    };
    return r;
  }
};

}  // namespace glimmary::test_flow
