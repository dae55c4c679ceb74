#include "ui/pages/lookup/lookup_page.hpp"

#include "settings/state.hpp"
#include "ui/kit/app_icon.hpp"
#include "ui/kit/language_select.hpp"
#include "ui/pages/settings/settings_page.hpp"
#include "util/unicode_text.hpp"

#include <gm-dictionary/language.hpp>
#include <gm-log/log.hpp>
#include <velm-qt/velm_qt.hpp>

#include <QAccessibleWidget>
#include <QApplication>
#include <QBoxLayout>
#include <QComboBox>
#include <QDialog>
#include <QDrag>
#include <QDragEnterEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>

namespace glimmary::ui::lookup_page {

namespace {

constexpr std::string_view kTarget = "glimmary_desktop::ui::lookup_page";

using settings::SettingsCommandOutcome;
using settings::store::SettingsStore;

std::optional<std::size_t> position_of(const std::vector<std::string>& ids, std::string_view id) {
  const auto it = std::find(ids.begin(), ids.end(), id);
  if (it == ids.end()) return std::nullopt;
  return static_cast<std::size_t>(it - ids.begin());
}

// The grip's dots: the foreground, a little faded.
QColor grip_color() {
  QColor color = theme_color("foreground");
  color.setAlphaF(0.72F);
  return color;
}

// The row's grip: dragging it carries the row's id; Up and Down move the row by one place.
class GripHandle : public QPushButton {
 public:
  GripHandle() {
    setFixedSize(len(32), len(32));
    setFlat(true);
    setFocusPolicy(Qt::StrongFocus);
    auto dots = app_icon(AppIcon::DotsSixVertical);
    dots->set_size(len(16));
    dots->setAttribute(Qt::WA_TransparentForMouseEvents);
    dots_ = dots.get();
    // A grid layout, so that the view does not take it for a box of described children.
    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(dots.release(), 0, 0, Qt::AlignCenter);
  }
  // The dots' colour, a property of the handle's node (the theme's at each render).
  void set_dots_color(const QColor& color) { dots_->set_color(color); }
  // The row it moves, set on every render.
  void set_row(std::string id, std::string title, std::function<void(std::int64_t)> move,
               bool can_up, bool can_down) {
    id_ = std::move(id);
    title_ = std::move(title);
    move_ = std::move(move);
    can_up_ = can_up;
    can_down_ = can_down;
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) press_ = event->position().toPoint();
    QPushButton::mousePressEvent(event);
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (!press_ || (event->position().toPoint() - *press_).manhattanLength() <
                       QApplication::startDragDistance()) {
      QPushButton::mouseMoveEvent(event);
      return;
    }
    press_.reset();
    setDown(false);
    auto* data = new QMimeData;
    data->setData(kRowDragMime, QByteArray::fromStdString(id_));
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    auto preview = render_drag_preview(title_);
    preview->adjustSize();
    drag->setPixmap(preview->grab());
    drag->exec(Qt::MoveAction);
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Up && can_up_) {
      move_(-1);
    } else if (event->key() == Qt::Key_Down && can_down_) {
      move_(+1);
    } else {
      QPushButton::keyPressEvent(event);
    }
  }

 public:
  bool can_up() const { return can_up_; }
  bool can_down() const { return can_down_; }
  void step(std::int64_t offset) const { move_(offset); }

 private:
  std::string id_;
  std::string title_;
  std::function<void(std::int64_t)> move_ = [](std::int64_t) {};
  IconElement* dots_ = nullptr;
  bool can_up_ = false;
  bool can_down_ = false;
  std::optional<QPoint> press_;
};

