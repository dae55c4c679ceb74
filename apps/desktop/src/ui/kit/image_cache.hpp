#pragma once

// Pictures of the history (thumbnails, captures) decoded once per file and size and kept in a
// bounded cache shared by every view; decodes run on Qt's thread pool, never on the UI thread.

#include <QLabel>
#include <QPixmap>
#include <QSize>

#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace glimmary::ui {

class ImageCache {
 public:
  // The cache the kit's image element uses, bounded to `kBudget` bytes of pixels.
  static ImageCache& global();
  static constexpr std::size_t kBudget = std::size_t{32} << 20;

  // The picture of `path` scaled into `size` (keeping its aspect) when it is cached; else starts
  // its decode (once for all who ask) and calls `ready` on the main thread when it is done.
  const QPixmap* find_or_request(const std::string& path, QSize size,
                                 std::function<void(const QPixmap&)> ready);
  std::size_t bytes() const { return bytes_; }
  std::size_t decodes() const { return decodes_; }

 private:
  struct Entry {
    std::string key;
    QPixmap pixmap;
    std::size_t bytes = 0;
  };
  void finish(const std::string& key, const QImage& image);

  std::list<Entry> entries_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::unordered_map<std::string, std::vector<std::function<void(const QPixmap&)>>> pending_;
  std::size_t bytes_ = 0;
  std::size_t decodes_ = 0;
};

// The kit's image element: the cached picture, or nothing (the placeholder behind it) until the
// decode is done.
class CachedImage final : public QLabel {
 public:
  CachedImage();
  void show_file(const std::string& path, QSize size);

 private:
  std::string key_;
};

}  // namespace glimmary::ui
