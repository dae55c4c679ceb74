#include "ui/shell/main_window.hpp"

#include "ui/pages/debug/debug_page.hpp"

#include "debug/log_dir.hpp"
#include "process/program_version.hpp"
#include "ui/pages/dictionary/dictionary_tab.hpp"
#include "ui/pages/home/home_page.hpp"
#include "ui/pages/settings/settings_page.hpp"
#include "ui/shell/actions.hpp"

#include <gm-log/log.hpp>
#include <velm-qt/theme.hpp>
#include <velm-qt/velm_qt.hpp>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QGraphicsOpacityEffect>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QWindow>

#include <sys/stat.h>

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <mutex>
#include <system_error>

namespace glimmary::ui::main_window {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kUnlockWindow = 5s;
constexpr std::size_t kUnlockClicks = 5;

void zoom_window(QWidget& window) {
  if (window.isMaximized()) {
    window.showNormal();
  } else {
    window.showMaximized();
  }
}

// The Edit menu's actions go to the focused text field, whichever kind it is.
bool edit_focused(const velm::Action& action) {
  static const std::pair<const velm::Action*, const char*> kSlots[] = {
      {&shell::actions::kUndo, "undo"},   {&shell::actions::kRedo, "redo"},
      {&shell::actions::kCut, "cut"},     {&shell::actions::kCopy, "copy"},
      {&shell::actions::kPaste, "paste"}, {&shell::actions::kSelectAll, "selectAll"}};
  for (const auto& [edit_action, slot] : kSlots) {
    if (action != *edit_action) continue;
    if (QWidget* focused = QApplication::focusWidget()) {
      QMetaObject::invokeMethod(focused, slot);
    }
    return true;
  }
  return false;
}

// The kit's title bar: its content, then the window buttons; dragging it moves the window and
// double-clicking zooms. A custom node: the widget keeps the window it moves.
class TitleBar final : public Box {
 public:
  explicit TitleBar(QWidget& window) : Box(Qt::Horizontal), window_(window) {
    setFixedHeight(len(34));
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && window_.windowHandle() != nullptr) {
      window_.windowHandle()->startSystemMove();
    }
  }
  void mouseDoubleClickEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) zoom_window(window_);
  }

 private:
  QWidget& window_;
};

// The title bar's version text: a press on it is a click to count, never the start of a window
// move (under a window manager the move takes the pointer and the release never arrives).
class VersionText final : public ClickableBox {
 public:
  VersionText() : ClickableBox(Qt::Horizontal, {}, {}, nullptr) {}

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) {
      event->accept();
      return;
    }
    ClickableBox::mousePressEvent(event);
  }
  void mouseDoubleClickEvent(QMouseEvent* event) override {
    // A quick second click is a click like the first, not the title bar's zoom.
    if (event->button() == Qt::LeftButton) {
      event->accept();
      return;
    }
    ClickableBox::mouseDoubleClickEvent(event);
  }
};

// The version text as assistive technology sees it: a button whose press action is a click.
class VersionTextAccessible final : public QAccessibleWidget {
 public:
  explicit VersionTextAccessible(VersionText* text) : QAccessibleWidget(text, QAccessible::Button) {
    addControllingSignal(QStringLiteral("destroyed()"));
  }
  QStringList actionNames() const override { return {QAccessibleActionInterface::pressAction()}; }
  void doAction(const QString& name) override {
    if (name == QAccessibleActionInterface::pressAction()) {
      static_cast<const VersionText*>(widget())->click();
    }
  }
};

QAccessibleInterface* version_text_accessible(const QString&, QObject* object) {
  if (auto* text = dynamic_cast<VersionText*>(object)) return new VersionTextAccessible(text);
  return nullptr;
}

std::unique_ptr<BoxNode> version_text(std::string_view label, std::function<void()> on_click) {
  static std::once_flag factory;
  std::call_once(factory, [] { QAccessible::installFactory(version_text_accessible); });
  auto node = std::make_unique<BoxNode>("version-text", [] { return new VersionText(); });
  node->set_element("titlebar-version", label);
  node->on_click(std::move(on_click));
  node->setCursor(Qt::PointingHandCursor).setFocusPolicy(Qt::NoFocus);
  return node;
}

Element window_button(std::string_view id, std::string_view label, const QString& glyph,
                      std::function<void()> on_click) {
  auto made = button(id, "", label, {}, "ghost");
  made->setText(glyph);
  made->setToolTip(qstr(label));
  made->setFixedSize(len(40), len(34));
  made->setFocusPolicy(Qt::NoFocus);
  made->on_click(std::move(on_click));
  return made;
}

