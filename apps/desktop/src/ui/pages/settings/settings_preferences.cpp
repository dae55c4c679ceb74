/*
 * Draws the preferences of the Settings tab and carries out their changes: recording the lookup
 * hotkey, choosing the appearance, picking themes and switching native lookup. Changes to settings
 * go through small commands that copy the saved settings, alter one field and hand the copy to
 * save_changed. Recording and the theme picker also keep state in the view between renders, so
 * their handlers reach it through with_view and then ask for a redraw. A theme picker previews a
 * highlighted theme without saving it; confirming saves it, and cancelling applies the saved
 * themes again.
 */
#include "ui/pages/settings/settings_preferences.hpp"

#include "lookup/flow.hpp"
#include "lookup/hotkey.hpp"
#include "settings/record.hpp"
#include "settings/state.hpp"
#include "ui/kit/theme_catalog.hpp"
#include "ui/pages/settings/settings_page.hpp"
#include "util/unicode_text.hpp"

#include <gm-log/log.hpp>
#include <velm-qt/velm_qt.hpp>

#include <QBoxLayout>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

#include <fmt/format.h>

#include <cctype>

namespace glimmary::ui::settings_preferences {

namespace {

using settings::Appearance;
using settings::SettingsCommandOutcome;

// The platform modifier is the Super key on this desktop.
constexpr std::string_view kPlatform = "Super";

// The choice buttons appear in this order.
constexpr Appearance kAppearances[] = {Appearance::System, Appearance::Light, Appearance::Dark};

// A switch: a check box that always shows the saved value.
Element switch_control(std::string_view id, std::string_view label, bool checked) {
  auto made = check_box(id, label, checked);
  hold_checked(*made, checked);
  return made;
}

// The search field of a picker: Up and Down move the highlight, Enter chooses, Escape cancels;
// what they do is this render's handler.
class PickerSearch final : public QLineEdit {
 public:
  // Returns true when it has used the key; the line edit then never sees it. With false, or with
  // no handler set, the key is edited into the field as usual.
  std::function<bool(int)> on_key;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (on_key && on_key(event->key())) {
      event->accept();
      return;
    }
    QLineEdit::keyPressEvent(event);
  }
};

// The popup of one picker: the search field over the matching rows, described and reconciled
// in place, so the field keeps its text, cursor and focus while the rows below it change.
class ThemePickerPopup final : public QWidget {
 public:
  // The popup decides nothing about themes itself. Moving the highlight calls select, Enter or a
  // click on a row calls confirm, and Escape calls cancel. Rows are given as indexes into the
  // current matches, not into the full list of themes.
  struct Handlers {
    std::function<void(std::string_view)> search;
    std::function<void(std::size_t)> select;
    std::function<void(std::size_t)> confirm;
    std::function<void()> cancel;
  };

  ThemePickerPopup(theme_picker::ThemeMode mode, Handlers handlers)
      : mode_(mode), handlers_(std::move(handlers)), root_(*this) {}

  // Gives null when the root has no widget or holds no such field, so show_rows has to run before
  // the field can be focused.
  QLineEdit* search_field() const {
    QWidget* root = root_.root_widget();
    return root == nullptr ? nullptr : velm_qt::find_element<QLineEdit>(*root, search_id());
  }

  void show_rows(const theme_picker::ThemePickerDelegate& delegate) {
    root_.render(describe(delegate));
    // The popup fits its rows: fewer matches make it shorter at once. The inner layouts ask
    // for their new sizes by posted events; they are taken now, before the popup is measured.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    adjustSize();
  }

 private:
  std::string search_id() const {
    return fmt::format("settings-{}-theme-picker-search", theme_picker::mode_text(mode_));
  }

