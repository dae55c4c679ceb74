#include "gm-source-context/windows.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <utility>

namespace gm_source_context::windows {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kKnownIdentifiers = {{
    {"dev.corvane.glimmary", "Glimmary"},
    {"com.apple.Safari", "Safari"},
}};

void append_utf8(std::string& out, UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, c);
  out.append(buffer, static_cast<std::size_t>(length));
}

}  // namespace

std::optional<std::string> clean_text(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT_OR_FFFD(s, i, length, c);
    if (u_isUWhiteSpace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
    }
    append_utf8(out, c);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> collapse_whitespace(std::string_view text) {
  return clean_text(text);
}

std::optional<std::string_view> known_display_name(std::string_view identifier) {
  for (const auto& [id, name] : kKnownIdentifiers) {
    if (id == identifier) return name;
  }
  return std::nullopt;
}

std::optional<std::string> display_name(std::string_view identifier) {
  if (const auto known = known_display_name(identifier)) return std::string(*known);
  return clean_text(identifier);
}

std::optional<SourceContext> context_from_window(std::optional<std::string_view> title,
                                                 std::optional<std::string_view> executable_path) {
  if (!executable_path) return std::nullopt;
  const auto path = collapse_whitespace(*executable_path);
  if (!path) return std::nullopt;
  const auto slash = path->rfind('/');
  const std::string_view file_name = slash == std::string::npos
                                         ? std::string_view(*path)
                                         : std::string_view(*path).substr(slash + 1);
  if (file_name.empty() || file_name == "." || file_name == "..") return std::nullopt;
  const auto identifier = clean_text(file_name);
  if (!identifier) return std::nullopt;
  const auto name = display_name(*identifier);
  if (!name) return std::nullopt;
  std::optional<std::string> cleaned_title;
  if (title) cleaned_title = collapse_whitespace(*title);
  return SourceContext::make(
      *name, *identifier,
      cleaned_title ? std::optional<std::string_view>(*cleaned_title) : std::nullopt);
}

}  // namespace gm_source_context::windows
