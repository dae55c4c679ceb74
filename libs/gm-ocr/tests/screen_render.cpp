/*
 * Draws a small application window with Qt and records, while drawing, the text of each line and
 * the pixel positions of its words, so recognition results can be compared with what is really on
 * screen. The menu row comes first and the wrapped paragraph follows, and both add to the same
 * three parallel lists, so index i means the same line in each. The finished canvas is then copied
 * into a packed RGB image. Two helpers score recognised text: one strips white space and yields
 * scalars, the other counts the edits between two such strings.
 */
#include "screen_render.hpp"

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstring>

namespace gm_ocr::testing {
namespace {

constexpr const char* kSample =
    "The quick brown fox jumps over the lazy dog while seven wizards quietly hex jumbled boxes. "
    "Reading a page in another language is easier when every unknown word can be looked up in "
    "place, without copying it into a separate window. Settings are saved automatically; press "
    "Ctrl+Shift+L to look up the word under the pointer, or open the tray menu and choose Look "
    "Up. Version 2.4.1 fixed 17 issues reported in March, including a crash on monitors scaled "
    "to 150%. Download size: 38 MB (about 41 seconds at 8 Mbit/s). Your dictionary packs are "
    "stored locally and can be removed at any time from the Dictionary tab. Questions? Write to "
    "support and include the log file from the Help menu.";

constexpr const char* kMenu[] = {"File", "Edit", "View", "History", "Help"};

}  // namespace

RenderedScreen render_screen(const ScreenStyle& style) {
  QImage canvas(style.width, style.height, QImage::Format_RGB888);
  const QColor background = style.dark ? QColor(0x20, 0x21, 0x24) : QColor(0xff, 0xff, 0xff);
  const QColor bar = style.dark ? QColor(0x2d, 0x2e, 0x33) : QColor(0xf0, 0xf1, 0xf3);
  const QColor text = style.dark ? QColor(0xe8, 0xea, 0xed) : QColor(0x20, 0x21, 0x24);
  canvas.fill(background);

  QFont font(QString::fromStdString(style.family));
  font.setPixelSize(style.pixel_size);
  font.setHintingPreference(QFont::PreferFullHinting);
  const QFontMetrics metrics(font);
  // Leaves half a font size between lines but never goes below one and a half font sizes. With 14
  // px text and a font height of 17, this is max(24, 21) = 24.
  const int line_height =
      std::max(metrics.height() + style.pixel_size / 2, style.pixel_size * 3 / 2);
  const int margin = 12;

  RenderedScreen out;
  QPainter painter(&canvas);
  painter.setRenderHint(QPainter::TextAntialiasing, true);
  painter.setFont(font);

  // Menu row on its own bar.
  painter.fillRect(0, 0, style.width, line_height + 6, bar);
  painter.setPen(text);
  int x = margin;
  // drawText takes the baseline, not the top. The bar is 6 px taller than a line, so 3 px go
  // above, and the rest of the line height is split evenly around the text.
  const int menu_baseline = 3 + metrics.ascent() + (line_height - metrics.height()) / 2;
  std::string menu;
  std::vector<std::pair<int, int>> menu_columns;
  for (const char* item : kMenu) {
    menu_columns.emplace_back(x, x + metrics.horizontalAdvance(QString::fromUtf8(item)));
    painter.drawText(x, menu_baseline, QString::fromUtf8(item));
    // Items stand three font sizes apart on screen, 42 px at 14 px text, while the recorded line
    // joins them with one space. The columns therefore come from x and not from measuring the
    // joined text.
    x += metrics.horizontalAdvance(QString::fromUtf8(item)) + 3 * style.pixel_size;
    menu += menu.empty() ? "" : " ";
    menu += item;
  }
  out.lines.push_back(menu);
  out.word_columns.push_back(menu_columns);
  out.line_rows.emplace_back(menu_baseline - metrics.ascent(), menu_baseline + metrics.descent());

  // The paragraph, wrapped to the crop's width.
  QStringList words =
      QString::fromStdString(style.paragraph.empty() ? std::string(kSample) : style.paragraph)
          .split(' ', Qt::SkipEmptyParts);
  // Rotates the words instead of cutting them off, so the text keeps its full length. With the
  // words A B C, an offset of 4 becomes 1 and gives B C A.
  const int offset = style.corpus_offset % static_cast<int>(words.size());
  words = words.mid(offset) + words.mid(0, offset);
  int y = line_height + 6 + line_height / 2;
  int w = 0;
  while (static_cast<int>(out.lines.size()) < style.max_lines &&
         y + metrics.descent() < style.height - 4 && w < words.size()) {
    QString line;
    while (w < words.size()) {
      const QString next = line.isEmpty() ? words[w] : line + ' ' + words[w];
      // A word wider than the text area is still accepted on an empty line. Without that condition
      // w would not advance and the word would never be drawn.
      if (metrics.horizontalAdvance(next) > style.width - 2 * margin && !line.isEmpty()) break;
      line = next;
      ++w;
    }
    painter.drawText(margin, y + metrics.ascent(), line);
    out.lines.push_back(line.toStdString());
    std::vector<std::pair<int, int>> columns;
    int start = 0;
    for (const QString& word : line.split(' ')) {
      // Measures the line up to the word, spaces included, so the left edge follows the font's
      // real advances. In "see the" the second word has start 4, after three letters and one
      // space.
      const int left = margin + metrics.horizontalAdvance(line.left(start));
      columns.emplace_back(left, left + metrics.horizontalAdvance(word));
      start += static_cast<int>(word.size()) + 1;
    }
    out.word_columns.push_back(std::move(columns));
    out.line_rows.emplace_back(y, y + metrics.ascent() + metrics.descent());
    y += line_height;
  }
  painter.end();

  out.image = Image::blank(static_cast<std::uint32_t>(style.width),
                           static_cast<std::uint32_t>(style.height), PixelFormat::Rgb8);
  // Copies row by row because QImage pads each scan line to a multiple of 4 bytes while the target
  // is packed. A width of 481 needs 1443 bytes per row but occupies 1444 in the canvas.
  for (int row = 0; row < style.height; ++row) {
    std::memcpy(out.image.pixels.data() + static_cast<std::size_t>(row) * style.width * 3,
                canvas.constScanLine(row), static_cast<std::size_t>(style.width) * 3);
  }
  return out;
}

// Keeps two rows of the distance table. prev[j] is the cost of turning the first i - 1 scalars of
// a into the first j of b. For "ab" and "b" the rows run {0, 1}, {1, 1}, {2, 1}, so the result is
// 1.
std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      cur[j] =
          std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    // The finished row becomes prev, which is why the result is read from there. With an empty a
    // the loop never runs and the answer is the length of b.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Drops the space, line feed, tab and ideographic space U+3000. Working on scalars makes a
// character outside the basic plane count as one, not as two UTF-16 units.
std::u32string without_spaces(const std::string& utf8) {
  std::u32string out;
  for (const char32_t ch : QString::fromStdString(utf8).toStdU32String()) {
    if (ch != U' ' && ch != U'\n' && ch != U'\t' && ch != 0x3000) out.push_back(ch);
  }
  return out;
}

}  // namespace gm_ocr::testing