  Element describe(const theme_picker::ThemePickerDelegate& delegate) const {
    auto box = column(fmt::format("settings-{}-theme-picker", theme_picker::mode_text(mode_)),
                      fmt::format("{} picker", theme_picker::picker_label(mode_)));
    box->radius(theme_radius_lg())
        .border(theme_color("border"))
        .background(theme_color("popover.background", "background"));
    box->padding(len(6)).gap(len(4));
    box->setMaximumHeight(len(360));
    // The handlers below refer to the popup's own member, which lasts from one render to the next,
    // and not to anything local to this call.
    const Handlers& h = handlers_;
    const std::optional<std::size_t> selected = delegate.selected;
    const std::size_t count = delegate.matches.size();
    auto input = view::custom(
        "picker-search", [] { return new PickerSearch(); },
        [&h, selected, count](QWidget& w) {
          // The highlight and the match count are captured by value. A moved highlight or a new
          // search therefore needs another render, or the next key would start from the old row.
          static_cast<PickerSearch&>(w).on_key = [&h, selected, count](int key) {
            if (key == Qt::Key_Escape) {
              h.cancel();
              return true;
            }
            // Enter with nothing highlighted has no row to confirm, so it closes the picker as
            // Escape does.
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
              if (selected) {
                h.confirm(*selected);
              } else {
                h.cancel();
              }
              return true;
            }
            // The highlight stops at both ends instead of wrapping. With 5 matches, Down on row 4
            // stays at 4 and Up on row 0 stays at 0; with no highlight yet, either key selects row
            // 0. With no matches the condition fails and the key goes on to the line edit, which
            // also keeps count - 1 from wrapping around.
            if ((key == Qt::Key_Down || key == Qt::Key_Up) && count > 0) {
              std::size_t next = selected.value_or(0);
              if (selected) {
                next = key == Qt::Key_Down ? std::min(next + 1, count - 1)
                                           : (next == 0 ? 0 : next - 1);
              }
              h.select(next);
              return true;
            }
            return false;
          };
        });
    input->set_element(search_id(), "Select theme...");
    input->setPlaceholderText(QStringLiteral("Select theme..."));
    input->setFocusPolicy(Qt::StrongFocus);
    input->on_text_edited([&h](const QString& text) { h.search(text.toStdString()); });
    box->add(std::move(input));
    auto rows = column();
    rows->gap(len(2));
    for (std::size_t i = 0; i < count; ++i) {
      auto item = delegate.render_item(i);
      item->on_click([&h, i] { h.confirm(i); });
      rows->add(std::move(item));
    }
    box->add(std::move(rows), 1);
    return box;
  }

  theme_picker::ThemeMode mode_;
  Handlers handlers_;
  view::ViewRoot root_;
};

}  // namespace

std::string display(HotkeyRecordError error) {
  switch (error) {
    case HotkeyRecordError::NotALetter:
      return "Press one letter key.";
    case HotkeyRecordError::NoModifier:
      return fmt::format("Use {}, {}, or {} with a letter.", kPlatform, "Alt", "Ctrl");
    case HotkeyRecordError::WrongModifiers:
      return fmt::format("Use {}, {}, {}, and optional Shift.", kPlatform, "Alt", "Ctrl");
  }
  return "Press one letter key.";
}

// Checks the key first, then the modifiers, so a wrong key is reported before a missing modifier.
// Ctrl with "k" gives key 'K' with control set. Shift with "k" gives NoModifier, because Shift
// alone is not enough. Names such as "escape" or "f5" are longer than one character and give
// NotALetter.
std::expected<settings::LookupHotkey, HotkeyRecordError> recorded_hotkey(const KeyPress& press) {
  const std::string_view key = util::unicode_text::trim_white_space(press.key);
  // The cast is needed because std::isalpha is undefined for a negative char.
  if (key.size() != 1 || !std::isalpha(static_cast<unsigned char>(key.front()))) {
    return std::unexpected(HotkeyRecordError::NotALetter);
  }
  if (press.function) return std::unexpected(HotkeyRecordError::WrongModifiers);
  if (!press.platform && !press.alt && !press.control) {
    return std::unexpected(HotkeyRecordError::NoModifier);
  }
  return settings::LookupHotkey{
      .key = static_cast<char>(std::toupper(static_cast<unsigned char>(key.front()))),
      .shift = press.shift,
      .option = press.alt,
      .command = press.platform,
      .control = press.control};
}

// Gathers what the controls show into one record of copies, with two texts made for it. With the
// hotkey letter K, the consumed text ends in "receives K".
PreferencesRecord hotkey_explanation(const settings::AppSettings& settings) {
  return PreferencesRecord{
      .availability = "Available anywhere on X11.",
      .consumed =
          fmt::format("Consumed before the foreground app receives {}", settings.hotkey.key),
      .light_theme = settings.light_theme,
      .dark_theme = settings.dark_theme,
      .hotkey = settings.hotkey,
      .native_lookup = settings.use_native_lookup,
      .appearance = settings.appearance,
  };
}