// The page frame's scroll area, transparent over the frame.
Element content_scroll() {
  auto scroll = view::custom("content-scroll", [] {
    auto* area = new QScrollArea();
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setStyleSheet(QStringLiteral(
        "QScrollArea, QScrollArea > QWidget, QScrollArea > QWidget > QWidget { background: "
        "transparent; }"));
    area->viewport()->setAutoFillBackground(false);
    return area;
  });
  scroll->set_element("desktop-content-scroll");
  return scroll;
}

// Fades `holder` in over the theme's transition time.
void fade_in(QWidget& holder) {
  if (!velm_qt::theme::animations_enabled()) return;  // the desktop asks for reduced motion
  auto* effect = new QGraphicsOpacityEffect(&holder);
  effect->setOpacity(0);
  holder.setGraphicsEffect(effect);
  auto* animation = new QPropertyAnimation(effect, "opacity", &holder);
  animation->setStartValue(0.0);
  animation->setEndValue(1.0);
  animation->setDuration(150);
  animation->setEasingCurve(QEasingCurve::OutCubic);
  QObject::connect(animation, &QPropertyAnimation::finished, &holder,
                   [&holder] { holder.setGraphicsEffect(nullptr); });
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Observer 4: the window's activation refreshes the launch-at-login state on the Settings tab.
class ActivationWatch final : public QObject {
 public:
  ActivationWatch(QWidget& window, velm::App& app, velm::WeakEntity<MainWindow> view)
      : QObject(&window), app_(app), view_(std::move(view)) {
    window.installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::WindowActivate) {
      auto view = view_.upgrade();
      if (!view) return false;
      const auto& window = app_.read(*view);
      if (window.selected_tab() == MainTab::Settings) {
        app_.update(window.stores().launch_at_login,
                    [](settings::launch_at_login::LaunchAtLoginStore& store,
                       velm::Context<settings::launch_at_login::LaunchAtLoginStore>& cx) {
                      store.refresh(cx);
                    });
      }
    }
    return false;
  }

 private:
  velm::App& app_;
  velm::WeakEntity<MainWindow> view_;
};

std::uint64_t entry_size(const fs::path& path, bool& failed) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    failed = true;
    return 0;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

// Every non-directory entry below `root` (links counted, not followed); none when any directory
// cannot be listed or any entry cannot be read.
std::optional<std::uint64_t> tree_size(const fs::path& root) {
  std::vector<fs::path> stack{root};
  std::uint64_t total = 0;
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    for (const auto& entry : it) {
      const auto status = entry.symlink_status(ec);
      if (ec) return std::nullopt;
      if (fs::is_directory(status)) {
        stack.push_back(entry.path());
        continue;
      }
      bool failed = false;
      total += entry_size(entry.path(), failed);
      if (failed) return std::nullopt;
    }
  }
  return total;
}

}  // namespace

// ---- Tabs ----

std::string_view tab_name(MainTab tab) {
  switch (tab) {
    case MainTab::Home:
      return "Home";
    case MainTab::Lookup:
      return "Lookup";
    case MainTab::History:
      return "History";
    case MainTab::Dictionary:
      return "Dictionary";
    case MainTab::Settings:
      return "Settings";
    case MainTab::Debug:
      return "Debug";
  }
  return "Home";
}

std::string_view tab_element_id(MainTab tab) {
  switch (tab) {
    case MainTab::Home:
      return "tab-home";
    case MainTab::Lookup:
      return "tab-lookup";
    case MainTab::History:
      return "tab-history";
    case MainTab::Dictionary:
      return "tab-dictionary";
    case MainTab::Settings:
      return "tab-settings";
    case MainTab::Debug:
      return "tab-debug";
  }
  return "tab-home";
}

AppIcon tab_icon(MainTab tab) {
  switch (tab) {
    case MainTab::Home:
      return AppIcon::House;
    case MainTab::Lookup:
      return AppIcon::Translate;
    case MainTab::History:
      return AppIcon::ClockCounterClockwise;
    case MainTab::Dictionary:
      return AppIcon::Books;
    case MainTab::Settings:
      return AppIcon::Gear;
    case MainTab::Debug:
      return AppIcon::Terminal;
  }
  return AppIcon::House;
}

bool tab_scrolls(MainTab tab) {
  return tab == MainTab::Lookup || tab == MainTab::Settings || tab == MainTab::Debug;
}

// ---- Diagnostics texts ----

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / 1048576.0);
}

std::string elapsed_text(std::chrono::steady_clock::time_point started,
                         std::chrono::steady_clock::time_point now) {
  const auto ms = now > started
                      ? std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count()
                      : 0;
  return fmt::format("{} ms", ms);
}

