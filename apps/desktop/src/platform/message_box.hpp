#pragma once

// A modal error box with no owner window, for the update helper, which has no window of its own.

#include <string_view>

namespace glimmary::platform::message_box {

// Shows the box and returns when the user closes it; false when no X display can be reached.
bool show_error(std::string_view caption, std::string_view text);

}  // namespace glimmary::platform::message_box