std::string_view appearance_label(Appearance appearance) {
  switch (appearance) {
    case Appearance::System:
      return "System";
    case Appearance::Light:
      return "Light";
    case Appearance::Dark:
      return "Dark";
  }
  return "System";
}

// ---- Commands ----

SettingsCommandOutcome set_appearance(settings::store::SettingsStore& store,
                                      Appearance appearance) {
  // Choosing the value already saved ends here, without a write. The other commands follow the
  // same pattern: compare, copy the settings, change one field, then save the copy, so the store's
  // own settings are not edited in place.
  if (store.settings().appearance == appearance) return SettingsCommandOutcome::unchanged();
  auto changed = store.settings();
  changed.appearance = appearance;
  return settings::state::save_changed(
      store, std::move(changed),
      fmt::format("Saved appearance preference {}.", appearance_label(appearance)));
}

SettingsCommandOutcome set_native_lookup(settings::store::SettingsStore& store, bool enabled) {
  if (store.settings().use_native_lookup == enabled) return SettingsCommandOutcome::unchanged();
  auto changed = store.settings();
  changed.use_native_lookup = enabled;
  return settings::state::save_changed(store, std::move(changed),
                                       fmt::format("Native lookup setting saved as {}.", enabled));
}

SettingsCommandOutcome save_hotkey(settings::store::SettingsStore& store,
                                   const settings::LookupHotkey& hotkey) {
  // The whole hotkey is compared, so the same letter with another modifier still counts as a
  // change.
  if (store.settings().hotkey == hotkey) return SettingsCommandOutcome::unchanged();
  auto changed = store.settings();
  changed.hotkey = hotkey;
  return settings::state::save_changed(
      store, std::move(changed), fmt::format("Saved lookup hotkey {}.", hotkey.display_text()));
}

// ---- The record control ----

RecordControl::RecordControl()
    : ClickableBox(Qt::Horizontal, "settings-hotkey-record", "Record shortcut", nullptr) {
  // The key context of the recorder, for key bindings that look for it.
  setProperty("key_context", QStringLiteral("settings-hotkey-recorder"));
}

// Keys the recorder does not use go on to the base class, so the control keeps its usual keyboard
// behaviour while no recording runs.
void RecordControl::keyPressEvent(QKeyEvent* event) {
  if (on_key_ && on_key_(key_press_of(*event))) {
    event->accept();
    return;
  }
  ClickableBox::keyPressEvent(event);
}

// Names a key from its code where it can, because the event's text changes with the modifiers:
// Ctrl+K carries a control character as text, while its code still gives "k". Letters come out in
// lower case whether Shift is held or not. Modifiers are reported apart from the key name.
KeyPress key_press_of(const QKeyEvent& event) {
  KeyPress press;
  const int key = event.key();
  // Pressing a modifier sends an event of its own before the letter arrives; this flag lets the
  // recorder wait for the letter.
  press.modifier_only = key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Shift ||
                        key == Qt::Key_Meta || key == Qt::Key_Super_L || key == Qt::Key_Super_R ||
                        key == Qt::Key_AltGr || key == Qt::Key_Hyper_L || key == Qt::Key_Hyper_R;
  if (key >= Qt::Key_A && key <= Qt::Key_Z) {
    press.key = std::string(1, static_cast<char>('a' + (key - Qt::Key_A)));
  } else if (key == Qt::Key_Escape) {
    press.key = "escape";
  } else if (key >= Qt::Key_F1 && key <= Qt::Key_F35) {
    // The function key codes are consecutive, so Key_F5 - Key_F1 + 1 is 5 and the name is "f5".
    press.key = fmt::format("f{}", key - Qt::Key_F1 + 1);
  } else if (key >= 0x20 && key < 0x7f) {
    press.key = std::string(1, static_cast<char>(key));
  } else {
    // A key with no one-character name (arrows, modifiers alone, …).
    press.key = event.text().toStdString();
    // A key such as Tab has one unprintable character as its text. It gets a fixed name instead,
    // which is longer than one letter and is therefore refused by recorded_hotkey.
    if (press.key.size() == 1 && !std::isgraph(static_cast<unsigned char>(press.key[0]))) {
      press.key = "unnamed";
    }
    if (press.key.empty()) press.key = "unnamed";
  }
  const auto mods = event.modifiers();
  press.control = mods.testFlag(Qt::ControlModifier);
  press.alt = mods.testFlag(Qt::AltModifier);
  press.shift = mods.testFlag(Qt::ShiftModifier);
  // Qt reports the Super key as the Meta modifier; recorded_hotkey later stores it as the hotkey's
  // command flag.
  press.platform = mods.testFlag(Qt::MetaModifier);
  // X11 keyboards resolve Fn in the keyboard itself; no event reports it as held.
  press.function = false;
  press.repeat = event.isAutoRepeat();
  return press;
}

