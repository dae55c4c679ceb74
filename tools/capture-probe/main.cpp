// capture-probe: takes a trigger snapshot of the current X display, reads the foreground
// context and captures the trigger display, then prints all three as JSON. With --png FILE it
// also writes the crop as a PNG file.
//
//   capture-probe [--display NAME] [--png FILE]

#include "gm-capture/lookup_capture.hpp"
#include "gm-capture/platform/windows.hpp"
#include "gm-capture/platform/x11.hpp"
#include "gm-source-context/source_context.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

using nlohmann::ordered_json;

ordered_json point(gm_capture::Point p) {
  return {{"x", p.x}, {"y", p.y}};
}

ordered_json snapshot_json(const gm_capture::TriggerSnapshot& s) {
  return {{"monitor_name", s.monitor_name},
          {"physical_cursor", point(s.physical_cursor)},
          {"monitor", s.monitor},
          {"monitor_x", s.monitor_x},
          {"monitor_y", s.monitor_y},
          {"monitor_width", s.monitor_width},
          {"monitor_height", s.monitor_height},
          {"scale", s.scale},
          {"logical_cursor", point(s.logical_cursor)}};
}

ordered_json context_json(const std::optional<gm_source_context::SourceContext>& context) {
  if (!context) return nullptr;
  ordered_json j = {{"app_name", context->app_name}};
  j["app_id"] = context->app_id ? ordered_json(*context->app_id) : ordered_json(nullptr);
  j["window_title"] =
      context->window_title ? ordered_json(*context->window_title) : ordered_json(nullptr);
  j["label"] = context->label();
  return j;
}

int usage() {
  std::fputs("usage: capture-probe [--display NAME] [--png FILE]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* display = nullptr;
  const char* png_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--display") == 0 && i + 1 < argc) {
      display = argv[++i];
    } else if (std::strcmp(argv[i], "--png") == 0 && i + 1 < argc) {
      png_path = argv[++i];
    } else {
      return usage();
    }
  }
  if (display != nullptr) setenv("DISPLAY", display, 1);

  ordered_json out;
  auto screen = gm_capture::platform::x11::X11Screen::open();
  if (!screen) {
    out["error"] = screen.error();
    std::cout << out.dump(2) << "\n";
    return 1;
  }
  out["shm"] = (*screen)->uses_shm();
  auto snapshot = gm_capture::platform::windows::trigger_snapshot(**screen);
  if (!snapshot) {
    out["error"] = snapshot.error();
    std::cout << out.dump(2) << "\n";
    return 1;
  }
  out["snapshot"] = snapshot_json(*snapshot);
  out["context"] = context_json(gm_source_context::SourceContext::foreground());

  auto capture = gm_capture::lookup_capture::capture_trigger_display(**screen, *snapshot);
  if (!capture) {
    out["crop"] = {{"error", capture.error().display()}};
    std::cout << out.dump(2) << "\n";
    return 1;
  }
  const auto& crop = *capture->crop;
  out["crop"] = {{"image", {{"width", crop.image().width()}, {"height", crop.image().height()}}},
                 {"x", crop.x()},
                 {"y", crop.y()},
                 {"width", crop.width()},
                 {"height", crop.height()},
                 {"origin", point(capture->origin)},
                 {"size", {{"width", capture->size.width}, {"height", capture->size.height}}}};
  int status = 0;
  if (png_path != nullptr) {
    const auto png = crop.png();
    std::ofstream file(png_path, std::ios::binary | std::ios::trunc);
    if (png && file) {
      file.write(reinterpret_cast<const char*>(png->data()),
                 static_cast<std::streamsize>(png->size()));
    }
    if (!png || !file) {
      out["png"] = {{"path", png_path}, {"error", png ? "cannot write the file" : "no PNG"}};
      status = 1;
    } else {
      out["png"] = {{"path", png_path}, {"bytes", png->size()}};
    }
  }
  std::cout << out.dump(2) << "\n";
  return status;
}
