#include "ui/kit/image_cache.hpp"

#include <QApplication>
#include <QImageReader>
#include <QPointer>
#include <QThreadPool>

namespace glimmary::ui {

namespace {

std::string key_of(const std::string& path, QSize size) {
  return path + '|' + std::to_string(size.width()) + 'x' + std::to_string(size.height());
}

}  // namespace

ImageCache& ImageCache::global() {
  static ImageCache cache;
  return cache;
}

const QPixmap* ImageCache::find_or_request(const std::string& path, QSize size,
                                           std::function<void(const QPixmap&)> ready) {
  const std::string key = key_of(path, size);
  if (auto it = index_.find(key); it != index_.end()) {
    entries_.splice(entries_.begin(), entries_, it->second);
    return &it->second->pixmap;
  }
  auto& waiting = pending_[key];
  waiting.push_back(std::move(ready));
  if (waiting.size() > 1) return nullptr;
  ++decodes_;
  QThreadPool::globalInstance()->start([this, key, path, size] {
    QImageReader reader(QString::fromStdString(path));
    QImage image = reader.read();
    if (!image.isNull()) {
      image = image.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    QMetaObject::invokeMethod(
        qApp, [this, key, image] { finish(key, image); }, Qt::QueuedConnection);
  });
  return nullptr;
}

void ImageCache::finish(const std::string& key, const QImage& image) {
  auto waiting = std::move(pending_[key]);
  pending_.erase(key);
  // An unreadable file is cached as an empty picture too, so it is not decoded again and again.
  Entry entry{key, QPixmap::fromImage(image),
              static_cast<std::size_t>(image.sizeInBytes() > 0 ? image.sizeInBytes() : 64)};
  bytes_ += entry.bytes;
  entries_.push_front(std::move(entry));
  index_[key] = entries_.begin();
  while (bytes_ > kBudget && entries_.size() > 1) {
    bytes_ -= entries_.back().bytes;
    index_.erase(entries_.back().key);
    entries_.pop_back();
  }
  const QPixmap shown = entries_.front().pixmap;
  for (auto& ready : waiting) {
    if (ready) ready(shown);
  }
}

CachedImage::CachedImage() {
  setAlignment(Qt::AlignCenter);
}

void CachedImage::show_file(const std::string& path, QSize size) {
  key_ = key_of(path, size);
  setFixedSize(size);
  QPointer<CachedImage> self(this);
  const std::string wanted = key_;
  if (const QPixmap* cached =
          ImageCache::global().find_or_request(path, size, [self, wanted](const QPixmap& p) {
            if (self && self->key_ == wanted) self->setPixmap(p);
          })) {
    setPixmap(*cached);
  } else {
    setPixmap(QPixmap());
  }
}

}  // namespace glimmary::ui
