#pragma once

// The Debug tab inside the main window: the page's model read from the window's stores, its
// buttons wired to the window's actions, and the diagnostics copy through the clipboard, checked by
// reading it back.

#include "ui/pages/debug/debug_page_model.hpp"

#include <velm/app.hpp>

#include <cstdint>
#include <string_view>

namespace glimmary::ui::debug_page {

inline constexpr std::string_view kLogTarget = "glimmary_desktop::ui::debug_page";

ClipboardCopyOutcome copy_with_read_back(velm::App& app, std::string_view text);
// One event: INFO "Finished diagnostics copy" or ERROR "Diagnostics copy failed", with the
// caller's source code and the user text.
void copy_diagnostics(std::string_view source, std::string_view subject,
                      const ClipboardCopyOutcome& outcome);

}  // namespace glimmary::ui::debug_page
