#include "ui/lookup_windows/lookup_overlay.hpp"

#include "platform/desktop_window.hpp"
#include "platform/monitor_names.hpp"
#include "platform/top_level_window.hpp"
#include "ui/lookup_windows/lookup_surface.hpp"

#include <gm-log/log.hpp>
#include <velm-qt/theme.hpp>
#include <velm-qt/velm_qt.hpp>

#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWidget>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

namespace glimmary::ui::lookup_overlay {

namespace {

using lookup::presentation::PrimaryAction;
using lookup::presentation::SectionExpansion;

constexpr std::string_view kPrefix = "popup";

QString qstr(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Logical pixels to the window system's integers: nearest, halves away from zero, saturated.
int to_pixels(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= static_cast<double>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  if (rounded >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(rounded);
}

QRect window_rect(const Rect& frame) {
  return QRect(to_pixels(frame.x), to_pixels(frame.y), to_pixels(frame.width),
               to_pixels(frame.height));
}

// The frameless top-most tool window of one session. It holds the session's view; its end (for
// whatever reason) acknowledges the session to the host.
class OverlayWindow final : public QWidget {
 public:
  explicit OverlayWindow(velm::App& app)
      : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                             Qt::NoDropShadowWindowHint),
        app_(app) {
    // The panel's rounded corners blend only with a compositor; without one the transparent
    // corners would show black, so the window keeps its own background there.
    if (platform::desktop_window::compositor_running()) {
      setAttribute(Qt::WA_TranslucentBackground);
    }
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    setWindowTitle(QStringLiteral("Glimmary Lookup"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
  }
  ~OverlayWindow() override {
    if (on_destroyed) std::exchange(on_destroyed, nullptr)();
  }

  std::optional<velm::Entity<LookupOverlay>> overlay;
  std::function<void()> on_destroyed;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() != Qt::Key_Escape) {
      QWidget::keyPressEvent(event);
      return;
    }
    event->accept();
    if (overlay) {
      app_.update(*overlay, [](LookupOverlay& view, auto& cx) { view.on_escape(cx); });
    }
  }

  void changeEvent(QEvent* event) override {
    QWidget::changeEvent(event);
    // The activation a closing window loses is not the user turning to something else.
    if (event->type() != QEvent::ActivationChange || !overlay || closed_) return;
    const bool active = isActiveWindow();
    // Window managers may hand over the focus late: a window that was never active has not
    // lost anything.
    if (active) was_activated_ = true;
    if (!was_activated_) return;
    app_.dispatcher().post([weak = overlay->downgrade(), active, &app = app_] {
      if (auto view = weak.upgrade()) {
        app.update(*view, [&](LookupOverlay& v, auto& cx) { v.on_deactivation(active, cx); });
      }
    });
  }

  void closeEvent(QCloseEvent* event) override {
    closed_ = true;
    event->accept();
  }

 private:
  velm::App& app_;
  bool was_activated_ = false;
  bool closed_ = false;
};

template <class F>
void update_view(velm::App& app, const velm::WeakEntity<LookupOverlay>& weak, F f) {
  if (auto view = weak.upgrade()) {
    app.update(*view, [&](LookupOverlay& v, velm::Context<LookupOverlay>& cx) { f(v, cx); });
  }
}

namespace view = velm_qt::view;

// A window button: element id, label, no keyboard focus (the window keeps it for its keys) and
// an optional icon in `icon_color`.
view::Desc describe_button(std::string_view id, std::string_view label, std::string_view icon,
                           const QColor& icon_color) {
  auto button = view::widget<QPushButton>("lookup-button");
  button->set_element(id, label);
  button->setText(qstr(label));
  button->setFocusPolicy(Qt::NoFocus);
  button->setCursor(Qt::PointingHandCursor);
  if (!icon.empty()) {
    button->property<QPushButton, std::pair<std::string, QColor>>(
        "icon", {std::string(icon), icon_color},
        [](QPushButton& b, const std::pair<std::string, QColor>& v) {
          b.setIcon(v.first.empty() ? QIcon() : lookup_surface::themed_icon(v.first, v.second));
          b.setIconSize(QSize(14, 14));
        });
  }
  return button;
}

}  // namespace

// ---- flow reports ----

FlowReports FlowReports::of(velm::Entity<LookupFlow> flow) {
  FlowReports reports;
  reports.opened = [flow](std::uint64_t session_id, velm::App& app) {
    return app.update(
        flow, [&](LookupFlow& f, auto& cx) { return f.lookup_surface_opened(session_id, cx); });
  };
  reports.open_failed = [flow](std::uint64_t session_id, std::string_view error, velm::App& app) {
    return app.update(flow, [&](LookupFlow& f, auto& cx) {
      return f.lookup_surface_open_failed(session_id, error, cx);
    });
  };
  reports.dismissed = [flow](std::uint64_t session_id, LookupOverlayDismissReason reason,
                             velm::App& app) {
    return app.update(flow, [&](LookupFlow& f, auto& cx) {
      return f.lookup_surface_dismissed(session_id, reason, cx);
    });
  };
  reports.closed = [flow](std::uint64_t session_id, velm::App& app) {
    return app.update(
        flow, [&](LookupFlow& f, auto& cx) { return f.lookup_surface_closed(session_id, cx); });
  };
  reports.action = [flow](std::uint64_t session_id, const LookupOverlayAction& action,
                          velm::App& app) {
    return app.update(flow, [&](LookupFlow& f, auto& cx) {
      return f.handle_overlay_action(session_id, action, cx);
    });
  };
  return reports;
}

// ---- displays ----

std::vector<LookupDisplay> current_displays() {
  std::vector<LookupDisplay> displays;
  // The capture names a monitor by the atom of its RandR name; screens keep their names.
  for (QScreen* screen : QGuiApplication::screens()) {
    const std::uint64_t id = platform::monitor_names::monitor_id(screen->name());
    const QRect bounds = screen->geometry();
    const QRect visible = screen->availableGeometry();
    displays.push_back(LookupDisplay{id,
                                     Rect{double(bounds.x()), double(bounds.y()),
                                          double(bounds.width()), double(bounds.height())},
                                     Rect{double(visible.x()), double(visible.y()),
                                          double(visible.width()), double(visible.height())}});
  }
  return displays;
}

// ---- status actions ----

StatusButton status_button(PrimaryAction action) {
  using Action = LookupOverlayAction;
  switch (action) {
    case PrimaryAction::CancelRecognition:
      return {"close-ocr", "Cancel", "", Action{Action::Close{}}};
    case PrimaryAction::CloseFailed:
      return {"close-ocr", "Close", "", Action{Action::Close{}}};
    case PrimaryAction::AskAiAboutScreen:
      return {"ask-ai-about-screen", "Ask AI about screen", "icons/phosphor/sparkle.svg",
              Action{Action::RequestAi{}}};
    case PrimaryAction::TurnOnAiContext:
      return {"lookup-ai-sign-in", "Turn on AI Context", "icons/phosphor/sparkle.svg",
              Action{Action::SignIn{}}};
    case PrimaryAction::RetryAi:
      return {"retry-lookup", "Retry", "icons/phosphor/arrow-clockwise.svg",
              Action{Action::Retry{}}};
  }
  return {"close-ocr", "Close", "", Action{Action::Close{}}};
}

// ---- the view ----

LookupOverlay::LookupOverlay(Init init)
    : run_(std::move(init.run)),
      reports_(std::move(init.reports)),
      session_id_(init.session_id),
      frame_(init.frame),
      displays_(std::move(init.displays)),
      window_(init.window) {}

LookupOverlay::~LookupOverlay() = default;

void LookupOverlay::attach(velm::Context<LookupOverlay>& cx) {
  QWidget* window = window_.data();
  if (window == nullptr) return;
  view_root_ = std::make_unique<view::ViewRoot>(*window);
  scheduler_ = std::make_unique<view::RenderScheduler>(
      cx.app().dispatcher(), *window, [&app = cx.app(), weak = cx.weak_entity()] {
        update_view(app, weak, [](LookupOverlay& v, auto& vcx) { v.render(vcx); });
      });
}

void LookupOverlay::request_render() {
  if (scheduler_) scheduler_->request();
}

void LookupOverlay::render(velm::Context<LookupOverlay>& cx) {
  QWidget* window = window_.data();
  if (window == nullptr || !view_root_) return;
  auto presentation = lookup::presentation::present_lookup(cx.app().read(run_));
  if (shown_ && *shown_ == presentation) return;

  const lookup_surface::SurfaceContext surface_cx{lookup_surface::SurfaceTheme::current(),
                                                  &played_animations_};
  const auto& theme = surface_cx.theme;
  velm::App& app = cx.app();
  const auto weak = cx.weak_entity();

  std::vector<view::Desc> expand_buttons;
  for (const auto& section : presentation.sections) {
    std::string_view label;
    if (section.expansion == SectionExpansion::MoreMeanings) label = "More meanings";
    if (section.expansion == SectionExpansion::MoreExamples) label = "More examples";
    if (label.empty()) {
      expand_buttons.emplace_back();
      continue;
    }
    auto button = describe_button(fmt::format("lookup-expand-{}", section.dictionary_id), label,
                                  "icons/chevron-down.svg", theme.foreground);
    button->setProperty("variant", QStringLiteral("ghost"));
    const QString description = qstr(fmt::format("{} in {}", label, section.title));
    button->property<QWidget, QString>(
        "accessible-description", description,
        [](QWidget& w, const QString& v) { w.setAccessibleDescription(v); });
    button->setToolTip(description);
    button->on_click([&app, weak, id = section.dictionary_id] {
      update_view(app, weak, [&](LookupOverlay& v, auto& vcx) { v.on_expand_click(id, vcx); });
    });
    expand_buttons.push_back(std::move(button));
  }

  view::Desc action_button;
  if (presentation.primary_action) {
    StatusButton offered = status_button(*presentation.primary_action);
    // The sign-in this button started: waiting for the browser, or failed and offered again.
    if (const auto& attempt = presentation.sign_in) {
      offered.id = attempt->waiting ? "lookup-ai-sign-in-opening" : "lookup-ai-sign-in-retry";
      offered.label = attempt->waiting ? "Opening" : "Try Again";
    }
    // Turning on AI Context is an invitation, so it stands out from the other actions.
    const bool invitation = *presentation.primary_action == PrimaryAction::TurnOnAiContext;
    action_button =
        describe_button(offered.id, offered.label, offered.icon,
                        invitation ? velm_qt::theme::GlobalTheme::global().active()->color(
                                         "primary.foreground", theme.popover_background)
                                   : theme.foreground);
    if (invitation) action_button->setProperty("variant", QStringLiteral("primary"));
    if (presentation.sign_in && presentation.sign_in->waiting) {
      // Waiting for a browser that may never come: the button says so, beside the way out.
      action_button->setEnabled(false);
      auto cancel = describe_button("lookup-ai-sign-in-cancel", "Cancel", "", theme.foreground);
      cancel->set_element("lookup-ai-sign-in-cancel", "Cancel Glimmary sign-in");
      cancel->setProperty("variant", QStringLiteral("ghost"));
      cancel->on_click([&app, weak] {
        update_view(app, weak, [](LookupOverlay& v, auto& vcx) {
          v.on_action_click(LookupOverlayAction{LookupOverlayAction::CancelSignIn{}}, vcx);
        });
      });
      auto waiting = std::make_unique<view::Node>("lookup-sign-in-row", [] {
        auto* frame = new QFrame();
        auto* layout = new QHBoxLayout(frame);
        layout->setSpacing(8);
        layout->setContentsMargins(0, 0, 0, 0);
        return frame;
      });
      waiting->set_element("lookup-ai-sign-in-waiting", "Glimmary sign-in");
      waiting->add(std::move(action_button));
      waiting->add(std::move(cancel));
      action_button = std::move(waiting);
    }
    action_button->on_click([&app, weak, action = std::move(offered.action)] {
      update_view(app, weak, [&](LookupOverlay& v, auto& vcx) { v.on_action_click(action, vcx); });
    });
  }

  view_root_->render(lookup_surface::describe_surface(
      kPrefix, presentation, std::move(expand_buttons), std::move(action_button), surface_cx));
  shown_ = std::move(presentation);
  // Tests that drive the whole program read the window's elements after each render.
  velm_qt::dump_elements_if_requested(*window, "lookup-overlay");
}

void LookupOverlay::remove_window() {
  if (QWidget* window = window_.data()) {
    window->hide();
    window->deleteLater();
  }
}

void LookupOverlay::dismiss(LookupOverlayDismissReason reason, velm::Context<LookupOverlay>& cx) {
  if (!reports_->dismissed(session_id_, reason, cx.app())) return;  // stale: the window stays
  closing_ = true;
  remove_window();
}

void LookupOverlay::send_action(LookupOverlayAction action, velm::Context<LookupOverlay>& cx) {
  (void)reports_->action(session_id_, action, cx.app());
}

void LookupOverlay::reposition_recognized_lookup(velm::Context<LookupOverlay>& cx) {
  if (closing_) return;
  const LookupRun& run = cx.app().read(run_);
  if (auto shown = platform::source_highlight::show(source_highlight_, run); !shown) {
    gm_log::error(kTarget, "Could not show source highlight",
                  {{"operation", "source_highlight"}, {"error", shown.error()}});
    dismiss(LookupOverlayDismissReason::WindowClosed, cx);
    return;
  }
  const auto displays = displays_();
  const auto placed =
      lookup_host::place_lookup_frame(run, kPreferredWidth, kPreferredHeight, displays);
  if (!placed) {
    dismiss(LookupOverlayDismissReason::WindowClosed, cx);
    return;
  }
  const Rect next{placed->x, placed->y, placed->width, placed->height};
  if (next != frame_) {
    QWidget* window = window_.data();
    if (window == nullptr) {
      gm_log::error(kTarget, "Could not position recognized lookup",
                    {{"operation", "lookup_geometry"},
                     {"error", std::string(platform::top_level_window::kWindowNotFound)}});
      dismiss(LookupOverlayDismissReason::WindowClosed, cx);
      return;
    }
    window->setGeometry(window_rect(next));
    frame_ = next;
    ++move_count_;
  }
  request_render();
}

void LookupOverlay::on_deactivation(bool active, velm::Context<LookupOverlay>& cx) {
  if (active || closing_) return;
  dismiss(LookupOverlayDismissReason::SourceChanged, cx);
}

void LookupOverlay::on_escape(velm::Context<LookupOverlay>& cx) {
  dismiss(LookupOverlayDismissReason::Escape, cx);
}

void LookupOverlay::on_copy(velm::Context<LookupOverlay>& cx) {
  QString selected;
  if (QWidget* window = window_.data()) {
    for (QLabel* label : window->findChildren<QLabel*>()) {
      if (label->isVisible() && label->hasSelectedText()) {
        selected = label->selectedText();
        break;
      }
    }
  }
  if (!selected.isEmpty()) {
    cx.app().platform().write_clipboard(selected.toStdString());
    return;
  }
  send_action(LookupOverlayAction{LookupOverlayAction::CopyResult{}}, cx);
}

void LookupOverlay::on_action_click(const LookupOverlayAction& action,
                                    velm::Context<LookupOverlay>& cx) {
  send_action(action, cx);
}

void LookupOverlay::on_expand_click(const std::string& dictionary_id,
                                    velm::Context<LookupOverlay>& cx) {
  if (QWidget* window = window_.data()) window->setFocus(Qt::OtherFocusReason);
  send_action(LookupOverlayAction{LookupOverlayAction::ExpandDictionary{dictionary_id}}, cx);
}

// ---- the host ----

static_assert(lookup_host::LookupAdapterHost<VelmLookupHost>);

VelmLookupHost::VelmLookupHost(velm::Entity<LookupFlow> flow, DisplaySource displays)
    : VelmLookupHost(FlowReports::of(std::move(flow)), std::move(displays)) {}

VelmLookupHost::VelmLookupHost(FlowReports reports, DisplaySource displays)
    : reports_(std::make_shared<const FlowReports>(std::move(reports))),
      displays_(std::move(displays)) {}

VelmLookupHost::VelmLookupHost(VelmLookupHost&& other) noexcept
    : reports_(std::move(other.reports_)),
      displays_(std::move(other.displays_)),
      open_overlay_(std::exchange(other.open_overlay_, std::nullopt)) {}

VelmLookupHost::~VelmLookupHost() {
  if (!open_overlay_) return;
  if (auto* window = dynamic_cast<OverlayWindow*>(open_overlay_->window.data())) {
    window->on_destroyed = nullptr;
    delete window;
  }
}

std::optional<velm::Entity<LookupOverlay>> VelmLookupHost::overlay() const {
  if (!open_overlay_) return std::nullopt;
  return open_overlay_->overlay.upgrade();
}

void VelmLookupHost::report_failure(std::uint64_t session_id, std::string_view error,
                                    velm::App& app) {
  velm::invariant(reports_->open_failed(session_id, error, app),
                  "LookupFlow must accept failure from the requested VELM surface");
  velm::invariant(reports_->closed(session_id, app),
                  "LookupFlow must accept teardown of the failed VELM surface");
}

void VelmLookupHost::open_session(velm::Entity<LookupRun> run, std::uint64_t session_id,
                                  velm::Context<VelmLookupHost>& cx) {
  velm::invariant(!open_overlay_.has_value(),
                  "LookupFlow must close the current VELM surface before opening another");
  velm::App& app = cx.app();
  const auto displays = displays_();
  const auto placed =
      lookup_host::place_lookup_frame(app.read(run), kPreferredWidth, kPreferredHeight, displays);
  if (!placed) {
    report_failure(session_id, kNoGeometry, app);
    return;
  }
  const Rect frame{placed->x, placed->y, placed->width, placed->height};

  auto* window = new OverlayWindow(app);
  velm_qt::theme::GlobalTheme::global().apply_to(*window);
  window->setGeometry(window_rect(frame));

  auto overlay = app.create<LookupOverlay>([&](velm::Context<LookupOverlay>& ocx) {
    LookupOverlay view(LookupOverlay::Init{run, reports_, session_id, frame, displays_, window});
    view.keep_subscription(ocx.observe(run, [](LookupOverlay& v, velm::Context<LookupOverlay>& c) {
      v.reposition_recognized_lookup(c);
    }));
    const LookupRun& current = app.read(run);
    gm_log::info(kTarget, "Lookup overlay view started",
                 {{"operation", "overlay_view"},
                  {"snapshot_id", current.snapshot.snapshot_id},
                  {"trigger", lookup::model::trigger_name(current.trigger)},
                  {"state", lookup::model::run_state_label(current)},
                  {"frame_x", frame.x},
                  {"frame_y", frame.y},
                  {"frame_width", frame.width},
                  {"frame_height", frame.height}});
    if (auto shown = platform::source_highlight::show(view.source_highlight(), current); !shown) {
      gm_log::error(kTarget, "Could not show source highlight",
                    {{"operation", "source_highlight"}, {"error", shown.error()}});
    }
    return view;
  });
  window->overlay = overlay;
  // The first render is drawn at once, so that the window shows its content when it appears.
  app.update(overlay, [](LookupOverlay& v, velm::Context<LookupOverlay>& ocx) {
    v.attach(ocx);
    v.render(ocx);
  });

  // The kit's copy binding, for the whole window.
  auto* copy = new QShortcut(QKeySequence::Copy, window);
  copy->setContext(Qt::WindowShortcut);
  QObject::connect(copy, &QShortcut::activated, window, [&app, weak = overlay.downgrade()] {
    update_view(app, weak, [](LookupOverlay& v, auto& vcx) { v.on_copy(vcx); });
  });

  window->on_destroyed = [window, &app, host = cx.weak_entity(), reports = reports_, session_id] {
    auto view = std::exchange(window->overlay, std::nullopt);
    if (!view) return;
    app.update(*view, [&](LookupOverlay& released, auto&) {
      acknowledge_window_closed(released, host, reports, session_id, app);
    });
  };

  velm::invariant(window->overlay.has_value(),
                  "VELM constructs the root lookup view before returning an opened window");
  open_overlay_ = OpenOverlay{window, overlay.downgrade(), session_id};

  // The desktop and tools tell lookup windows from the main window by this class.
  platform::desktop_window::set_window_class(*window, "glimmary-lookup");
  window->show();
  window->raise();
  window->activateWindow();
  window->setFocus(Qt::ActiveWindowFocusReason);

  if (!reports_->opened(session_id, app)) {
    velm::invariant(close_matching_session(session_id, cx),
                    "assertion failed: self.close_matching_session(session_id, cx)");
  }
}

bool VelmLookupHost::close_matching_session(std::uint64_t session_id,
                                            velm::Context<VelmLookupHost>& cx) {
  if (!owns_session(session_id)) return false;
  if (auto view = open_overlay_->overlay.upgrade()) {
    cx.app().update(*view, [](LookupOverlay& v, auto&) { v.mark_closing(); });
  }
  if (QWidget* window = open_overlay_->window.data()) {
    window->hide();
    window->deleteLater();
  } else {
    gm_log::debug(kTarget, "VELM lookup window was already released",
                  {{"operation", "velm_lookup_close"},
                   {"session_id", session_id},
                   {"error", std::string(platform::top_level_window::kWindowNotFound)}});
  }
  return true;
}

void VelmLookupHost::acknowledge_window_closed(LookupOverlay& released,
                                               velm::WeakEntity<VelmLookupHost> host,
                                               std::shared_ptr<const FlowReports> reports,
                                               std::uint64_t session_id, velm::App& app) {
  velm::invariant(released.source_highlight().destroy().has_value(),
                  "source highlight must be physically closed before acknowledging Closed");
  const bool closing = released.closing();
  if (auto strong = host.upgrade()) {
    app.update(*strong, [&](VelmLookupHost& h, auto&) {
      if (h.open_overlay_ && h.open_overlay_->session_id == session_id) h.open_overlay_.reset();
    });
  }
  if (!closing) {
    (void)reports->dismissed(session_id, LookupOverlayDismissReason::WindowClosed, app);
  }
  (void)reports->closed(session_id, app);
}

}  // namespace glimmary::ui::lookup_overlay