// The grip as assistive technology sees it: a button whose decrement moves the row up and whose
// increment moves it down, each offered only where the row can go.
class GripAccessible : public QAccessibleWidget {
 public:
  explicit GripAccessible(GripHandle* grip) : QAccessibleWidget(grip, QAccessible::Button) {}
  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    if (grip().can_down()) names << QAccessibleActionInterface::increaseAction();
    if (grip().can_up()) names << QAccessibleActionInterface::decreaseAction();
    return names;
  }
  void doAction(const QString& name) override {
    if (name == QAccessibleActionInterface::increaseAction() && grip().can_down()) {
      grip().step(+1);
    } else if (name == QAccessibleActionInterface::decreaseAction() && grip().can_up()) {
      grip().step(-1);
    } else {
      QAccessibleWidget::doAction(name);
    }
  }

 private:
  const GripHandle& grip() const { return *static_cast<const GripHandle*>(widget()); }
};

QAccessibleInterface* grip_accessible(const QString&, QObject* object) {
  if (auto* grip = dynamic_cast<GripHandle*>(object)) return new GripAccessible(grip);
  return nullptr;
}

// A selected row that takes dropped rows other than itself.
class DropRow : public Box {
 public:
  DropRow() : Box(Qt::Horizontal) { setAcceptDrops(true); }
  // The row's dictionary and what a drop on it does, set on every render.
  void set_target(std::string dictionary_id, std::function<void(std::string)> on_drop) {
    dictionary_id_ = std::move(dictionary_id);
    on_drop_ = std::move(on_drop);
  }
  void set_resting(const QColor& fill, const QColor& border, std::uint8_t sides) {
    resting_fill_ = fill;
    resting_border_ = border;
    resting_sides_ = sides;
  }

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override {
    if (!event->mimeData()->hasFormat(kRowDragMime)) return;
    event->acceptProposedAction();
    if (event->mimeData()->data(kRowDragMime).toStdString() != dictionary_id_) {
      background(theme_color("drop_target.background"));
      border(theme_color("drop_target.border"));
      update();
    }
  }
  void dragLeaveEvent(QDragLeaveEvent*) override { rest(); }
  void dropEvent(QDropEvent* event) override {
    rest();
    if (!event->mimeData()->hasFormat(kRowDragMime)) return;
    event->acceptProposedAction();
    const std::string dragged = event->mimeData()->data(kRowDragMime).toStdString();
    // Run after the drag's own event loop has returned: the drop redraws this row away.
    QMetaObject::invokeMethod(
        qApp,
        [on = on_drop_, dragged] {
          if (on) on(dragged);
        },
        Qt::QueuedConnection);
  }

 private:
  void rest() {
    background(resting_fill_);
    border(resting_border_, resting_sides_);
    update();
  }
  std::string dictionary_id_;
  std::function<void(std::string)> on_drop_;
  QColor resting_fill_;
  QColor resting_border_;
  std::uint8_t resting_sides_ = 0;
};

// One match of the picker; the selected one is marked as the list's current row.
Element picker_row(const dictionary_picker::DictionaryPickerItem& item, bool selected,
                   std::function<void()> on_confirm) {
  auto box =
      clickable(Qt::Horizontal, fmt::format("installed-dictionary-option-{}", id_slug(item.id)),
                fmt::format("Add dictionary {}; {}", item.title, item.language_pair_label),
                std::move(on_confirm));
  box->gap(len(12)).padding(len(8), len(6), len(8), len(6));
  box->align(Qt::AlignVCenter);
  box->radius(theme_radius());
  if (selected) box->background(theme_color("accent.background"));
  auto books = icon(AppIcon::Books);
  books->set_size(len(16)).set_color(theme_color("muted.foreground"));
  box->add(std::move(books));
  auto texts = column();
  texts->gap(len(4));
  texts->setMinimumWidth(0);
  texts->add(text(item.title, {.weight = 500, .elide = true}));
  texts->add(text(item.language_pair_label, muted({.size_px = 12.25, .elide = true})));
  box->add(std::move(texts), 1);
  return box;
}

// The picker's dialog holds the view its content is reconciled into.
class PickerDialog final : public QDialog {
 public:
  explicit PickerDialog(QWidget* parent) : QDialog(parent), view_(*this) {
    layout()->setContentsMargins(len(16), len(16), len(16), len(16));
  }
  view::ViewRoot& content() { return view_; }

