#pragma once

// What the application asks of the desktop: velm-qt implements it on Qt; tests use
// velm::TestPlatform (velm/testing.hpp), which records the requests.

#include <optional>
#include <string>
#include <string_view>

namespace velm {

class Platform {
 public:
  virtual ~Platform() = default;
  // Opens an https address in the default browser (never through a shell). False when the
  // address is refused (not https, not a valid URL) or nothing could open it.
  virtual bool open_url(std::string_view url) = 0;
  // Asks the desktop to hide the application; a backend whose desktop has no such request does
  // nothing.
  virtual void hide() = 0;
  // Brings the application to the front.
  virtual void activate(bool ignoring_other_apps) = 0;
  virtual void write_clipboard(std::string_view text) = 0;
  virtual std::optional<std::string> read_clipboard() = 0;
};

// Does nothing; the App's platform until one is given.
class NullPlatform final : public Platform {
 public:
  bool open_url(std::string_view) override { return false; }
  void hide() override {}
  void activate(bool) override {}
  void write_clipboard(std::string_view) override {}
  std::optional<std::string> read_clipboard() override { return std::nullopt; }
};

}  // namespace velm
