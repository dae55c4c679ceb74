#include "velm-qt/qt_platform.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QUrl>
#include <QWidget>

namespace velm_qt {

bool QtPlatform::open_url(std::string_view url) {
  const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())),
                    QUrl::StrictMode);
  if (!parsed.isValid() || parsed.scheme() != QLatin1String("https") || parsed.host().isEmpty()) {
    return false;
  }
  return QDesktopServices::openUrl(parsed);
}

void QtPlatform::hide() {
  // The desktop has no "hide application" of its own here: the request is an empty operation, and
  // closing the main window is the one way to put it away (to the tray when there is one).
}

void QtPlatform::activate(bool) {
  for (auto* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w->isWindow()) {
      w->raise();
      w->activateWindow();
      return;
    }
  }
}

void QtPlatform::write_clipboard(std::string_view text) {
  QGuiApplication::clipboard()->setText(
      QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

std::optional<std::string> QtPlatform::read_clipboard() {
  const QString text = QGuiApplication::clipboard()->text();
  if (text.isNull()) return std::nullopt;
  return text.toStdString();
}

}  // namespace velm_qt