 private:
  view::ViewRoot view_;
};

}  // namespace

std::unique_ptr<QWidget> render_drag_preview(std::string_view title) {
  auto preview = row("lookup-dictionary-drag-preview", title);
  preview->setMaximumWidth(len(220));
  preview->padding(len(12), len(8), len(12), len(8)).gap(len(8));
  preview->radius(theme_radius())
      .border(theme_color("border"))
      .background(theme_color("card.background"));
  auto grip = icon(AppIcon::DotsSixVertical);
  grip->set_size(len(16)).set_color(grip_color());
  preview->add(std::move(grip));
  preview->add(text(title, {.weight = 500}));
  auto built = view::build(std::move(preview));
  built->setWindowOpacity(0.92);
  return built;
}

Element picker_empty_state(std::string_view text_value) {
  auto box = column("picker-empty-state", text_value);
  box->padding(len(16));
  box->add(text(text_value, muted({.line_height = 1.35})));
  return box;
}

std::optional<AccountPrompt> account_prompt(bool ai_context_enabled,
                                            const account::state::AuthState& auth) {
  using S = account::state::AuthState;
  if (!ai_context_enabled || auth.is<S::SignedIn>()) return std::nullopt;
  if (auth.is<S::SignedOut>() || auth.is<S::SignedOutLocally>()) {
    return AccountPrompt{"Sign in required", "Sign in to see the meaning in context.",
                         AccountAction::SignIn};
  }
  if (auth.is<S::Checking>()) return AccountPrompt{"Account", "Checking account status...", {}};
  if (auth.is<S::SigningIn>()) {
    return AccountPrompt{"Opening sign-in...", "Finish signing in from your browser.", {}};
  }
  const std::string message = auth.message() ? *auth.message() : std::string();
  if (auth.is<S::SignInFailed>()) {
    return AccountPrompt{"Sign-in failed", message, AccountAction::TryAgain};
  }
  return AccountPrompt{"Account unavailable", message, AccountAction::Retry};
}

SettingsCommandOutcome set_ai_context(SettingsStore& store, bool enabled) {
  if (store.settings().ai_context_enabled == enabled) return SettingsCommandOutcome::unchanged();
  auto changed = store.settings();
  changed.ai_context_enabled = enabled;
  return settings::state::save_changed(
      store, std::move(changed),
      fmt::format("AI Context setting saved as {}.", enabled ? "true" : "false"));
}

SettingsCommandOutcome remove_dictionary(SettingsStore& store, std::string_view id) {
  const auto p = position_of(store.settings().selected_dictionary_ids, id);
  if (!p) return SettingsCommandOutcome::unchanged();
  auto changed = store.settings();
  changed.selected_dictionary_ids.erase(changed.selected_dictionary_ids.begin() +
                                        static_cast<std::ptrdiff_t>(*p));
  return settings::state::save_changed(store, std::move(changed),
                                       fmt::format("Removed offline dictionary {}.", id));
}

SettingsCommandOutcome move_dictionary(SettingsStore& store, std::string_view id,
                                       std::int64_t offset) {
  const auto& ids = store.settings().selected_dictionary_ids;
  const auto p = position_of(ids, id);
  if (!p) return SettingsCommandOutcome::unchanged();
  // Saturating at both ends of the position range, then at the last stored entry.
  std::size_t target = *p;
  if (offset < 0) {
    const auto back = static_cast<std::size_t>(-(offset + 1)) + 1;
    target = back > target ? 0 : target - back;
  } else {
    const auto ahead = static_cast<std::size_t>(offset);
    target = ahead > std::numeric_limits<std::size_t>::max() - target
                 ? std::numeric_limits<std::size_t>::max()
                 : target + ahead;
  }
  target = std::min(target, ids.size() - 1);
  return settings::state::move_selected_dictionary(store, id, target);
}

