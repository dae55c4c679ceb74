#pragma once

// The Qt application and velm App an x11 test suite shares: on the display the test runner
// gives, or on a private Xvfb with openbox when there is none or the suite asks for a screen of
// its own size.

#include "support/private_x_server.hpp"

#include <velm-qt/qt_dispatcher.hpp>
#include <velm-qt/qt_platform.hpp>
#include <velm/app.hpp>

#include <QApplication>

#include <cstdlib>
#include <memory>
#include <string>

namespace test_support {

struct QtX11Suite {
  PrivateXServer* server = nullptr;
  QApplication* qt = nullptr;
  velm::App* app = nullptr;

  // `name` is the program name Qt is given (a literal: Qt keeps it); `own_screen`, a private
  // server of that size even when the runner gives a display. False when no display came up.
  bool start(const char* name, const char* own_screen = nullptr) {
    const char* display = std::getenv("DISPLAY");
    if (own_screen || display == nullptr || *display == '\0') {
      server = (own_screen ? PrivateXServer::start(true, own_screen) : PrivateXServer::start(true))
                   .release();
      if (server == nullptr) return false;
      ::setenv("DISPLAY", server->display().c_str(), 1);
    }
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char* argv[] = {const_cast<char*>(name), nullptr};
    qt = new QApplication(argc, argv);
    app = new velm::App(std::make_shared<velm_qt::QtDispatcher>(),
                        std::make_unique<velm_qt::QtPlatform>());
    return true;
  }
  void stop() {
    delete app;
    delete qt;
    delete server;
    app = nullptr;
    qt = nullptr;
    server = nullptr;
  }
};

}  // namespace test_support