// ---- The view ----

void SettingsPreferences::start_hotkey_recording() {
  recording_ = true;
  recorder_status_.reset();
  // The control is kept across renders, so the focus given here stays with it.
  if (QWidget* control = *recorder_focus_) control->setFocus(Qt::OtherFocusReason);
  gm_log::info(kTarget, "Hotkey recording started",
               {{"operation", "hotkey_record"},
                {"phase", "start"},
                {"user_event", "Recording lookup hotkey."}});
}

// Returns whether the key was used. Outside a recording it uses none; during one it uses each key,
// even a rejected one, so that typing a shortcut does not also work the control. Pressing Super
// and then K arrives as two events: the first is swallowed as a lone modifier, the second is
// checked, ends the recording and is saved.
bool SettingsPreferences::handle_recorded_key(const KeyPress& press, velm::App& app) {
  if (!recording_) return false;
  if (press.repeat || press.modifier_only) return true;
  // Escape is tested before the hotkey check, which would otherwise reject it as not being a
  // letter and keep recording.
  if (press.key == "escape") {
    recording_ = false;
    recorder_status_.reset();
    gm_log::info(kTarget, "Hotkey recording canceled",
                 {{"operation", "hotkey_record"},
                  {"phase", "cancel"},
                  {"user_event", "Canceled lookup hotkey recording."}});
    return true;
  }
  auto hotkey = recorded_hotkey(press);
  // A rejected key leaves the recording on, so the user can read the message and press another
  // shortcut at once.
  if (!hotkey) {
    const std::string message = display(hotkey.error());
    recorder_status_ = message;
    gm_log::warn(kTarget, "Hotkey rejected",
                 {{"operation", "hotkey_record"},
                  {"error", message},
                  {"user_event", fmt::format("Lookup hotkey rejected: {}", message)}});
    return true;
  }
  // Recording ends before the save and whatever its outcome, so a failed save does not leave the
  // control waiting for keys.
  recording_ = false;
  recorder_status_.reset();
  (void)run_command(app, settings_,
                    [&](settings::store::SettingsStore& s) { return save_hotkey(s, *hotkey); });
  return true;
}

// Goes through app.update because the retry needs the flow itself and a context that belongs to
// it.
void SettingsPreferences::retry_hotkey_registration(velm::App& app) {
  app.update(lookup_flow_,
             [](lookup::flow::LookupFlow& flow, velm::Context<lookup::flow::LookupFlow>& cx) {
               lookup::hotkey::retry_failed_lookup_hotkey(flow, cx);
             });
}

// ---- Themes ----

namespace {

void set_last_save_error(velm::App& app, const velm::Entity<settings::store::SettingsStore>& store,
                         std::string text) {
  app.update(store, [&](settings::store::SettingsStore& s,
                        velm::Context<settings::store::SettingsStore>& cx) {
    s.set_last_save_error(std::move(text), cx);
  });
}

// Returns a reference into the given settings, so the caller can read or replace the theme through
// it; it must not outlive them. Callers here pass a local copy.
std::string& theme_of(settings::AppSettings& settings, theme_picker::ThemeMode mode) {
  return mode == theme_picker::ThemeMode::Dark ? settings.dark_theme : settings.light_theme;
}

// Works in window coordinates. Take a button at (600, 300) sized 100 by 30, a popup of 320 by 200,
// a window of 800 by 600 and a gap of 4. Then x is 700 - 320 = 380 and y is 330 + 4 = 334, which
// fits. With the button at y 450 the popup would end at 684, so it goes above, at 450 - 4 - 200 =
// 246.
QPoint popup_position(QWidget& window, const QWidget& popup, theme_picker::ThemeMode mode) {
  // Beside the "Change" button that opened it: below it, right edges aligned, or above it when
  // the window has no room below; always inside the window.
  // (The popup's own box bears the same id; the button is the push button.)
  const QWidget* anchor = velm_qt::find_element<QPushButton>(
      window, fmt::format("settings-{}-theme-picker", theme_picker::mode_text(mode)));
  // Without the button the popup is centred across the window, a fixed distance from the top.
  if (anchor == nullptr) return QPoint(std::max(0, (window.width() - popup.width()) / 2), len(80));
  const QRect at(anchor->mapTo(&window, QPoint(0, 0)), anchor->size());
  const int gap = len(4);
  // QRect::right() is the last column inside the rectangle, one less than its edge, so 1 is added;
  // bottom() below needs the same.
  int x = at.right() + 1 - popup.width();
  int y = at.bottom() + 1 + gap;
  if (y + popup.height() > window.height() && at.top() - gap - popup.height() >= 0) {
    y = at.top() - gap - popup.height();
  }
  // The upper bound is kept at 0 or more because std::clamp requires it not to be under the lower
  // one. A popup wider than the window thus starts at 0.
  x = std::clamp(x, 0, std::max(0, window.width() - popup.width()));
  y = std::clamp(y, 0, std::max(0, window.height() - popup.height()));
  return QPoint(x, y);
}

}  // namespace