SettingsCommandOutcome drop_dictionary(SettingsStore& store, std::string_view dragged_id,
                                       std::string_view target_id) {
  const auto t = position_of(store.settings().selected_dictionary_ids, target_id);
  if (!t) return SettingsCommandOutcome::unchanged();
  return settings::state::move_selected_dictionary(store, dragged_id, *t);
}

// ---- The page ----

Element LookupPage::render(velm::Context<LookupPage>& cx) {
  velm::App& app = cx.app();
  const auto prefs = app.read(settings_).settings().lookup_preferences();

  auto panel =
      section_header("lookup-panel", "Lookup", "Choose what appears in your lookup results.", 640);

  auto languages = section("lookup-languages-label", "Languages");
  auto language_card = card("lookup-language-group", "Lookup languages");
  language_card->setMaximumWidth(len(640));
  auto selectors = row("lookup-language-selectors", "Lookup language pair");
  selectors->padding(len(16)).gap(len(16));
  selectors->align(Qt::AlignBottom);
  selectors->add(render_language_field("lookup-source-language", "I'm reading", true,
                                       prefs.source_language, cx),
                 1);
  auto arrow = icon(AppIcon::ArrowRight);
  arrow->set_size(len(16)).set_color(theme_color("muted.foreground"));
  selectors->add(std::move(arrow), 0, Qt::AlignBottom);
  selectors->add(render_language_field("lookup-target-language", "Translate to", false,
                                       prefs.target_language, cx),
                 1);
  language_card->add(std::move(selectors));
  const auto model = dictionary_page::library_rows(app, dictionaries_, settings_);
  if (!dictionary_page::serves_pair(model, prefs.source_language, prefs.target_language)) {
    // Said where the pair is chosen: lookups would quietly show other dictionaries' definitions.
    const std::string pair =
        language_select::pair_label(prefs.source_language, prefs.target_language);
    const std::string title = fmt::format("No installed dictionary serves {}", pair);
    constexpr std::string_view kDetail =
        "Install a dictionary for this pair from the Dictionary tab.";
    auto notice = row("lookup-language-pair-unserved", fmt::format("{}: {}", title, kDetail));
    notice->padding(len(16), len(12), len(16), len(12)).gap(len(12));
    notice->border(theme_color("border"), kTop);
    auto mark = icon(AppIcon::WarningCircle);
    mark->set_size(len(16)).set_color(theme_color("warning.background"));
    notice->add(std::move(mark), 0, Qt::AlignTop);
    auto texts = column();
    texts->gap(len(2));
    texts->add(text(title, {.weight = 500}, "lookup-language-pair-unserved-title"));
    texts->add(text(kDetail, muted({.line_height = 1.35, .max_lines = 2})));
    notice->add(std::move(texts), 1);
    language_card->add(std::move(notice));
  }
  languages->add(std::move(language_card));
  panel->add(std::move(languages));

  auto ai = section("lookup-ai-section", "AI Context");
  ai->add(render_ai_card(prefs.ai_context_enabled, cx));
  panel->add(std::move(ai));

  auto dictionaries = section("lookup-overlay-cards-label", "Dictionaries");
  dictionaries->add(render_selected_dictionaries(model, cx));
  panel->add(std::move(dictionaries));
  return panel;
}

Element LookupPage::render_language_field(std::string_view id, std::string_view label, bool source,
                                          std::string_view code, velm::Context<LookupPage>& cx) {
  auto field = column(
      id, fmt::format("{}: {}", label, gm_dictionary::SupportedLanguage::display_name(code)));
  field->gap(len(12));
  field->add(text(label, {.line_height = 20.0 / 14.0}));
  const auto options = language_select::supported_language_options();
  auto select = language_select::searchable_select(fmt::format("{}-select", id), label, options,
                                                   language_select::option_with_code(options, code),
                                                   "Select language\u2026");
  const auto side =
      source ? language_select::LanguageSide::Source : language_select::LanguageSide::Target;
  select->on_activated([&app = cx.app(), store = settings_, side, options](int i) {
    std::optional<std::string_view> picked;
    if (i >= 0 && static_cast<std::size_t>(i) < options.size()) {
      picked = options[static_cast<std::size_t>(i)].code;
    }
    // The store's notification redraws the page with the saved languages.
    (void)language_select::on_language_event(app, store, side, picked);
  });
  field->add(std::move(select));
  return field;
}

