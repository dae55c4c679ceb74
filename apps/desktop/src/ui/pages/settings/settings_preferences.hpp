#pragma once

// The preferences of the Settings tab: the lookup trigger (the global hotkey with its recorder),
// the appearance with the light and dark theme names, and the choice of lookup
// window. The view holds only the recorder's state; every change is a settings command.

#include "settings/record.hpp"
#include "settings/store.hpp"
#include "ui/kit/elements.hpp"
#include "ui/kit/theme_picker.hpp"

#include <velm/app.hpp>

#include <QPointer>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace glimmary::lookup::flow {
class LookupFlow;
}

namespace glimmary::ui::settings_preferences {

inline constexpr std::string_view kTarget = "glimmary_desktop::ui::settings_preferences";

// Why a recorded key press is refused; display() is the message shown under the recorder.
enum class HotkeyRecordError : std::uint8_t { NotALetter = 0, NoModifier = 1, WrongModifiers = 2 };
std::string display(HotkeyRecordError error);

// One key-down event as the recorder sees it: the key's name ("k", "escape", "1", "f5") and the
// held modifiers ("platform" is Super).
struct KeyPress {
  std::string key = {};
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool platform = false;
  bool function = false;
  bool repeat = false;
  // A modifier key pressed alone (Ctrl, Alt, Shift, Super): X11 sends each key of a chord as
  // its own press, so this is the start of a shortcut, not a refused one.
  bool modifier_only = false;
};

// The hotkey a press makes, or why it makes none; not for Escape or repeats.
std::expected<settings::LookupHotkey, HotkeyRecordError> recorded_hotkey(const KeyPress& press);

struct PreferencesRecord {
  std::string availability;
  std::string consumed;
  std::string light_theme;
  std::string dark_theme;
  settings::LookupHotkey hotkey;
  bool native_lookup = true;
  settings::Appearance appearance = settings::Appearance::System;
};
PreferencesRecord hotkey_explanation(const settings::AppSettings& settings);

// "System", "Light", "Dark".
std::string_view appearance_label(settings::Appearance appearance);

// The settings commands of the view, for SettingsStore::apply_command.
settings::SettingsCommandOutcome set_appearance(settings::store::SettingsStore& store,
                                                settings::Appearance appearance);
settings::SettingsCommandOutcome set_native_lookup(settings::store::SettingsStore& store,
                                                   bool enabled);
settings::SettingsCommandOutcome save_hotkey(settings::store::SettingsStore& store,
                                             const settings::LookupHotkey& hotkey);

// Runs a command in an update of the store; answers whether it saved.
template <class F>
bool run_command(velm::App& app, const velm::Entity<settings::store::SettingsStore>& store,
                 F&& command) {
  bool saved = false;
  app.update(store, [&](settings::store::SettingsStore& s,
                        velm::Context<settings::store::SettingsStore>& cx) {
    saved = s.apply_command(cx, std::forward<F>(command));
  });
  return saved;
}

// The focusable record control "settings-hotkey-record": a click (or Enter/Space) starts
// recording, key presses while it has the focus go to the recorder. A custom node of the view:
// the widget is made once and kept, so it keeps the keyboard focus across renders.
class RecordControl : public ClickableBox {
 public:
  RecordControl();
  // This render's key handler; answers whether the press was consumed.
  void set_on_key(std::function<bool(const KeyPress&)> on_key) { on_key_ = std::move(on_key); }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::function<bool(const KeyPress&)> on_key_;
};

// The Qt key event as a recorder press (Meta is Super on X11).
KeyPress key_press_of(const QKeyEvent& event);

class SettingsPreferences {
 public:
  SettingsPreferences(velm::Entity<settings::store::SettingsStore> settings,
                      velm::Entity<lookup::flow::LookupFlow> lookup_flow)
      : settings_(std::move(settings)), lookup_flow_(std::move(lookup_flow)) {}

  // The two pickers, built once from the settings the window starts with.
  void init_pickers(const settings::AppSettings& settings);
  theme_picker::ThemePickerDelegate& picker(theme_picker::ThemeMode mode) {
    return pickers_[static_cast<std::size_t>(mode)];
  }
  bool preview_active() const { return preview_active_; }
  QWidget* open_picker() const { return popup_; }

  bool recording() const { return recording_; }
  // The record control on screen (none while the Settings tab is not drawn).
  QWidget* record_control() const { return *recorder_focus_; }
  const std::optional<std::string>& recorder_status() const { return recorder_status_; }

  // The caller redraws after each of these. Starting gives the record control the keyboard
  // focus, so that the next key press reaches it.
  void start_hotkey_recording();
  // Answers whether the press was consumed (false only while not recording).
  bool handle_recorded_key(const KeyPress& press, velm::App& app);
  void retry_hotkey_registration(velm::App& app);

  // The theme picker popup of a mode over `window`; moving through it previews, a confirm
  // saves, a cancel undoes the preview.
  using WithView = std::function<void(std::function<void(SettingsPreferences&)>)>;
  void open_theme_picker(theme_picker::ThemeMode mode, QWidget& window, velm::App& app,
                         WithView with_view, std::function<void()> redraw);
  void preview_theme(theme_picker::ThemeMode mode, std::size_t row, const QWidget* window,
                     velm::App& app);
  void save_theme(theme_picker::ThemeMode mode, std::size_t row, velm::App& app);
  void restore_theme_preview(const QWidget* window, velm::App& app);
  // Re-applies the saved themes unless a preview is on screen.
  void apply_theme(const QWidget* window, velm::App& app);
  void close_theme_picker();
  // Brings the open popup's widgets to the picker's state.
  void render_picker();

  // The description of the view. The handlers the elements call draw the view again through
  // `redraw`, and reach it through `with_view` (which does nothing once it is gone).
  // `window` is the one the theme picker opens over.
  Element render(velm::App& app, QWidget* window, const WithView& with_view,
                 const std::function<void()>& redraw) const;

 private:
  velm::Entity<settings::store::SettingsStore> settings_;
  velm::Entity<lookup::flow::LookupFlow> lookup_flow_;
  bool recording_ = false;
  std::optional<std::string> recorder_status_;
  bool preview_active_ = false;
  theme_picker::ThemePickerDelegate pickers_[2];
  QPointer<QWidget> popup_;
  std::optional<theme_picker::ThemeMode> popup_mode_;
  Element record_control(velm::App& app, const WithView& with_view,
                         const std::function<void()>& redraw) const;
  // The recorder focus handle: the record control the last render placed.
  std::shared_ptr<QPointer<QWidget>> recorder_focus_ = std::make_shared<QPointer<QWidget>>();
};

}  // namespace glimmary::ui::settings_preferences
