#pragma once

// The Debug tab's page: live diagnostics, the server endpoint switch, the developer actions and
// the latest lookup run with its AI request context and timings. Described afresh from a
// DebugPageInput at every render of the main window through its model; it keeps nothing between
// renders.

#include "lookup/model.hpp"
#include "ui/kit/elements.hpp"
#include "ui/pages/debug/debug_page_model.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace glimmary::ui::debug_page {

// What the page's buttons do; unset ones do nothing.
struct DebugPageActions {
  std::function<void(const EndpointChoice&)> choose_endpoint;
  std::function<void()> open_lookup_overlay;
  std::function<void()> copy_diagnostics;
  std::function<void()> probe_accessibility;
  // The preview windows: 0 UI, 1 Pages, 2 Lookup.
  std::function<void(std::uint8_t kind)> open_preview;
  // The update dialog's previews: 0 Available, 1 Updating, 2 Failed.
  std::function<void(std::uint8_t state)> preview_update_dialog;
};

// An info row for a computed value; the same identifiers as ui::info_row.
std::unique_ptr<BoxNode> info_row_owned(std::string_view prefix, std::string_view label,
                                        std::string value);

Element render(const DebugPageInput& input, const DebugPageActions& actions);

}  // namespace glimmary::ui::debug_page
