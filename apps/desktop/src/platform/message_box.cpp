#include "platform/message_box.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <xcb/xcb.h>

#include <cstdlib>

namespace glimmary::platform::message_box {

bool show_error(std::string_view caption, std::string_view text) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  // Qt ends the process when it cannot open the display, so the display is tried first.
  xcb_connection_t* probe = xcb_connect(nullptr, nullptr);
  const bool reachable = probe && xcb_connection_has_error(probe) == 0;
  if (probe) xcb_disconnect(probe);
  if (!reachable) return false;
  int argc = 1;
  char name[] = "Glimmary-update";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QMessageBox box(QMessageBox::Critical,
                  QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size())),
                  QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  box.setTextFormat(Qt::PlainText);
  box.setObjectName("update-failure-box");
  box.exec();
  return true;
}

}  // namespace glimmary::platform::message_box
