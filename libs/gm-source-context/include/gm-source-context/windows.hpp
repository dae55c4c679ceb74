#pragma once

// The text rules every source-context string passes through, and the naming of an application
// from what its window tells.

#include "gm-source-context/source_context.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace gm_source_context::windows {

// Splits at runs of Unicode White_Space, drops empty pieces and joins the rest with single
// U+0020 spaces; nothing when no piece remains. Ill-formed UTF-8 becomes U+FFFD.
std::optional<std::string> clean_text(std::string_view text);
// The same rule, for text taken from another program (a title, an executable path).
std::optional<std::string> collapse_whitespace(std::string_view text);

// The display name of a known identifier ("dev.corvane.glimmary" is "Glimmary"), if any.
std::optional<std::string_view> known_display_name(std::string_view identifier);

// The display name for an executable's file name: the known-identifier table first, else the
// file name itself (executables here carry no extension to strip).
std::optional<std::string> display_name(std::string_view identifier);

// The context of a window from its raw title and its executable's path, as read: both are
// cleaned, the identifier is the path's last component. No path, no usable file name or no
// display name gives no context, whatever the title.
std::optional<SourceContext> context_from_window(std::optional<std::string_view> title,
                                                 std::optional<std::string_view> executable_path);

}  // namespace gm_source_context::windows