Element LookupPage::render_ai_card(bool enabled, velm::Context<LookupPage>& cx) {
  velm::App& app = cx.app();
  auto ai_card = card("lookup-ai-group", "AI Context");
  ai_card->setMaximumWidth(len(640));
  auto context_row = row("lookup-ai-context-row",
                         "Explain in context: Show AI Context above offline dictionaries.");
  context_row->min_height(len(64));
  context_row->padding(rem(1), rem(0.75), rem(1), rem(0.75)).gap(rem(1));
  context_row->align(Qt::AlignVCenter);
  auto texts = column();
  texts->add(text("Explain in context", {.weight = 500}));
  texts->add(text("Show AI Context above offline dictionaries.", muted({.line_height = 1.35})));
  context_row->add(std::move(texts), 1);
  auto toggle = check_box("lookup-ai-context-switch", "AI Context", enabled);
  toggle->setText({});
  toggle->on_toggled([&app, weak = cx.weak_entity()](bool on) {
    auto page = weak.upgrade();
    if (!page) return;
    app.update(*page, [on](LookupPage& p, velm::Context<LookupPage>& c) {
      p.command(c.app(), [on](SettingsStore& s) { return set_ai_context(s, on); });
      c.notify();
    });
  });
  context_row->add(std::move(toggle));
  ai_card->add(std::move(context_row));

  if (auto prompt = account_prompt(enabled, app.read(account_).auth_state())) {
    auto box = row("lookup-ai-account", fmt::format("{}: {}", prompt->title, prompt->detail));
    box->padding(rem(1), rem(0.75), rem(1), rem(0.75)).gap(rem(1));
    box->border(theme_color("border"), kTop);
    box->align(Qt::AlignVCenter);
    auto column_texts = column();
    column_texts->add(text(prompt->title, {.weight = 500}));
    column_texts->add(text(prompt->detail, muted()));
    box->add(std::move(column_texts), 1);
    if (prompt->action) {
      static constexpr std::string_view kLabels[][2] = {{"Sign in", "Sign in to Glimmary"},
                                                        {"Try Again", "Try signing in again"},
                                                        {"Retry", "Retry Glimmary account check"}};
      const auto& names = kLabels[static_cast<std::size_t>(*prompt->action)];
      auto action = button("lookup-ai-account-action", names[0], names[1], {}, "primary");
      action->on_click([&app, account = account_, act = *prompt->action] {
        app.update(account, [act](account::store::AccountStore& s,
                                  velm::Context<account::store::AccountStore>& c) {
          if (act == AccountAction::Retry) {
            s.start_session_validation(account::auth_session::ValidationReason::Retry, c);
          } else {
            s.start_sign_in(c);
          }
        });
      });
      box->add(std::move(action));
    } else if (app.read(account_).auth_state().is<account::state::AuthState::SigningIn>()) {
      // A browser that never comes keeps the attempt waiting: it can be given up here.
      auto cancel = main_window::cancel_sign_in_button("lookup-ai-account-cancel");
      cancel->on_click([&app, account = account_] {
        app.update(account,
                   [](account::store::AccountStore& s,
                      velm::Context<account::store::AccountStore>& c) { s.cancel_sign_in(c); });
      });
      box->add(std::move(cancel));
    }
    ai_card->add(std::move(box));
  }
  return ai_card;
}

