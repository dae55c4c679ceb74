#include "gm-source-context/source_context.hpp"

#include "gm-source-context/windows.hpp"

#include <fmt/format.h>

namespace gm_source_context {

std::optional<SourceContext> SourceContext::make(std::string_view app_name,
                                                 std::optional<std::string_view> app_id,
                                                 std::optional<std::string_view> window_title) {
  auto name = windows::clean_text(app_name);
  if (!name) return std::nullopt;
  SourceContext context{std::move(*name), std::nullopt, std::nullopt};
  if (app_id) context.app_id = windows::clean_text(*app_id);
  if (window_title) context.window_title = windows::clean_text(*window_title);
  return context;
}

std::optional<SourceContext> SourceContext::from_stored(
    const std::optional<std::string>& app_name, const std::optional<std::string>& app_id,
    const std::optional<std::string>& window_title) {
  if (!app_name) return std::nullopt;
  return make(*app_name, app_id ? std::optional<std::string_view>(*app_id) : std::nullopt,
              window_title ? std::optional<std::string_view>(*window_title) : std::nullopt);
}

std::string SourceContext::label() const {
  if (!window_title || *window_title == app_name) return app_name;
  return fmt::format("{}: {}", app_name, *window_title);
}

}  // namespace gm_source_context
