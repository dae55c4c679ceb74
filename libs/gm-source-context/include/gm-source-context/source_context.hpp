#pragma once

// The application in which a lookup was triggered: its display name, its identifier (the file
// name of its executable) and its window's title. Every present field is a cleaned text
// (windows::clean_text); a name that cleans to nothing gives no context at all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gm_source_context {

struct SourceContext {
  std::string app_name;
  std::optional<std::string> app_id;
  std::optional<std::string> window_title;

  // Cleans the three texts; nothing when the name cleans to nothing (the id and title are then
  // dropped unread). An id or title that cleans to nothing is absent.
  static std::optional<SourceContext> make(
      std::string_view app_name, std::optional<std::string_view> app_id = std::nullopt,
      std::optional<std::string_view> window_title = std::nullopt);
  // A context rebuilt from stored columns: a missing name gives no context, else make().
  static std::optional<SourceContext> from_stored(const std::optional<std::string>& app_name,
                                                  const std::optional<std::string>& app_id,
                                                  const std::optional<std::string>& window_title);

  // The foreground window of the default X display at the time of the call. Every problem ends
  // without a context; nothing is logged.
  static std::optional<SourceContext> foreground();
  // The top-level client window under the root point (physical pixels) of the default X display,
  // the window the user reads; the foreground window when no window there can be read.
  static std::optional<SourceContext> at_point(std::int32_t x, std::int32_t y);

  // The name alone when there is no title or the title equals it; otherwise "name: title".
  std::string label() const;

  friend bool operator==(const SourceContext&, const SourceContext&) = default;
};

}  // namespace gm_source_context