Element LookupPage::render_selected_dictionaries(
    const dictionary_page::DictionaryLibraryModel& model, velm::Context<LookupPage>& cx) {
  velm::App& app = cx.app();
  const auto weak = cx.weak_entity();
  // Each handler runs the command in an update of the page, which redraws it.
  const auto run = [&app, weak](auto f) {
    return [&app, weak, f](auto&&... args) {
      auto page = weak.upgrade();
      if (!page) return;
      app.update(*page, [&](LookupPage& p, velm::Context<LookupPage>& c) {
        p.command(c.app(), [&](SettingsStore& s) { return f(s, args...); });
        c.notify();
      });
    };
  };
  auto group = card("lookup-overlay-cards-group", "Selected dictionaries");
  group->setMaximumWidth(len(640));
  if (model.selected_rows.empty()) {
    auto empty = column("lookup-dictionary-empty-row", "No offline dictionaries selected");
    empty->padding(len(16)).gap(len(4));
    empty->add(text("No offline dictionaries selected", {.weight = 500}));
    empty->add(text("Add any installed dictionary to include it in every lookup.", muted()));
    group->add(std::move(empty));
  }
  static std::once_flag factory;
  std::call_once(factory, [] { QAccessible::installFactory(grip_accessible); });
  // Keyed children, not the virtual list: the rows are the few installed packs the user chose,
  // shown whole inside the page's own scroll area, and a row must stay put under a drag.
  for (const auto& r : model.selected_rows) {
    const std::string slug = id_slug(r.dictionary_id);
    const std::size_t n = r.position + 1;
    auto drop_row = std::make_unique<BoxNode>("drop-row", [] { return new DropRow(); });
    drop_row->set_element(
        fmt::format("lookup-selected-dictionary-{}", slug),
        fmt::format("Dictionary {} of {}: {}; {}", n, r.count, r.title, r.subtitle));
    drop_row->set_key(r.dictionary_id);
    const bool divider = r.position > 0;
    drop_row->update = [id = r.dictionary_id, divider,
                        on_drop = std::function<void(std::string)>(
                            run([target = r.dictionary_id](SettingsStore& s,
                                                           const std::string& dragged) {
                              return drop_dictionary(s, dragged, target);
                            }))](QWidget& w) {
      auto& row_widget = static_cast<DropRow&>(w);
      row_widget.set_target(id, on_drop);
      row_widget.set_resting({}, divider ? theme_color("border") : QColor(), divider ? kTop : 0);
    };
    drop_row->min_height(len(64));
    drop_row->padding(len(16), len(12), len(16), len(12)).gap(len(12));
    drop_row->align(Qt::AlignVCenter);
    if (divider) drop_row->border(theme_color("border"), kTop);

    auto handle = view::custom(
        "grip-handle", [] { return new GripHandle(); },
        [id = r.dictionary_id, title = r.title,
         move = std::function<void(std::int64_t)>(
             run([id = r.dictionary_id](SettingsStore& s, std::int64_t offset) {
               return move_dictionary(s, id, offset);
             })),
         can_up = r.position > 0, can_down = r.position + 1 < r.count](QWidget& w) {
          static_cast<GripHandle&>(w).set_row(id, title, move, can_up, can_down);
        });
    handle->property<GripHandle, QColor>(
        "grip-color", grip_color(), [](GripHandle& g, const QColor& c) { g.set_dots_color(c); });
    handle->set_element(
        fmt::format("lookup-dictionary-reorder-handle-{}", slug),
        fmt::format("Reorder dictionary {}, position {} of {}", r.title, n, r.count));
    drop_row->add(std::move(handle));

    auto number = text(fmt::format("{}.", n), muted());
    number->setFixedWidth(len(16));
    drop_row->add(std::move(number));
    auto texts = column();
    texts->gap(len(4));
    texts->setMinimumWidth(0);
    texts->add(text(r.title, {.weight = 500}));
    texts->add(text(r.subtitle, muted({.size_px = 12.25, .elide = true})));
    drop_row->add(std::move(texts), 1);

    auto remove =
        icon_button(fmt::format("lookup-remove-dictionary-{}", slug),
                    fmt::format("Remove {} from lookup", r.title), icon_path(AppIcon::X), 28);
    remove->setToolTip(QStringLiteral("Remove from lookup"));
    remove->on_click([f = run([id = r.dictionary_id](SettingsStore& s) {
                        return remove_dictionary(s, id);
                      })] { f(); });
    drop_row->add(std::move(remove));
    group->add(std::move(drop_row));
  }

  auto add = button("lookup-add-dictionary-row", "Add dictionary…", "Add dictionary",
                    icon_path(AppIcon::Plus), "ghost");
  // The dialog opens over the button's window.
  auto live = std::make_shared<QPointer<QWidget>>();
  add->update = [live](QWidget& w) { *live = &w; };
  add->on_click([&app, weak, live] {
    auto page = weak.upgrade();
    if (!page) return;
    QWidget* parent = *live ? (*live)->window() : nullptr;
    app.update(*page, [parent](LookupPage& p, velm::Context<LookupPage>& c) {
      p.open_dictionary_picker(parent, c);
    });
  });
  auto add_row = row();
  add_row->padding(len(8));
  add_row->border(theme_color("border"), kTop);
  add_row->add(std::move(add));
  add_row->add_stretch();
  group->add(std::move(add_row));
  return group;
}

