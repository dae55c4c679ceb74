// A window of the end-to-end tests' own: draws lines of English text at a fixed place on the
// screen and writes where each word is, so a test can put the pointer on a known word.
//
//   e2e_text_window --scene main|dark|edge|blank|terminal|paragraph|compounds --out FILE
//   e2e_text_window --file TEXT --first N --lines M --family F --size PX [--dark 1] --out FILE
//
// The second form shows M lines of a real text file (a licence, a manual page) from line N on.
// Once the window has been painted, FILE holds one line per word: "word x y width height" in
// global logical pixels, then a last line "ready".

#include <QApplication>
#include <QFile>
#include <QFontMetrics>
#include <QPainter>
#include <QScreen>
#include <QTextStream>
#include <QTimer>
#include <QWidget>

#include <vector>

namespace {

struct Line {
  QString family;
  int pixel_size;
  QString text;
};

struct Scene {
  QColor background;
  QColor foreground;
  std::vector<Line> lines;
  // Where the window goes; a negative y counts from the bottom of the screen.
  int x;
  int y;
  int line_spacing = 40;  // from one baseline to the next
  int width = 720;
};

Scene scene_named(const QString& name) {
  const std::vector<Line> text{
      {"DejaVu Sans", 15, "The quick brown fox jumps over the lazy dog"},
      {"Noto Serif", 14, "A quiet garden behind the old library"},
      {"Noto Sans", 13, "She walked slowly through the market"},
  };
  if (name == "dark") return {QColor(0x1e, 0x1e, 0x2e), QColor(0xcd, 0xd6, 0xf4), text, 420, 260};
  if (name == "edge") {
    return {Qt::white,
            Qt::black,
            {{"DejaVu Sans", 15, "Bright lanterns glow near the harbor"}},
            40,
            -1};
  }
  if (name == "blank") return {Qt::white, Qt::black, {}, 300, 200};
  // A passage of a software license, where the computing sense of a word is meant.
  if (name == "license") {
    return {
        Qt::white,
        Qt::black,
        {{"DejaVu Sans", 15, "b) Use a suitable shared library mechanism for linking with the"},
         {"DejaVu Sans", 15, "Library.  A suitable mechanism is one that (1) uses at run time a"},
         {"DejaVu Sans", 15, "copy of the library already present on the user's computer system,"}},
        300,
        200};
  }
  // A terminal: monospaced, light on dark, lines set as tight as the font allows, a word broken
  // at the end of a line whose next line starts beyond the capture round the pointer.
  if (name == "terminal") {
    return {QColor(0x1c, 0x1c, 0x1c),
            QColor(0xd0, 0xd0, 0xd0),
            {{"DejaVu Sans Mono", 15, "$ git help commit"},
             {"DejaVu Sans Mono", 15, "Record changes to the repository with the ar-"},
             {"DejaVu Sans Mono", 15, "guments given on the command line"}},
            300,
            200,
            18};
  }
  // A paragraph of a licence in a proportional font, about 800 px wide, set with words broken
  // by a hyphen at three line ends.
  if (name == "paragraph") {
    const QString font = "Noto Serif";
    return {Qt::white,
            Qt::black,
            {{font, 16,
              "The licenses for most software and other practical works are designed to take "
              "away your free-"},
             {font, 16,
              "dom to share and change the works. By contrast, the GNU General Public License is "
              "intended to guar-"},
             {font, 16,
              "antee your freedom to share and change all versions of a program to make sure it "
              "remains free soft-"},
             {font, 16, "ware for all its users. We, the Free Software Foundation, use the GNU"}},
            40,
            200,
            26,
            880};
  }
  // Hyphenated compounds of a licence's grant.
  if (name == "compounds") {
    return {Qt::white,
            Qt::black,
            {{"Noto Sans", 16,
              "grants to You a perpetual, worldwide, non-exclusive, no-charge, royalty-free, "
              "irrevocable"}},
            300,
            200,
            40,
            820};
  }
  return {Qt::white, Qt::black, text, 300, 200};
}

// Lines of a text file in one font; blank lines are left out, so every line has words.
Scene file_scene(const QString& path, int first, int count, const QString& family, int size,
                 bool dark) {
  Scene scene{dark ? QColor(0x1e, 0x1e, 0x2e) : QColor(Qt::white),
              dark ? QColor(0xcd, 0xd6, 0xf4) : QColor(Qt::black),
              {},
              120,
              60,
              size * 8 / 5 + 4,
              1200};
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return scene;
  QTextStream in(&file);
  int number = 0;
  while (!in.atEnd() && static_cast<int>(scene.lines.size()) < count) {
    const QString line = in.readLine().simplified();
    if (line.isEmpty() || number++ < first) continue;
    scene.lines.push_back({family, size, line});
  }
  return scene;
}

class TextWindow : public QWidget {
 public:
  TextWindow(Scene scene, QString out) : scene_(std::move(scene)), out_(std::move(out)) {
    setWindowTitle("Glimmary e2e text");
    setWindowFlag(Qt::FramelessWindowHint);
    int width = scene_.width;
    int height = 40 + static_cast<int>(scene_.lines.size()) * scene_.line_spacing;
    if (scene_.lines.empty()) height = 300;
    resize(width, height);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), scene_.background);
    painter.setPen(scene_.foreground);
    words_.clear();
    int baseline = 36;
    for (const Line& line : scene_.lines) {
      QFont font(line.family);
      font.setPixelSize(line.pixel_size);
      painter.setFont(font);
      QFontMetrics metrics(font);
      const int left = 24;
      painter.drawText(left, baseline, line.text);
      int offset = 0;
      for (const QString& word : line.text.split(' ')) {
        const int start = metrics.horizontalAdvance(line.text.left(offset));
        const int advance = metrics.horizontalAdvance(word);
        const QPoint top_left = mapToGlobal(QPoint(left + start, baseline - metrics.ascent()));
        words_.push_back({word, QRect(top_left, QSize(advance, metrics.height()))});
        offset += word.size() + 1;
      }
      baseline += scene_.line_spacing;
    }
    if (!written_) QTimer::singleShot(200, this, [this] { write_words(); });
  }

 private:
  struct Word {
    QString text;
    QRect box;
  };

  void write_words() {
    if (written_) return;
    written_ = true;
    QFile file(out_ + ".tmp");
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    QTextStream stream(&file);
    for (const Word& word : words_) {
      stream << word.text << ' ' << word.box.x() << ' ' << word.box.y() << ' ' << word.box.width()
             << ' ' << word.box.height() << '\n';
    }
    stream << "ready\n";
    stream.flush();
    file.close();
    QFile::remove(out_);
    QFile::rename(out_ + ".tmp", out_);
  }

  Scene scene_;
  QString out_;
  std::vector<Word> words_;
  bool written_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QString scene_name = "main";
  QString out, text_file, family = "DejaVu Sans";
  int first = 0, count = 20, size = 15;
  bool dark = false;
  const QStringList args = app.arguments();
  for (int i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--scene") scene_name = args[i + 1];
    if (args[i] == "--out") out = args[i + 1];
    if (args[i] == "--file") text_file = args[i + 1];
    if (args[i] == "--first") first = args[i + 1].toInt();
    if (args[i] == "--lines") count = args[i + 1].toInt();
    if (args[i] == "--family") family = args[i + 1];
    if (args[i] == "--size") size = args[i + 1].toInt();
    if (args[i] == "--dark") dark = args[i + 1] == "1";
  }
  if (out.isEmpty()) return 2;
  Scene scene = text_file.isEmpty() ? scene_named(scene_name)
                                    : file_scene(text_file, first, count, family, size, dark);
  TextWindow window(scene, out);
  int y = scene.y;
  if (y < 0) y = app.primaryScreen()->geometry().height() - window.height();
  window.move(scene.x, y);
  window.show();
  return app.exec();
}
