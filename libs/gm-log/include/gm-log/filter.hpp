#pragma once

// Filter directives in the facility's standard syntax: a comma-separated list of `target=level`,
// a bare `level` (every target) or a bare `target` (every level of it). Levels: off, error, warn,
// info, debug, trace. A directive applies to every target that begins with its target text; the
// most specific (longest) matching directive decides; a target no directive matches is dropped.

#include "gm-log/log.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace gm_log {

// The name of the facility's standard filter variable.
inline constexpr std::string_view kStandardFilterVariable = "GM_LOG";

class Filter {
 public:
  struct Directive {
    std::string target;      // empty: every target
    std::uint8_t max_level;  // 0 = off, else the most verbose Level admitted
  };

  static std::expected<Filter, std::string> parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // sorted most specific first
};

}  // namespace gm_log