// Fills both pickers with the theme names of their mode and the saved theme.
void SettingsPreferences::init_pickers(const settings::AppSettings& settings) {
  picker(theme_picker::ThemeMode::Light) =
      theme_picker::theme_names(theme_picker::ThemeMode::Light, settings.light_theme);
  picker(theme_picker::ThemeMode::Dark) =
      theme_picker::theme_names(theme_picker::ThemeMode::Dark, settings.dark_theme);
}

// Opens one picker at a time, closing an earlier one first. The delegate goes back to the saved
// theme before the popup is built, so an old search or highlight does not return. The popup's
// handlers reach the view through with_view rather than through this object, and those that move,
// confirm or cancel ask for a redraw afterwards.
void SettingsPreferences::open_theme_picker(theme_picker::ThemeMode mode, QWidget& window,
                                            velm::App& app, WithView with_view,
                                            std::function<void()> redraw) {
  close_theme_picker();
  // A copy, because theme_of takes settings it may change.
  auto saved = app.read(settings_).settings();
  auto& delegate = picker(mode);
  delegate.reset_to_saved(theme_of(saved, mode));
  QWidget* target = &window;
  ThemePickerPopup::Handlers handlers{
      .search =
          [with_view, mode](std::string_view query) {
            with_view([&](SettingsPreferences& p) {
              p.picker(mode).search(query);
              p.render_picker();
            });
          },
      .select =
          [with_view, redraw, mode, target, &app](std::size_t row) {
            // The highlight is set before the rows are drawn again, so the new row shows as
            // selected and the next arrow key starts from it.
            with_view([&](SettingsPreferences& p) {
              if (row < p.picker(mode).matches.size()) p.picker(mode).selected = row;
              p.preview_theme(mode, row, target, app);
              p.render_picker();
            });
            redraw();
          },
      .confirm =
          [with_view, redraw, mode, &app](std::size_t row) {
            with_view([&](SettingsPreferences& p) {
              p.save_theme(mode, row, app);
              p.close_theme_picker();
            });
            redraw();
          },
      .cancel =
          [with_view, redraw, target, &app] {
            // The saved themes are put back first, then the popup goes.
            with_view([&](SettingsPreferences& p) {
              p.restore_theme_preview(target, app);
              p.close_theme_picker();
            });
            redraw();
          },
  };
  auto* popup = new ThemePickerPopup(mode, std::move(handlers));
  popup->setParent(&window);
  const int width = len(320);
  popup->setFixedWidth(width);
  // Both members are set before render_picker, which does nothing without them.
  popup_ = popup;
  popup_mode_ = mode;
  // The rows are drawn before the popup is moved, because drawing them gives it the height that
  // popup_position measures.
  render_picker();
  popup->move(popup_position(window, *popup, mode));
  popup->show();
  popup->raise();
  // The field takes the focus last, once the popup is visible, so typing searches straight away.
  if (QLineEdit* field = popup->search_field()) field->setFocus(Qt::PopupFocusReason);
}

// Does nothing when no picker is open: the cast of a null pointer gives null.
void SettingsPreferences::render_picker() {
  auto* popup = dynamic_cast<ThemePickerPopup*>(popup_.data());
  if (popup == nullptr || !popup_mode_) return;
  popup->show_rows(picker(*popup_mode_));
}

