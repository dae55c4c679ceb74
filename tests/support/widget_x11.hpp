#pragma once

// Real input and screenshots for the widget tests on an X display: a click is xdotool moving the
// pointer onto the widget and pressing, as a user's is; screenshots go under the temporary folder
// ("main-window-screens", support/screenshots.hpp) for people to look at.

#include "support/qt_pump.hpp"
#include "support/run_on.hpp"
#include "support/screenshots.hpp"

#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QPoint>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

inline void click_widget(QWidget& widget) {
  const QPoint centre = widget.mapToGlobal(widget.rect().center());
  run_on(std::getenv("DISPLAY"), {"xdotool", "mousemove", std::to_string(centre.x()),
                                  std::to_string(centre.y()), "click", "1"});
}

// `executable` names the program the screenshot is of; the file goes under the temporary folder.
inline void screenshot_widget(QWidget& widget, const std::filesystem::path& executable,
                              const std::string& name) {
  using namespace std::chrono_literals;
  (void)executable;
  const std::filesystem::path dir = screenshot_folder("main-window-screens");
  pump_for(300ms);
  const std::filesystem::path file = dir / (name + ".png");
  ASSERT_TRUE(widget.grab().save(QString::fromStdString(file.string()), "PNG"));
}

// Labels on screen that are shorter than their text needs, so the bottoms of letters are cut:
// each named by its text and its height against the height needed.
inline std::vector<std::string> cut_labels(QWidget& root) {
  std::vector<std::string> cut;
  for (auto* label : root.findChildren<QLabel*>()) {
    if (!label->isVisibleTo(&root) || label->text().isEmpty()) continue;
    const QRect inside = label->contentsRect();
    // What the label's own layout needs at its width: Qt's height for a wrapping label, one
    // line of its font otherwise.
    const int needed = label->wordWrap() ? label->heightForWidth(label->width())
                                         : QFontMetrics(label->font()).height();
    if (inside.height() < needed) {
      cut.push_back("\"" + label->text().toStdString() + "\": " + std::to_string(inside.height()) +
                    " px of " + std::to_string(needed));
    }
  }
  return cut;
}

// The dialog shown over `window`, if any.
inline QDialog* shown_dialog(QWidget& window) {
  for (auto* d : window.findChildren<QDialog*>()) {
    if (d->isVisible()) return d;
  }
  return nullptr;
}

}  // namespace test_support