std::optional<fs::path> find_app_bundle(const fs::path& executable) {
  for (fs::path p = executable; !p.empty(); p = p.parent_path()) {
    const fs::path name = p.filename();
    if (name != ".." && name.extension() == ".app" && !name.stem().empty()) return p;
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

LaunchTexts launch_texts(const std::optional<fs::path>& executable) {
  LaunchTexts texts;
  std::error_code ec;
  const auto size = executable ? fs::file_size(*executable, ec) : 0;
  texts.executable_size = executable && !ec ? size_text(size) : "Executable size unavailable";
  const auto bundle = executable ? find_app_bundle(*executable) : std::nullopt;
  if (!bundle) {
    texts.bundle_size = "Not running from signed app bundle";
    texts.launch_kind = "Plain executable";
    return texts;
  }
  texts.launch_kind = "Signed .app bundle";
  const auto total = tree_size(*bundle);
  texts.bundle_size = total ? size_text(*total) : "Not running from signed app bundle";
  return texts;
}

// ---- The view ----

MainWindow::FlowShown MainWindow::FlowShown::of(const lookup::flow::LookupFlow& flow) {
  const auto& hotkey = flow.hotkey();
  FlowShown shown{hotkey.value.index(), std::nullopt, hotkey.hotkey};
  if (const std::string* failure = hotkey.failure()) shown.failure = *failure;
  return shown;
}

MainWindow MainWindow::make(Inputs inputs, platform::top_level_window::OwnedWindow window,
                            velm::Context<MainWindow>& cx) {
  MainWindow view(std::move(inputs), std::move(window));
  const auto& stores = view.inputs_.stores;
  // Every store a page reads redraws the window when it changes.
  const auto redraw = [](MainWindow&, velm::Context<MainWindow>& c) { c.notify(); };
  view.keep_subscription(cx.observe(stores.settings, redraw));
  view.keep_subscription(cx.observe(stores.launch_at_login, redraw));
  view.keep_subscription(cx.observe(stores.history, redraw));
  view.flow_shown_ = FlowShown::of(cx.app().read(stores.lookup_flow));
  view.keep_subscription(
      cx.observe(stores.lookup_flow, [](MainWindow& w, velm::Context<MainWindow>& c) {
        FlowShown shown = FlowShown::of(c.app().read(w.inputs_.stores.lookup_flow));
        // The Debug tab shows the flow's sessions and latest run: it follows every step.
        if (shown == w.flow_shown_ && w.selected_tab_ != MainTab::Debug) return;
        w.flow_shown_ = std::move(shown);
        c.notify();
      }));
  view.keep_subscription(cx.observe(stores.dictionaries, dictionary_page::observe_library));
  // Start-up reaching Ready and a newly offered version may each open the update dialog.
  const auto prompt = [](MainWindow& w, velm::Context<MainWindow>& c) {
    w.prompt_update(c);
    c.notify();
  };
  view.keep_subscription(cx.observe(stores.startup, prompt));
  view.lookup_page_ = lookup_page::make_page(view, cx);
  view.keep_subscription(cx.observe(stores.account, redraw));
  if (QWidget* w = view.window()) new ActivationWatch(*w, cx.app(), cx.weak_entity());
  view.keep_subscription(cx.observe(stores.updates, prompt));
  view.preferences_.emplace(stores.settings, stores.lookup_flow);
  view.preferences_->init_pickers(cx.app().read(stores.settings).settings());
  // A saved change of the settings re-applies the themes, unless a preview is on screen.
  view.keep_subscription(
      cx.observe(stores.settings, [](MainWindow& w, velm::Context<MainWindow>& c) {
        w.preferences_->apply_theme(w.window(), c.app());
      }));
  // The desktop switching between light and dark re-applies the themes under System.
  if (view.inputs_.desktop) {
    view.keep_subscription(cx.observe(*view.inputs_.desktop, [](MainWindow& w,
                                                                velm::Context<MainWindow>& c) {
      if (c.app().read(w.stores().settings).settings().appearance != settings::Appearance::System) {
        return;
      }
      w.preferences_->apply_theme(w.window(), c.app());
      // The pages carry the colours they were drawn with: draw them again in the new ones.
      c.notify();
    }));
  }
  view.history_page_ = history_page::HistoryPage::create(stores.history, view.window(), cx.app());
  view.keep_subscription(cx.observe(*view.history_page_, redraw));

  view.startup_elapsed_text_ = elapsed_text(view.inputs_.started, std::chrono::steady_clock::now());
  std::error_code ec;
  const auto executable = fs::read_symlink("/proc/self/exe", ec);
  view.launch_ = launch_texts(ec ? std::nullopt : std::optional<fs::path>(executable));
  return view;
}

void MainWindow::reset_history_filters(std::string search, bool focus_search,
                                       std::optional<std::uint64_t> open_entry,
                                       velm::Context<MainWindow>& cx) {
  if (!history_page_) return;
  cx.app().update(*history_page_, [&](history_page::HistoryPage& page, auto& c) {
    page.reset_filters(std::move(search), c);
    page.refresh_list(c);
    // The detail shows the entry that was clicked, not one opened earlier.
    if (open_entry) page.show_entry(*open_entry, c);
    if (focus_search) page.focus_search(c);
  });
}

void MainWindow::select_tab(MainTab tab, velm::Context<MainWindow>& cx) {
  const MainTab previous = selected_tab_;
  selected_tab_ = tab;
  if (tab == MainTab::Dictionary) {
    if (previous == MainTab::Dictionary) {
      gm_log::info(kTarget, "Tab already selected",
                   {{"operation", "tab_select"},
                    {"tab", "Dictionary"},
                    {"user_event", "Dictionary tab is already selected."}});
    } else {
      gm_log::info(kTarget, "Tab selected",
                   {{"operation", "tab_select"},
                    {"tab", "Dictionary"},
                    {"user_event", "Selected Dictionary tab."}});
    }
  } else {
    if (tab == MainTab::Settings) {
      cx.app().update(inputs_.stores.launch_at_login,
                      [](settings::launch_at_login::LaunchAtLoginStore& store,
                         velm::Context<settings::launch_at_login::LaunchAtLoginStore>& c) {
                        store.refresh(c);
                      });
    }
    gm_log::info(kTarget, "Tab selected",
                 {{"operation", "tab_select"},
                  {"tab", std::string(tab_name(tab))},
                  {"user_event", fmt::format("Selected {} tab.", tab_name(tab))}});
  }
  cx.notify();
}

void MainWindow::register_version_click(velm::Context<MainWindow>& cx) {
  if (debug_unlocked_) return;
  const velm::Instant now = cx.app().now();
  // An instant later than now counts as no time ago; one exactly five seconds old is kept.
  std::erase_if(version_click_times_,
                [&](velm::Instant at) { return at < now && now - at > kUnlockWindow; });
  version_click_times_.push_back(now);
  if (version_click_times_.size() >= kUnlockClicks) {
    version_click_times_.clear();
    debug_unlocked_ = true;
    gm_log::info(kTarget, "Debug unlocked via titlebar version clicks",
                 {{"operation", "debug_unlock"},
                  {"user_event", "Debug tools unlocked from the titlebar version."}});
  }
  cx.notify();
}

void MainWindow::open_debug_panel(velm::Context<MainWindow>& cx) {
  if (!debug_unlocked_) return;
  selected_tab_ = MainTab::Debug;
  gm_log::info(kDebugPageTarget, "Debug panel opened",
               {{"operation", "debug_panel_open"}, {"user_event", "Selected Debug tab."}});
  cx.notify();
}

void MainWindow::request_permission(std::string_view detail, velm::Context<MainWindow>& cx) {
  cx.app().update(inputs_.stores.startup,
                  [&](startup::store::Startup& s, velm::Context<startup::store::Startup>& c) {
                    s.set_permissions(s.mock_permissions());
                    s.refresh_stage("permission_status_refreshed", std::string(detail), c);
                  });
}

void MainWindow::request_screen_recording_permission(velm::Context<MainWindow>& cx) {
  request_permission("Requested Screen Recording permission.", cx);
}

void MainWindow::request_accessibility_permission(velm::Context<MainWindow>& cx) {
  request_permission("Requested Accessibility permission.", cx);
}

void MainWindow::retry_startup_preparation(velm::Context<MainWindow>& cx) {
  cx.app().update(inputs_.stores.startup,
                  [](startup::store::Startup& s, velm::Context<startup::store::Startup>& c) {
                    // Does nothing while a fatal error blocks start-up or no attempt failed.
                    (void)s.retry_recognition_preparation(c);
                  });
}

void MainWindow::copy_startup_diagnostics(velm::Context<MainWindow>& cx) {
  const auto& startup = cx.app().read(inputs_.stores.startup);
  StartupDiagnosticsInputs in{
      .stage = startup.stage(),
      .desktop = desktop_facts(cx.app()),
      .settings_path = cx.app().read(inputs_.stores.settings).settings_path(),
      .log_dir = debug::diagnostics::log_dir(),
      .recent_event = inputs_.feed ? inputs_.feed->latest() : std::string("No events yet."),
      .startup_elapsed = startup_elapsed_text_,
      .executable_size = launch_.executable_size,
      .bundle_size = launch_.bundle_size,
      .launch_kind = launch_.launch_kind,
  };
  const std::string report = startup_diagnostics(in);
  constexpr std::string_view kLabel = "startup diagnostics";

  const auto outcome = debug_page::copy_with_read_back(cx.app(), report);
  debug_page::copy_diagnostics("startup_fatal", kLabel, outcome);
  startup_copy_notice_ = CopyNotice{outcome.kind == debug_page::ClipboardCopyOutcome::Kind::Copied
                                        ? CopyNotice::Kind::Copied
                                        : CopyNotice::Kind::Failed,
                                    outcome.user_text(kLabel)};
  cx.notify();
}

// ---- Drawing ----

void MainWindow::render(velm::Context<MainWindow>& cx) {
  QWidget* window = window_.get();
  if (window == nullptr) return;
  if (!root_) root_ = std::make_unique<view::ViewRoot>(*window);
  const std::optional<MainTab> faded = animated_tab_;
  root_->render(render_shell(cx));
  // The page of a newly shown tab fades in.
  if (faded != animated_tab_ && root_->root_widget() != nullptr) {
    const std::string id = fmt::format("desktop-page-enter-{}", tab_element_id(selected_tab_));
    if (QWidget* entering = velm_qt::find_element(*root_->root_widget(), id)) fade_in(*entering);
  }
  // Tests that drive the whole program read the window's elements after each render.
  velm_qt::dump_elements_if_requested(*window, "main-window");
}

Element MainWindow::render_shell(velm::Context<MainWindow>& cx) {
  const bool ready = cx.app().read(inputs_.stores.startup).stage().is_ready();
  auto shell = column("desktop-shell", "Glimmary");
  shell->background(theme_color("sidebar.background"));
  shell->add(render_titlebar(ready, cx));
  if (ready) {
    shell->add(render_body(cx), 1);
  } else {
    auto body = column();
    body->setMinimumHeight(0);
    body->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    body->add(render_startup(cx), 1);
    shell->add(std::move(body), 1);
  }
  return shell;
}

Element MainWindow::render_titlebar(bool ready, velm::Context<MainWindow>& cx) {
  QWidget* window = window_.get();
  auto bar = std::make_unique<BoxNode>("title-bar", [window] { return new TitleBar(*window); });
  if (ready) {
    bar->background(theme_color("sidebar.background"));
  } else {
    bar->background(theme_color("title_bar.background"));
    bar->border(theme_color("title_bar.border"), kBottom);
  }
  auto content = row("desktop-titlebar", "Glimmary titlebar");
  content->gap(len(12)).padding(len(12), 0, len(16), 0);
  auto brand = icon_at("brand/glimmary.svg");
  brand->set_size(len(14));
  content->add(std::move(brand), 0, Qt::AlignVCenter);
  content->add(text("Glimmary", {.weight = 600, .max_lines = 1}, "desktop-title", "Glimmary"), 0,
               Qt::AlignVCenter);
  content->add_stretch();
  if (ready) {
    velm::App& app = cx.app();
    const auto weak = cx.weak_entity();
    const auto& auth = app.read(inputs_.stores.account).auth_state();
    const auto account = account_presentation(auth);
    const auto store = inputs_.stores.account.downgrade();
    const auto start_sign_in = [&app, store] {
      if (auto strong = store.upgrade()) {
        app.update(*strong, [](auto& s, auto& c) { s.start_sign_in(c); });
      }
    };
    if (account.titlebar_sign_in()) {
      auto sign_in = button("titlebar-sign-in", "Sign in", "Sign in to Glimmary", {}, "ghost");
      sign_in->setToolTip(QStringLiteral("Sign in to use AI Context."));
      sign_in->on_click(start_sign_in);
      content->add(std::move(sign_in), 0, Qt::AlignVCenter);
    } else if (auth.is<account::state::AuthState::SigningIn>()) {
      // The attempt stays where it was started: waiting, and the way to give it up.
      auto opening = button("titlebar-sign-in-opening", "Opening", {}, {}, "ghost");
      opening->setEnabled(false);
      content->add(std::move(opening), 0, Qt::AlignVCenter);
      auto cancel = cancel_sign_in_button("titlebar-sign-in-cancel");
      cancel->on_click([&app, store] {
        if (auto strong = store.upgrade()) {
          app.update(*strong, [](auto& s, auto& c) { s.cancel_sign_in(c); });
        }
      });
      content->add(std::move(cancel), 0, Qt::AlignVCenter);
    } else if (auth.is<account::state::AuthState::SignInFailed>()) {
      const std::string& reason = *auth.message();
      content->add(text("Sign-in failed",
                        {.size_px = 12,
                         .weight = 500,
                         .color = theme_color("danger.background"),
                         .max_lines = 1},
                        "titlebar-sign-in-failed", fmt::format("Sign-in failed: {}", reason)),
                   0, Qt::AlignVCenter);
      auto again =
          button("titlebar-sign-in-retry", "Try Again", "Try signing in again", {}, "ghost");
      again->setToolTip(qstr(reason));
      again->on_click(start_sign_in);
      content->add(std::move(again), 0, Qt::AlignVCenter);
    } else {
      content->add(row("titlebar-account-empty"));
    }
    auto version = version_text(
        fmt::format("Glimmary version {}", process::program_version::kVersion), [&app, weak] {
          update_view(app, weak, [](MainWindow& w, auto& c) { w.register_version_click(c); });
        });
    version->add(
        text(process::program_version::kVersion,
             muted({.size_px = 11,
                    .font_family =
                        velm_qt::theme::GlobalTheme::global().mono_font_family().toStdString()})));
    content->add(std::move(version), 0, Qt::AlignVCenter);
  }
  bar->add(std::move(content), 1);
  bar->add(window_button("main-minimize", "Minimize", QStringLiteral("\u2013"),
                         [window] { window->showMinimized(); }));
  bar->add(window_button("main-zoom", "Zoom", QStringLiteral("\u25A1"),
                         [window] { zoom_window(*window); }));
  bar->add(window_button("main-close", "Close", QStringLiteral("\u00D7"),
                         [window] { window->close(); }));
  return bar;
}

Element MainWindow::render_startup(velm::Context<MainWindow>& cx) {
  velm::App& app = cx.app();
  const auto weak = cx.weak_entity();
  const auto& startup = app.read(inputs_.stores.startup);
  FailurePageInputs failure{
      .error = {},
      .settings_path = app.read(inputs_.stores.settings).settings_path(),
      .reset_notice = reset_notice_,
      .copy_notice = startup_copy_notice_,
      .can_retry = !startup.startup_error() && startup.recognition_error().has_value(),
      .reset_in_progress = reset_in_progress_,
  };
  const auto act = [&app, weak](auto method) {
    return [&app, weak, method] {
      update_view(app, weak,
                  [method](MainWindow& w, velm::Context<MainWindow>& c) { (w.*method)(c); });
    };
  };
  StartupPageActions actions{
      .request_screen_recording = act(&MainWindow::request_screen_recording_permission),
      .request_accessibility = act(&MainWindow::request_accessibility_permission),
      .retry = act(&MainWindow::retry_startup_preparation),
      .copy_diagnostics = act(&MainWindow::copy_startup_diagnostics),
      .reset = act(&MainWindow::open_reset_dialog),
  };
  startup::store::StartupStage stage = startup.stage();
  if (std::holds_alternative<startup::store::StartupStage::PreparingAssets>(stage.value())) {
    stage = startup::store::Startup::compute_stage(startup.preparation());
  }
  return render_startup_stage(stage, startup.preparation().recognition, failure, actions);
}

Element MainWindow::render_body(velm::Context<MainWindow>& cx) {
  velm::App& app = cx.app();
  const auto weak = cx.weak_entity();
  auto body = row("desktop-shell-body", "Glimmary desktop sections");
  body->setMinimumHeight(0);

  auto sidebar = column("main-tabs", "Main sections");
  sidebar->setFixedWidth(len(64));
  sidebar->padding(0, len(8), 0, len(8)).background(theme_color("sidebar.background"));
  auto tabs = column();
  tabs->gap(len(8));
  for (MainTab tab : kSidebarTabs) {
    const std::string_view id = tab_element_id(tab);
    auto item = row(fmt::format("sidebar-item-{}", id), tab_name(tab));
    item->setFixedHeight(len(40));
    auto marker = row();
    marker->setFixedSize(len(4), len(40));
    marker->radius(9999);
    if (tab == selected_tab_) marker->background(theme_color("sidebar.primary.background"));
    marker->setProperty("selection_marker", true);
    auto tab_button = icon_button(id, tab_name(tab), icon_path(tab_icon(tab)), 40);
    tab_button->on_click([&app, weak, tab] {
      update_view(app, weak, [tab](MainWindow& w, auto& c) { w.select_tab(tab, c); });
    });
    item->add(std::move(tab_button), 1, Qt::AlignCenter);
    // The marker sits at the item's left edge, outside the layout.
    item->add_overlay(std::move(marker));
    tabs->add(std::move(item));
  }
  sidebar->add(std::move(tabs));
  sidebar->add_stretch();
  auto utility = column("sidebar-utility-actions", "Utility actions");
  utility->gap(len(8));
  if (debug_unlocked_) {
    auto open_debug =
        icon_button("open-debug-panel-sidebar", "Open Debug", icon_path(AppIcon::Terminal), 40);
    open_debug->on_click([&app, weak] {
      update_view(app, weak, [](MainWindow& w, auto& c) { w.open_debug_panel(c); });
    });
    utility->add(std::move(open_debug), 0, Qt::AlignHCenter);
  }
  auto feedback = icon_button("send-feedback", "Send feedback", icon_path(AppIcon::Envelope), 40);
  feedback->on_click([&app, weak] {
    update_view(app, weak, [](MainWindow& w, auto& c) { w.open_feedback_dialog(c); });
  });
  utility->add(std::move(feedback), 0, Qt::AlignHCenter);
  sidebar->add(std::move(utility));
  body->add(std::move(sidebar));

  const std::string_view name = tab_name(selected_tab_);
  auto content_shell = column("desktop-content-shell", name);
  content_shell->padding(0, 0, len(8), len(8));
  content_shell->setMinimumWidth(0);
  auto frame = column("desktop-content-frame", fmt::format("{} content", name));
  frame->radius(theme_radius() * 5.0 / 3.0)
      .border(theme_color("border"))
      .background(theme_color("background"));
  frame->setMinimumWidth(0);
  // A settings save that failed is said on every page until a save succeeds (or it is
  // dismissed): the choice would otherwise silently come back at the next start.
  const auto& save_error = app.read(inputs_.stores.settings).last_save_error();
  if (save_error && dismissed_save_error_ != save_error) {
    auto banner = column();
    banner->padding(len(16), len(12), len(16), 0);
    banner->add(notice_banner("settings-save-error", fmt::format("Settings error: {}", *save_error),
                              false, [&app, weak, shown = *save_error] {
                                update_view(app, weak,
                                            [&shown](MainWindow& w, velm::Context<MainWindow>& c) {
                                              w.dismissed_save_error_ = shown;
                                              c.notify();
                                            });
                              }));
    frame->add(std::move(banner));
  }
  auto enter = column(fmt::format("desktop-page-enter-{}", tab_element_id(selected_tab_)));
  if (tab_scrolls(selected_tab_)) {
    auto scroll = content_scroll();
    auto scroll_content = column("desktop-page-scroll-content");
    scroll_content->padding(len(24));
    scroll_content->add(centered(render_page(cx), Qt::AlignTop));
    scroll_content->add_stretch();
    scroll->add(std::move(scroll_content));
    enter->add(std::move(scroll), 1);
  } else {
    auto holder = column("desktop-content-scroll");
    holder->padding(len(24));
    holder->setMinimumWidth(0);
    // The home page fills the frame (its list scrolls inside); the others keep their height.
    const bool fills = selected_tab_ == MainTab::Home || selected_tab_ == MainTab::History ||
                       (selected_tab_ == MainTab::Debug && !debug_unlocked_);
    holder->add(centered(render_page(cx), fills ? Qt::Alignment{} : Qt::AlignTop), 1);
    enter->add(std::move(holder), 1);
  }
  frame->add(std::move(enter), 1);
  content_shell->add(std::move(frame), 1);
  body->add(std::move(content_shell), 1);
  animated_tab_ = selected_tab_;
  return body;
}

Element MainWindow::render_page(velm::Context<MainWindow>& cx) {
  // The Debug tab draws the home page until the debug tools are unlocked.
  if (selected_tab_ == MainTab::Home || (selected_tab_ == MainTab::Debug && !debug_unlocked_)) {
    return render_home(cx);
  }
  if (selected_tab_ == MainTab::Debug) {
    return render_debug(cx);
  }
  if (selected_tab_ == MainTab::Settings) {
    return render_settings(cx);
  }
  if (selected_tab_ == MainTab::Dictionary) {
    return dictionary_page::render_tab(*this, cx);
  }
  if (selected_tab_ == MainTab::Lookup) {
    return lookup_page::render_tab(*lookup_page_, cx);
  }
  if (selected_tab_ == MainTab::History && history_page_) {
    return history_page::render_loading(*history_page_, cx.app());
  }
  // The other tabs' pages arrive with their own modules; each shows its title meanwhile.
  const std::string_view name = tab_name(selected_tab_);
  std::string id = fmt::format("{}-panel", name);
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto page = page_header(id, name, "", nullptr);
  page->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
  return page;
}

Element MainWindow::render_home(velm::Context<MainWindow>& cx) {
  velm::App& app = cx.app();
  const auto weak = cx.weak_entity();
  const auto& history = app.read(inputs_.stores.history);
  const auto account = account_presentation(app.read(inputs_.stores.account).auth_state());
  home_page::HomePageModel model{
      .account = {account.status_details, std::string(account.status_label),
                  account.status_warning},
      .account_action = account.home_action(),
      .recent = home_page::recent_rows(
          history.entries(),
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())),
      .shortcut_error = std::nullopt,
      .hotkey = app.read(inputs_.stores.settings).settings().hotkey,
      .history_loading = history.loading(),
  };
  if (const std::string* failure = app.read(inputs_.stores.lookup_flow).hotkey().failure()) {
    model.shortcut_error = *failure;
  }
  const auto select = [&app, weak](MainTab tab) {
    return [&app, weak, tab] {
      update_view(app, weak, [tab](MainWindow& w, auto& c) { w.select_tab(tab, c); });
    };
  };
  home_page::HomePageActions actions{
      .account_action =
          [&app, store = inputs_.stores.account.downgrade()](AccountPresentation::Action action) {
            auto strong = store.upgrade();
            if (!strong) return;
            app.update(*strong, [action](auto& s, auto& c) {
              if (action == AccountPresentation::Action::RetryAccountCheck) {
                s.retry_account_check(c);
              } else {
                s.start_sign_in(c);
              }
            });
          },
      .change_shortcut = select(MainTab::Settings),
      .see_all =
          [&app, weak] {
            update_view(app, weak, [](MainWindow& w, auto& c) {
              w.reset_history_filters({}, false, std::nullopt, c);
              w.select_tab(MainTab::History, c);
            });
          },
      .show_history_for =
          [&app, weak](const std::string& term, std::uint64_t entry_id) {
            update_view(app, weak, [&term, entry_id](MainWindow& w, auto& c) {
              w.select_tab(MainTab::History, c);
              w.reset_history_filters(term, true, entry_id, c);
            });
          },
  };
  return home_page::render(model, actions);
}

Element MainWindow::render_settings(velm::Context<MainWindow>& cx) {
  velm::App& app = cx.app();
  const auto weak = cx.weak_entity();
  settings_page::SettingsPageModel model{
      .account_rows = account_presentation(app.read(inputs_.stores.account).auth_state()).rows,
      .last_save_error = app.read(inputs_.stores.settings).last_save_error(),
      .update = settings_page::update_row(update::status_text(app.read(inputs_.stores.updates))),
      .reset_in_progress = reset_in_progress_,
      .reset_notice = reset_notice_,
  };
  const auto account = inputs_.stores.account;
  settings_page::SettingsPageActions actions{
      .account =
          [&app, account](AccountRowAction action) {
            app.update(account, [action](account::store::AccountStore& s,
                                         velm::Context<account::store::AccountStore>& c) {
              switch (action) {
                case AccountRowAction::SignIn:
                case AccountRowAction::SignInAgain:
                  s.start_sign_in(c);
                  break;
                case AccountRowAction::RetryAccountCheck:
                  s.retry_account_check(c);
                  break;
                case AccountRowAction::SignOut:
                  s.start_sign_out(c);
                  break;
                case AccountRowAction::Checking:
                case AccountRowAction::Opening:
                  break;
              }
            });
          },
      .cancel_sign_in =
          [&app, account] { app.update(account, [](auto& s, auto& c) { s.cancel_sign_in(c); }); },
      .reset =
          [&app, weak] {
            update_view(app, weak, [](MainWindow& w, velm::Context<MainWindow>& c) {
              w.open_reset_dialog(c);
            });
          },
      .update =
          [&app, weak] {
            update_view(app, weak, [](MainWindow& w, velm::Context<MainWindow>& c) {
              w.open_update_dialog(c);
            });
          },
  };
  const auto with_view = [&app,
                          weak](std::function<void(settings_preferences::SettingsPreferences&)> f) {
    update_view(app, weak, [&f](MainWindow& w, auto&) { f(w.settings_preferences()); });
  };
  const auto redraw = [&app, weak] {
    update_view(app, weak, [](MainWindow&, velm::Context<MainWindow>& c) { c.notify(); });
  };
  return settings_page::render(model, preferences_->render(app, window(), with_view, redraw),
                               actions);
}

OpenedMainWindow open(MainWindow::Inputs inputs, velm::App& app) {
  auto [window, handle] = platform::top_level_window::create_window({});
  QWidget& frame = *window;
  velm_qt::set_element(frame, "main-window", "Glimmary");
  velm_qt::theme::GlobalTheme::global().apply_to(frame);
  auto* layout = new QVBoxLayout(&frame);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto view = app.create<MainWindow>([&](velm::Context<MainWindow>& cx) {
    return MainWindow::make(std::move(inputs), std::move(window), cx);
  });
  const auto weak = view.downgrade();
  velm_qt::WindowActionHandler handler = [&frame, &app, weak](const velm::Action& action) {
    if (action == shell::actions::kOpenSettings) {
      update_view(app, weak, [](MainWindow& w, auto& cx) { w.select_tab(MainTab::Settings, cx); });
      return true;
    }
    if (action == shell::actions::kMinimize) {
      frame.showMinimized();
      return true;
    }
    if (action == shell::actions::kZoom) {
      zoom_window(frame);
      return true;
    }
    return edit_focused(action);
  };
  velm_qt::install_key_bindings(frame, app, handler);
  // Notifications of the view ask for one render at the next turn of the loop, none while the
  // window is hidden; it renders again when shown.
  auto scheduler = std::make_shared<view::RenderScheduler>(app.dispatcher(), frame, [&app, weak] {
    update_view(app, weak, [](MainWindow& w, auto& cx) { w.render(cx); });
  });
  auto redraw = app.observe(view, [scheduler](velm::App&) { scheduler->request(); });
  app.update(view, [&](MainWindow& w, velm::Context<MainWindow>& cx) {
    w.keep_subscription(std::move(redraw));
    w.keep_scheduler(scheduler);
    w.render(cx);
  });
  app.set_global(MainWindowGlobal{view});
  frame.setFocusPolicy(Qt::StrongFocus);
  frame.show();
  frame.setFocus();
  return OpenedMainWindow{std::move(handle), std::move(view)};
}

}  // namespace glimmary::ui::main_window