// May be called with no popup open. It does not touch the applied theme or the preview flag, which
// is why the cancel handler restores the theme before calling it.
void SettingsPreferences::close_theme_picker() {
  if (popup_) {
    popup_->hide();
    // Out of the window at once, so that nothing finds its elements any more; it may be the
    // sender of the event being handled, so it goes later.
    popup_->setParent(nullptr);
    popup_->deleteLater();
  }
  popup_ = nullptr;
  popup_mode_.reset();
}

// Applies a copy of the saved settings with only this mode's theme replaced; the store is not
// changed. The other mode keeps its saved theme in the copy.
void SettingsPreferences::preview_theme(theme_picker::ThemeMode mode, std::size_t row,
                                        const QWidget* window, velm::App& app) {
  // A row that is no longer among the matches gives null and previews nothing.
  const std::string* name = picker(mode).match(row);
  if (name == nullptr) return;
  auto copy = app.read(settings_).settings();
  theme_of(copy, mode) = *name;
  const std::string_view label = theme_picker::picker_label(mode);
  if (auto applied = theme_catalog::apply_themes(copy, window); applied) {
    // Set only after the theme was applied. While it is set, apply_theme holds back and
    // restore_theme_preview has something to undo.
    preview_active_ = true;
    gm_log::info(kTarget, "Theme preview applied",
                 {{"operation", "theme_preview"},
                  {"theme", *name},
                  {"target", std::string(label)},
                  {"user_event", fmt::format("Previewing {} {}.", label, *name)}});
  } else {
    const std::string error = applied.error().display();
    gm_log::error(kTarget, "Theme preview failed",
                  {{"operation", "theme_preview"},
                   {"error", error},
                   {"user_event", fmt::format("Failed to preview theme: {}", error)}});
    // The failure is also put into the store, so it can reach the user and not only the log.
    set_last_save_error(app, settings_, fmt::format("Failed to preview theme: {}", error));
  }
}

void SettingsPreferences::save_theme(theme_picker::ThemeMode mode, std::size_t row,
                                     velm::App& app) {
  // The preview ends here whatever the command returns, so from now on apply_theme applies the
  // saved themes again.
  preview_active_ = false;
  const std::string* picked = picker(mode).match(row);
  if (picked == nullptr) return;
  // A copy, so the name no longer depends on the picker's list of matches while the command runs.
  const std::string name = *picked;
  (void)run_command(app, settings_, [&](settings::store::SettingsStore& s) {
    // The name is compared only with the theme of its own mode. Picking for dark the theme that
    // light already uses is still a change and is saved.
    if (s.settings().light_theme == name && mode == theme_picker::ThemeMode::Light) {
      return SettingsCommandOutcome::unchanged();
    }
    if (s.settings().dark_theme == name && mode == theme_picker::ThemeMode::Dark) {
      return SettingsCommandOutcome::unchanged();
    }
    auto changed = s.settings();
    theme_of(changed, mode) = name;
    return settings::state::save_changed(
        s, std::move(changed), fmt::format("Saved {} {}.", theme_picker::notice_label(mode), name));
  });
}

// Does nothing when no preview was applied, so cancelling an untouched picker leaves the themes
// alone. The flag is cleared before the themes are applied; if that fails, the error is recorded
// and a later apply_theme is still free to run.
void SettingsPreferences::restore_theme_preview(const QWidget* window, velm::App& app) {
  if (!preview_active_) return;
  preview_active_ = false;
  if (auto applied = theme_catalog::apply_themes(app.read(settings_).settings(), window); applied) {
    gm_log::info(kTarget, "Theme preview restored",
                 {{"operation", "theme_preview"},
                  {"phase", "restore"},
                  {"user_event", "Canceled theme preview."}});
  } else {
    const std::string error = applied.error().display();
    gm_log::error(kTarget, "Theme preview restore failed",
                  {{"operation", "theme_preview"},
                   {"phase", "restore"},
                   {"error", error},
                   {"user_event", fmt::format("Failed to restore theme preview: {}", error)}});
    set_last_save_error(app, settings_, fmt::format("Failed to restore theme preview: {}", error));
  }
}

