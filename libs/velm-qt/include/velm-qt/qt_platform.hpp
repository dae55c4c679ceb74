#pragma once

// The desktop services of velm::Platform on Qt.

#include "velm/platform.hpp"

namespace velm_qt {

class QtPlatform final : public velm::Platform {
 public:
  // Only absolute https addresses with a host are opened, through QDesktopServices (the desktop's
  // URL handler, never a shell); anything else is refused and answers false.
  bool open_url(std::string_view url) override;
  // Hides every visible top-level window.
  void hide() override;
  // Raises and activates the first visible top-level window.
  void activate(bool ignoring_other_apps) override;
  void write_clipboard(std::string_view text) override;
  std::optional<std::string> read_clipboard() override;
};

}  // namespace velm_qt
