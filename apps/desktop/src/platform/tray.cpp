#include "platform/tray.hpp"

#include <gm-log/log.hpp>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <fmt/format.h>

#include <cstring>

extern "C" const unsigned char glimmary_tray_image_0_begin[];
extern "C" const unsigned char glimmary_tray_image_0_end[];

namespace glimmary::platform::tray {

namespace {

QString qstr(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::expected<QIcon, std::string> build_icon(const RgbaImage& image) {
  const auto expected_size =
      static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4;
  if (image.width <= 0 || image.height <= 0 || image.pixels.size() != expected_size) {
    return std::unexpected(fmt::format("{} bytes of pixels do not make a {} x {} RGBA image",
                                       image.pixels.size(), image.width, image.height));
  }
  const QImage view(image.pixels.data(), image.width, image.height, image.width * 4,
                    QImage::Format_RGBA8888);
  QPixmap pixmap = QPixmap::fromImage(view.copy());
  if (pixmap.isNull()) return std::unexpected(std::string("the image could not be converted"));
  return QIcon(pixmap);
}

// The menu opens on the press of a click on the icon, under the pointer; the release of that
// click, and the second click of a double click, land on whatever item lies there. They are the
// icon's: swallowed, so the menu stays open and nothing is chosen. The second click is told by
// the X server's times, which a loaded machine does not stretch.
class OpeningClickGuard : public QObject {
 public:
  explicit OpeningClickGuard(QMenu* menu) : QObject(menu) { menu->installEventFilter(this); }
  void opened_at(QPoint point) {
    point_ = point;
    state_ = State::OpeningRelease;
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    const auto type = event->type();
    if (state_ == State::Idle) return false;
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
        type != QEvent::MouseButtonDblClick && type != QEvent::MouseMove) {
      return false;
    }
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const bool near = (mouse->globalPosition().toPoint() - point_).manhattanLength() <=
                      QApplication::startDragDistance();
    if (!near) {
      state_ = State::Idle;  // the pointer went to the items: every click there counts
      return false;
    }
    const bool press = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick;
    switch (state_) {
      case State::OpeningRelease:
        // The opening click's release went to the icon before the menu showed: this press is
        // the second click of a double click.
        if (press) {
          state_ = State::SecondRelease;
          return true;
        }
        if (type == QEvent::MouseButtonRelease) {
          released_ = mouse->timestamp();
          state_ = State::SecondPress;
          return true;
        }
        return false;
      case State::SecondPress:
        if (press && mouse->timestamp() - released_ <=
                         static_cast<quint64>(QApplication::doubleClickInterval())) {
          state_ = State::SecondRelease;
          return true;
        }
        if (press) break;
        return false;
      case State::SecondRelease:
        if (type == QEvent::MouseButtonRelease) {
          state_ = State::Idle;
          return true;
        }
        return type != QEvent::MouseMove;
      case State::Idle:
        break;
    }
    state_ = State::Idle;
    return false;
  }

 private:
  enum class State { Idle, OpeningRelease, SecondPress, SecondRelease };
  QPoint point_;
  State state_ = State::Idle;
  quint64 released_ = 0;
};

}  // namespace

std::span<const std::uint8_t> embedded_tray_image() {
  return {glimmary_tray_image_0_begin, glimmary_tray_image_0_end};
}

std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> bytes) {
  QImage decoded;
  if (!decoded.loadFromData(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::unexpected(std::string("the data is not an image in a known format"));
  }
  decoded = decoded.convertToFormat(QImage::Format_RGBA8888);
  RgbaImage image{decoded.width(), decoded.height(), {}};
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  for (int row = 0; row < image.height; ++row) {
    std::memcpy(image.pixels.data() + static_cast<std::size_t>(row) * image.width * 4,
                decoded.constScanLine(row), static_cast<std::size_t>(image.width) * 4);
  }
  return image;
}

void command_from_menu_id(const velm::Sender<TrayCommand>& commands, std::string_view id) {
  std::optional<TrayCommand> command;
  if (id == "show") {
    command = TrayCommand::Show;
  } else if (id == "lookup") {
    command = TrayCommand::LookUp;
  } else if (id == "preferences") {
    command = TrayCommand::Preferences;
  } else if (id == "quit") {
    command = TrayCommand::Quit;
  }
  if (command) [[maybe_unused]]
    auto sent = commands.send(*command);
}

struct TrayIcon::State {
  std::unique_ptr<QMenu> menu;
  std::unique_ptr<QSystemTrayIcon> icon;
  bool has_image = false;
};

TrayIcon::TrayIcon(std::unique_ptr<State> state) : state_(std::move(state)) {}
TrayIcon::TrayIcon(TrayIcon&&) noexcept = default;
TrayIcon& TrayIcon::operator=(TrayIcon&&) noexcept = default;
TrayIcon::~TrayIcon() {
  // The icon goes first: it refers to the menu.
  if (state_) state_->icon.reset();
}

bool TrayIcon::has_image() const {
  return state_->has_image;
}

std::vector<std::string> TrayIcon::menu_texts() const {
  std::vector<std::string> texts;
  for (auto* action : state_->menu->actions()) {
    texts.push_back(action->isSeparator() ? std::string() : action->text().toStdString());
  }
  return texts;
}

void TrayIcon::choose(std::string_view id) {
  for (auto* action : state_->menu->actions()) {
    if (action->objectName() == qstr(id)) action->trigger();
  }
}

TraySetup create_tray(std::span<const std::uint8_t> image, std::function<void()> menu_opening) {
  auto [sender, receiver] = velm::unbounded<TrayCommand>();

  auto state = std::make_unique<TrayIcon::State>();
  state->menu = std::make_unique<QMenu>();
  std::vector<std::pair<QAction*, std::string_view>> items;
  for (const auto& entry : kTrayMenu) {
    if (entry.id.empty()) {
      state->menu->addSeparator();
      continue;
    }
    QAction* action = state->menu->addAction(qstr(entry.text));
    action->setObjectName(qstr(entry.id));
    items.emplace_back(action, entry.id);
  }

  QIcon icon_image;
  if (auto decoded = decode_image(image); !decoded) {
    gm_log::warn(kTarget, "Could not decode tray icon",
                 {{"operation", "tray_init"}, {"error", decoded.error()}});
  } else if (auto built = build_icon(*decoded); !built) {
    gm_log::warn(kTarget, "Could not build tray icon",
                 {{"operation", "tray_init"}, {"error", built.error()}});
  } else {
    icon_image = *built;
    state->has_image = true;
  }

  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    gm_log::warn(
        kTarget, "Could not create status-bar tray; continuing without a menulet",
        {{"operation", "tray_init"}, {"error", "no system tray is available on this display"}});
    return TraySetup{std::nullopt, std::move(receiver)};
  }
  state->icon = std::make_unique<QSystemTrayIcon>(icon_image);
  state->icon->setToolTip(qstr(kTooltip));
  state->icon->setContextMenu(state->menu.get());
  // The right button opens the context menu; the left one, clicked once or twice, opens the
  // same menu at the pointer.
  QMenu* menu = state->menu.get();
  auto* guard = new OpeningClickGuard(menu);
  QObject::connect(
      state->icon.get(), &QSystemTrayIcon::activated, menu,
      [menu, guard](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) {
          return;
        }
        if (menu->isVisible()) return;
        const QPoint at = QCursor::pos();
        guard->opened_at(at);
        menu->popup(at);
      });
  if (menu_opening) QObject::connect(menu, &QMenu::aboutToShow, menu, std::move(menu_opening));
  for (auto [action, id] : items) {
    QObject::connect(action, &QAction::triggered, menu,
                     [sender, id] { command_from_menu_id(sender, id); });
  }
  state->icon->show();
  gm_log::info(kTarget, "Status-bar tray created", {{"operation", "tray_init"}});
  return TraySetup{TrayIcon(std::move(state)), std::move(receiver)};
}