void SettingsPreferences::apply_theme(const QWidget* window, velm::App& app) {
  // Applying the saved themes now would wipe out the preview the user is looking at.
  if (preview_active_) return;
  if (auto applied = theme_catalog::apply_themes(app.read(settings_).settings(), window);
      !applied) {
    const std::string error = applied.error().display();
    gm_log::error(kTarget, "Theme apply failed",
                  {{"operation", "theme_apply"},
                   {"error", error},
                   {"user_event", fmt::format("Failed to apply theme: {}", error)}});
    set_last_save_error(app, settings_, fmt::format("Failed to apply theme: {}", error));
  }
}

// Describes the controls from the saved settings and the view's recording state, and changes
// neither. Handlers run after this call has returned, so they take copies of what they need:
// with_view to reach the view, redraw, and the settings entity for commands that need no view
// state.
Element SettingsPreferences::render(velm::App& app, QWidget* window, const WithView& with_view,
                                    const std::function<void()>& redraw) const {
  const auto& settings = app.read(settings_).settings();
  const PreferencesRecord record = hotkey_explanation(settings);
  // Null means there is no failure to show, and the retry row is then left out.
  const std::string* failure = app.read(lookup_flow_).hotkey().failure();
  const auto settings_entity = settings_;

  auto view = column("settings-preferences");
  view->gap(len(24));

  // Lookup triggers.
  auto shortcut = section("settings-shortcut", "Lookup triggers");
  auto shortcut_card = card("settings-shortcut-group", "Lookup trigger settings");
  auto recorder = column(
      "settings-hotkey-recorder",
      fmt::format("Lookup hotkey recorder. Selected shortcut: {}", record.hotkey.display_text()));
  recorder->gap(len(6));
  auto recorder_line = row();
  recorder_line->gap(len(12));
  recorder_line->add(shortcut_keycaps("settings-hotkey-current", record.hotkey), 0,
                     Qt::AlignVCenter);
  recorder_line->add(record_control(app, with_view, redraw), 0, Qt::AlignVCenter);
  recorder->add(std::move(recorder_line));
  if (recorder_status_) {
    recorder->add(text(*recorder_status_,
                       {.size_px = 12, .color = theme_color("danger.background")},
                       "settings-hotkey-recorder-status",
                       fmt::format("Hotkey recorder status: {}", *recorder_status_)));
  }
  shortcut_card->add(settings_row("settings-hotkey-row", "Global hotkey", record.availability,
                                  false, std::move(recorder)));
  if (failure != nullptr) {
    auto retry = button("settings-hotkey-retry", "Retry shortcut", {}, {}, "outline");
    retry->on_click([with_view, &app] {
      with_view([&](SettingsPreferences& p) { p.retry_hotkey_registration(app); });
    });
    shortcut_card->add(settings_row("settings-hotkey-unavailable", "Shortcut unavailable", *failure,
                                    true, std::move(retry)));
  }
  // Force Click needs a pressure-sensing trackpad, which this desktop has no interface to: its
  // row could never apply, so it is not offered.
  shortcut->add(std::move(shortcut_card));
  view->add(std::move(shortcut));

  // Appearance.
  auto appearance = section("settings-appearance", "Appearance");
  auto appearance_card = card("settings-appearance-group", "Appearance settings");
  auto choices =
      row("settings-appearance-choices", fmt::format("Appearance choices. Selected appearance: {}",
                                                     appearance_label(record.appearance)));
  auto group = row("settings-appearance-choice-group", "Appearance");
  group->gap(len(4));
  for (Appearance choice : kAppearances) {
    // The highlighted choice follows the saved setting, not the click: a click runs the command
    // and redraws, and the new render marks whatever was saved.
    const bool selected = choice == record.appearance;
    auto made =
        button(fmt::format("settings-appearance-{}", settings::appearance_file_text(choice)),
               appearance_label(choice), {}, {}, selected ? "primary" : "ghost");
    hold_checked(*made, selected);
    made->on_click([&app, settings_entity, choice, redraw] {
      (void)run_command(app, settings_entity, [choice](settings::store::SettingsStore& s) {
        return set_appearance(s, choice);
      });
      redraw();
    });
    group->add(std::move(made));
  }
  choices->add(std::move(group));
  appearance_card->add(status_row("settings-appearance-row", "Appearance",
                                  "Use the system appearance, or force a light or dark mode.",
                                  false, false, std::move(choices)));
  // The name refers to a string in the record, which outlives the loop; the handlers do not
  // capture it.
  struct ThemeRow {
    std::string_view part, label, detail;
    const std::string& name;
    theme_picker::ThemeMode mode;
  };
  const ThemeRow themes[] = {
      {"light", "Light theme", "Used when Glimmary resolves to light appearance.",
       record.light_theme, theme_picker::ThemeMode::Light},
      {"dark", "Dark theme", "Used when Glimmary resolves to dark appearance.", record.dark_theme,
       theme_picker::ThemeMode::Dark}};
  for (const auto& theme : themes) {
    // popup_position looks this button up by its id, made from the mode's text. The part and that
    // text must stay equal, or the popup loses its anchor and opens in the middle.
    auto picker = button(
        fmt::format("settings-{}-theme-picker", theme.part), fmt::format("{}  Change", theme.name),
        fmt::format("Change {}. Selected theme: {}", theme.label, theme.name), {}, "ghost");
    // The window is held by a QPointer, which turns null when the widget is destroyed, so a late
    // click or a render without a window opens nothing.
    picker->on_click([with_view, redraw, mode = theme.mode, &app, target = QPointer(window)] {
      if (target.isNull()) return;
      with_view([&](SettingsPreferences& p) {
        p.open_theme_picker(mode, *target, app, with_view, redraw);
      });
    });
    appearance_card->add(status_row(fmt::format("settings-{}-theme-row", theme.part), theme.label,
                                    theme.detail, false, true, std::move(picker)));
  }
  auto native =
      switch_control("settings-native-lookup-switch", "Use native lookup", record.native_lookup);
  native->on_toggled([&app, settings_entity](bool enabled) {
    (void)run_command(app, settings_entity, [enabled](settings::store::SettingsStore& s) {
      return set_native_lookup(s, enabled);
    });
  });
  appearance_card->add(settings_row(
      "settings-native-lookup-row", "Native lookup",
      "Use the X11 native result window. On by default; changes apply to the next lookup.", true,
      std::move(native)));
  appearance->add(std::move(appearance_card));
  view->add(std::move(appearance));

  return view;
}

