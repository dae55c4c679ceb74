#include "gm-log/filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace gm_log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<std::uint8_t> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "off") return 0;
  if (lower == "error") return 1;
  if (lower == "warn") return 2;
  if (lower == "info") return 3;
  if (lower == "debug") return 4;
  if (lower == "trace") return 5;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

}  // namespace

std::expected<Filter, std::string> Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view directive = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (directive.empty()) continue;

    auto fail = [&](std::string_view reason) {
      return std::unexpected(fmt::format("invalid filter directive `{}`: {}", directive, reason));
    };
    if (auto eq = directive.find('='); eq != std::string_view::npos) {
      std::string_view target = trim(directive.substr(0, eq));
      std::string_view level_text = trim(directive.substr(eq + 1));
      if (!valid_target(target)) return fail(fmt::format("invalid target `{}`", target));
      auto level = parse_level(level_text);
      if (!level) return fail(fmt::format("unknown level `{}`", level_text));
      filter.directives_.push_back({std::string(target), *level});
    } else if (auto level = parse_level(directive)) {
      filter.directives_.push_back({std::string(), *level});
    } else if (valid_target(directive)) {
      filter.directives_.push_back({std::string(directive), 5});
    } else {
      return fail(fmt::format("invalid target `{}`", directive));
    }
  }
  // Most specific first; of equal targets the later directive wins (stable sort keeps order, so
  // reverse first).
  std::reverse(filter.directives_.begin(), filter.directives_.end());
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (target.starts_with(d.target)) {
      return static_cast<std::uint8_t>(level) <= d.max_level;
    }
  }
  return false;
}

}  // namespace gm_log
