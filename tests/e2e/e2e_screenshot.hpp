#pragma once

// Screenshots of the whole private display for people to look at, taken by the end-to-end tests
// under the temporary folder ("e2e-screens", support/screenshots.hpp).

#include "support/screenshots.hpp"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace glimmary::e2e {

inline void screenshot(const std::string& display, const std::string& name) {
  using namespace std::chrono_literals;
  const std::filesystem::path folder = test_support::screenshot_folder("e2e-screens");
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  static int argc = 1;
  static char name0[] = "e2e";
  static char* argv[] = {name0, nullptr};
  static QGuiApplication* app = new QGuiApplication(argc, argv);
  (void)app;
  // The element list is written when the window is built; give the server time to draw it.
  std::this_thread::sleep_for(400ms);
  QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
  shot.save(QString::fromStdString((folder / (name + ".png")).string()));
}

}  // namespace glimmary::e2e