// The label, accessible name and colours follow the recording state, while the widget below them
// is kept. A click starts recording, and the redraw after it shows the new label.
Element SettingsPreferences::record_control(velm::App& app, const WithView& with_view,
                                            const std::function<void()>& redraw) const {
  auto control = std::make_unique<BoxNode>("hotkey-record", [] { return new RecordControl(); });
  control->set_element("settings-hotkey-record",
                       recording_ ? "Press shortcut..." : "Record shortcut");
  control->setFixedWidth(len(220));
  control->setMinimumHeight(len(44));
  control->padding(len(12), 0, len(12), 0).radius(theme_radius());
  // While recording, the border and the background use partly transparent theme colours, so the
  // control stands out without hiding its label.
  if (recording_) {
    QColor accent = theme_color("ring", "primary.background");
    accent.setAlphaF(0.52F);
    QColor tint = theme_color("primary.background");
    tint.setAlphaF(0.08F);
    control->border(accent).background(tint);
  } else {
    control->border(theme_color("border"));
  }
  control->on_click([with_view, redraw] {
    with_view([](SettingsPreferences& p) { p.start_hotkey_recording(); });
    redraw();
  });
  // The widget keeps its state (and the focus); each render gives it this render's key handler
  // and makes it the recorder focus handle.
  control->update = [with_view, redraw, &app, focus = recorder_focus_](QWidget& w) {
    *focus = &w;
    // The result of handle_recorded_key is carried out of the with_view call in a local, which
    // starts as false; a view that is not reached therefore leaves the key unused.
    static_cast<RecordControl&>(w).set_on_key([with_view, redraw, &app](const KeyPress& press) {
      bool consumed = false;
      with_view([&](SettingsPreferences& p) { consumed = p.handle_recorded_key(press, app); });
      // Repeats and lone modifiers are swallowed without changing any state, so they need no
      // redraw.
      if (consumed && !press.repeat && !press.modifier_only) redraw();
      return consumed;
    });
  };
  control->add(text(recording_ ? "Press shortcut..." : "Record shortcut",
                    {.weight = 500, .alignment = Qt::AlignCenter}, "settings-hotkey-record-label"),
               1);
  return control;
}

}  // namespace glimmary::ui::settings_preferences