void PointerBeforeMenu::remember(lookup::hotkey_platform::HotkeyService& desktop) {
  auto snapshot = desktop.trigger_snapshot();
  snapshot_ = snapshot ? std::optional(std::move(*snapshot)) : std::nullopt;
}

void look_up(const velm::WeakEntity<lookup::flow::LookupFlow>& flow,
             lookup::hotkey_platform::HotkeyService& desktop, PointerBeforeMenu& pointer,
             velm::App& app) {
  constexpr std::string_view kAppTarget = "glimmary_desktop";
  auto strong = flow.upgrade();
  if (!strong) {
    gm_log::error(kAppTarget, "The lookup owner was unexpectedly released",
                  {{"operation", "tray_lookup"}});
    return;
  }
  std::expected<gm_capture::TriggerSnapshot, std::string> trigger;
  if (auto before = pointer.take()) {
    trigger = std::move(*before);
  } else {
    trigger = desktop.trigger_snapshot();
  }
  if (!trigger) {
    // The capture's own text is not logged here.
    gm_log::error(
        kAppTarget, "Tray lookup skipped because the cursor position is unavailable",
        {{"operation", "lookup_trigger"}, {"trigger", "tray"}, {"reason", "cursor_unavailable"}});
    return;
  }
  const std::uint32_t foreground = desktop.foreground_process_id();
  app.update(*strong,
             [&](lookup::flow::LookupFlow& f, velm::Context<lookup::flow::LookupFlow>& cx) {
               f.handle_trigger(*trigger, foreground, cx);
             });
}

velm::Future<void> run_tray_commands(velm::Receiver<TrayCommand> commands, TrayActions actions,
                                     velm::App& app) {
  for (;;) {
    auto command = co_await commands.recv();
    if (!command) break;
    switch (*command) {
      case TrayCommand::Show:
        actions.activate_main_window(app);
        break;
      case TrayCommand::LookUp:
        actions.look_up(app);
        break;
      case TrayCommand::Preferences:
        actions.activate_main_window(app);
        actions.preferences(app);
        break;
      case TrayCommand::Quit:
        actions.quit(app);
        break;
    }
  }
}

}  // namespace glimmary::platform::tray