// ---- The picker ----

void LookupPage::open_dictionary_picker(QWidget* parent, velm::Context<LookupPage>& cx) {
  velm::App& app = cx.app();
  const auto selected = app.read(settings_).settings().selected_dictionary_ids;
  const auto model = dictionary_page::library_rows(app, dictionaries_, settings_);
  picker_.items = dictionary_picker::available_dictionaries(model.rows, selected);
  picker_query_.clear();
  picker_.search("");
  gm_log::info(kTarget, "Dictionary picker opened",
               {{"operation", "dictionary_picker_open"},
                {"selected_count", static_cast<std::uint64_t>(selected.size())}});

  close_picker();
  auto* dialog = new PickerDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(QStringLiteral("Add dictionary"));
  dialog->setModal(true);
  dialog->setFixedWidth(len(14 * 40));
  dialog_ = dialog;
  refresh_picker_dialog(cx);
  // The search field takes the keyboard once the dialog is up.
  if (auto* search = velm_qt::find_element(*dialog, "lookup-dictionary-picker-search")) {
    QPointer<QWidget> focus = search;
    QTimer::singleShot(0, focus, [focus] {
      if (focus) focus->setFocus();
    });
  }
  dialog->open();
  cx.notify();
}

void LookupPage::close_picker() {
  if (dialog_) {
    QDialog* dialog = dialog_.data();
    dialog_.clear();
    dialog->close();
  }
}

void LookupPage::search_picker(std::string_view text_value) {
  const std::string trimmed(util::unicode_text::trim_white_space(text_value));
  if (trimmed == picker_query_) return;
  picker_query_ = trimmed;
  picker_.search(trimmed);
}

void LookupPage::confirm_picker_row(std::size_t row_index, velm::Context<LookupPage>& cx) {
  // A click may also activate the row: only the first confirm of an open dialog counts.
  if (!dialog_) return;
  if (row_index < picker_.matches.size()) {
    const std::string id = picker_.matches[row_index].id;
    command(cx.app(), [&](SettingsStore& s) {
      return dictionary_picker::DictionaryPickerDelegate::confirm(s, id);
    });
  }
  close_picker();
  cx.notify();
}

