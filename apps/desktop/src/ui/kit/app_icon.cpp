#include "ui/kit/app_icon.hpp"

#include "ui/lookup_windows/lookup_surface.hpp"

#include <QPainter>

namespace glimmary::ui {

IconElement::IconElement(std::string_view path) : path_(path) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(size_, size_);
  setProperty("icon_path", QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())));
}

IconElement& IconElement::set_path(std::string_view path) {
  if (path_ != path) {
    path_ = path;
    update();
  }
  return *this;
}

IconElement& IconElement::set_size(int px) {
  size_ = px;
  setFixedSize(px, px);
  update();
  return *this;
}

IconElement& IconElement::set_color(const QColor& color) {
  color_ = color;
  update();
  return *this;
}

void IconElement::paintEvent(QPaintEvent*) {
  const QColor color = color_.isValid() ? color_ : palette().color(QPalette::WindowText);
  const QIcon icon = lookup_surface::themed_icon(path_, color);
  QPainter painter(this);
  icon.paint(&painter, rect());
}

std::unique_ptr<IconElement> app_icon(AppIcon icon) {
  return std::make_unique<IconElement>(icon_path(icon));
}

}  // namespace glimmary::ui
