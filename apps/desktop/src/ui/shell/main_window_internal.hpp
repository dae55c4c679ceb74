#pragma once

// What the main window's files share beyond its header.

#include <QWidget>

namespace glimmary::ui::main_window::parts {

// Maximizes the window, or gives it back its normal size when it is maximized.
void zoom_window(QWidget& window);

}  // namespace glimmary::ui::main_window::parts