void LookupPage::refresh_picker_dialog(velm::Context<LookupPage>& cx) {
  auto* dialog = dynamic_cast<PickerDialog*>(dialog_.data());
  if (dialog == nullptr) return;
  velm::App& app = cx.app();
  const auto weak = cx.weak_entity();
  const auto confirm = [&app, weak](std::size_t r) {
    if (auto page = weak.upgrade()) {
      app.update(*page,
                 [r](LookupPage& p, velm::Context<LookupPage>& c) { p.confirm_picker_row(r, c); });
    }
  };

  auto content = column("lookup-dictionary-picker", "Add dictionary");
  content->gap(len(12));
  if (picker_.items.empty()) {
    auto all = column("lookup-dictionary-picker-all-selected",
                      "All installed dictionaries are already selected.");
    all->padding(len(16));
    all->add(
        text("All installed dictionaries are already selected.", muted({.line_height = 1.35})));
    content->add(std::move(all));
  } else {
    // Made once: the field keeps its text, cursor and focus while the results below it change.
    // It follows every change of its text (typed or set), and Enter adds the selected match.
    auto search = view::custom("picker-search", [&app, weak]() -> QWidget* {
      auto* edit = new QLineEdit();
      edit->setPlaceholderText(QStringLiteral("Search installed dictionaries..."));
      QObject::connect(edit, &QLineEdit::textChanged, edit, [&app, weak](const QString& t) {
        auto page = weak.upgrade();
        if (!page) return;
        app.update(*page, [&](LookupPage& p, velm::Context<LookupPage>& c) {
          p.search_picker(t.toStdString());
          p.refresh_picker_dialog(c);
        });
      });
      QObject::connect(edit, &QLineEdit::returnPressed, edit, [&app, weak] {
        auto page = weak.upgrade();
        if (!page) return;
        app.update(*page, [](LookupPage& p, velm::Context<LookupPage>& c) {
          if (p.picker_.selected_row) {
            p.confirm_picker_row(*p.picker_.selected_row, c);
          } else {
            p.close_picker();
          }
        });
      });
      return edit;
    });
    search->set_element("lookup-dictionary-picker-search", "Search installed dictionaries...");
    content->add(std::move(search));

    // The results sit between the search field and the browse row.
    if (picker_.matches.empty()) {
      auto holder = column("lookup-dictionary-picker-results");
      holder->add(picker_empty_state("No matching installed dictionaries"));
      content->add(std::move(holder));
    } else {
      auto matches = std::make_shared<const std::vector<dictionary_picker::DictionaryPickerItem>>(
          picker_.matches);
      view::ListModel model;
      model.count = matches->size();
      model.row_height = len(48);
      model.key = [matches](std::size_t i) { return (*matches)[i].id; };
      model.selected = picker_.selected_row;
      model.describe = [matches, selected = picker_.selected_row, confirm](std::size_t i) {
        return picker_row((*matches)[i], selected == i, [confirm, i] { confirm(i); });
      };
      model.on_select = [&app, weak](std::size_t i) {
        auto page = weak.upgrade();
        if (!page) return;
        app.update(*page, [i](LookupPage& p, velm::Context<LookupPage>& c) {
          p.picker_.selected_row = i;
          p.refresh_picker_dialog(c);
        });
      };
      model.on_activate = confirm;
      const int rows_height = static_cast<int>(matches->size()) * model.row_height;
      auto list = view::virtual_list("lookup-dictionary-picker-results", std::move(model));
      list->set_element("lookup-dictionary-picker-results", "Installed dictionaries");
      list->setFixedHeight(std::min(rows_height, len(320)));
      content->add(std::move(list));
    }
  }

  auto browse_row = row("lookup-browse-dictionaries-row");
  browse_row->gap(len(12)).padding(0, len(12), 0, 0);
  browse_row->border(theme_color("border"), kTop);
  browse_row->align(Qt::AlignVCenter);
  auto need = text("Need another dictionary?", muted());
  need->setMinimumWidth(0);
  browse_row->add(std::move(need), 1);
  auto browse = button("lookup-browse-dictionaries", "Browse dictionaries", {}, {}, "outline");
  browse->on_click([&app, weak, self = QPointer<QDialog>(dialog)] {
    if (auto page = weak.upgrade()) {
      app.update(*page, [](LookupPage& p, velm::Context<LookupPage>& c) {
        c.emit(BrowseDictionariesRequested{});
        p.close_picker();
      });
    } else if (self) {
      self->close();
    }
  });
  browse_row->add(std::move(browse));
  content->add(std::move(browse_row));
  dialog->content().render(std::move(content));
}

}  // namespace glimmary::ui::lookup_page
