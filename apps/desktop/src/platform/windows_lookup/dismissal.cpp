#include "platform/windows_lookup/dismissal.hpp"

namespace glimmary::platform::windows_lookup::dismissal {

namespace {

using Reason = LookupOverlayDismissReason;

struct Decide {
  const HookTarget& target;

  // The window read, or the one that was in front while it was read.
  bool is_source(std::uint32_t window) const {
    return window != 0 && (window == target.source_window || window == target.focused_window);
  }
  Decision operator()(const EscapePressed& e) const {
    if (e.foreground == 0) return {};
    if (!is_source(e.foreground) && !e.foreground_is_popup) return {};
    return {Reason::Escape, true, {}};
  }
  Decision operator()(const PointerPressed& p) const {
    if (p.over_popup) return {};
    return {p.wheel ? Reason::OutsideWheel : Reason::OutsidePress, false, {}};
  }
  Decision operator()(const ActiveWindowChanged& a) const {
    if (a.window == 0 && !a.managed) return {};
    if (is_source(a.window) || a.is_popup) return {};
    return {Reason::EnvironmentChanged, false, kForegroundNote};
  }
  Decision operator()(const SourceConfigured& s) const {
    if (!s.rect || *s.rect != target.source_rect) return {Reason::SourceChanged, false, {}};
    return {std::nullopt, false, kUnchangedNote};
  }
  Decision operator()(const DisplayChanged&) const {
    return {Reason::EnvironmentChanged, false, kDisplayNote};
  }
  Decision operator()(const DeleteRequested&) const { return {Reason::WindowClosed, false, {}}; }
};

}  // namespace

Decision decide(const std::optional<HookTarget>& target, const DetectorInput& input) {
  // Without a session every detector passes everything on.
  if (!target) return {};
  return std::visit(Decide{*target}, input);
}

}  // namespace glimmary::platform::windows_lookup::dismissal
