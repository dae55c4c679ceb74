/*
 * Draws the lookup-trigger and appearance settings and carries out their changes. A click on the
 * record control starts recording; from then on a key event becomes a KeyPress, is checked by
 * recorded_hotkey and, if it passes, is stored by save_hotkey. The set_ commands and save_hotkey
 * share one pattern: return early when nothing changes, otherwise copy the settings, alter one
 * field and hand the copy over for saving. Between draws the view keeps only the recording flag
 * and the recorder's status text for this; `render` reads the rest from the settings store and the
 * lookup flow each time.
 */
#include "ui/settings_preferences.hpp"

#include "lookup/flow.hpp"
#include "lookup/hotkey.hpp"
#include "settings/state.hpp"
#include "ui/settings_page.hpp"

#include <gm-log/log.hpp>
#include <velm-qt/velm_qt.hpp>

#include <QCheckBox>
#include <QKeyEvent>
#include <QPushButton>

#include <fmt/format.h>

#include <cctype>

namespace glimmary::ui::settings_preferences {

namespace {

using settings::Appearance;
using settings::SettingsCommandOutcome;

// The platform modifier is the Super key on this desktop.
constexpr std::string_view kPlatform = "Super";

// Also the order of the three buttons on the page.
constexpr Appearance kAppearances[] = {Appearance::System, Appearance::Light, Appearance::Dark};

// These words form the buttons' element ids, such as "settings-appearance-dark", and are kept
// apart from appearance_label so that a change of the visible text leaves the ids alone.
std::string_view appearance_id(Appearance appearance) {
  switch (appearance) {
    case Appearance::System:
      return "system";
    case Appearance::Light:
      return "light";
    case Appearance::Dark:
      return "dark";
  }
  // Reached only by a value outside the enumeration.
  return "system";
}

// Returns a view into the argument, which must outlive the result. Text made of spaces alone ends
// up empty, and the loops test for that before they look at a character. The casts are needed
// because std::isspace is undefined for negative char values, which UTF-8 bytes can be.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

std::unique_ptr<QCheckBox> switch_control(std::string_view id, std::string_view label,
                                          bool checked) {
  auto made = std::make_unique<QCheckBox>(qstr(label));
  velm_qt::set_element(*made, id, label);
  // The state is set before the caller connects `toggled`. Connected earlier, merely drawing a
  // checked box would emit the signal and run a settings command.
  made->setChecked(checked);
  return made;
}

// The button is also the connection's context object, so the handler is disconnected when the
// button is destroyed at a redraw.
template <class F>
void on_click(QPushButton& button, F&& f) {
  QObject::connect(&button, &QPushButton::clicked, &button, std::forward<F>(f));
}

}  // namespace

// The text is shown under the recorder and written to the log, so it is phrased as an instruction
// to the user.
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

// The key is checked before the modifiers, so Ctrl+7 is reported as NotALetter. Shift does not
// count as a modifier of its own: Shift+K gives NoModifier, while Ctrl+Shift+K is accepted with
// `control` and `shift` set. The letter is stored in upper case, so "k" and "K" record the same
// hotkey.
std::expected<settings::LookupHotkey, HotkeyRecordError> recorded_hotkey(const KeyPress& press) {
  const std::string_view key = trim(press.key);
  // The size is in bytes, so a letter such as "é", two bytes in UTF-8, is turned away here as well
  // as names like "escape" or "f5".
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

// Gathers what the page shows into one record, purely from the settings passed in, so `render`
// takes its values from there and does not format them itself.
PreferencesRecord hotkey_explanation(const settings::AppSettings& settings) {
  return PreferencesRecord{
      .availability = "Available anywhere on X11.",
      .consumed =
          fmt::format("Consumed before the foreground app receives {}", settings.hotkey.key),
      .light_theme = settings.light_theme,
      .dark_theme = settings.dark_theme,
      .hotkey = settings.hotkey,
      .native_lookup = settings.use_native_lookup,
      .force_click = settings.force_click_enabled,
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
  // Choosing the current appearance again returns here, without a write or a "Saved" message.
  if (store.settings().appearance == appearance) return SettingsCommandOutcome::unchanged();
  auto changed = store.settings();
  changed.appearance = appearance;
  return settings::state::save_changed(
      store, std::move(changed),
      fmt::format("Saved appearance preference {}.", appearance_label(appearance)));
}

// The message prints the flag as a word: "Native lookup setting saved as true."
SettingsCommandOutcome set_native_lookup(settings::store::SettingsStore& store, bool enabled) {
  if (store.settings().use_native_lookup == enabled) return SettingsCommandOutcome::unchanged();
  auto changed = store.settings();
  changed.use_native_lookup = enabled;
  return settings::state::save_changed(store, std::move(changed),
                                       fmt::format("Native lookup setting saved as {}.", enabled));
}

SettingsCommandOutcome set_force_click(settings::store::SettingsStore& store) {
  // Force Click has no trigger here: the command can only turn it off.
  if (!store.settings().force_click_enabled) return SettingsCommandOutcome::unchanged();
  auto changed = store.settings();
  changed.force_click_enabled = false;
  return settings::state::save_changed(store, std::move(changed),
                                       "Force Click setting saved as false.");
}

SettingsCommandOutcome save_hotkey(settings::store::SettingsStore& store,
                                   const settings::LookupHotkey& hotkey) {
  // Compares the whole hotkey, so the same letter with a different modifier still counts as a
  // change.
  if (store.settings().hotkey == hotkey) return SettingsCommandOutcome::unchanged();
  auto changed = store.settings();
  changed.hotkey = hotkey;
  return settings::state::save_changed(
      store, std::move(changed), fmt::format("Saved lookup hotkey {}.", hotkey.display_text()));
}

// ---- The record control ----

RecordControl::RecordControl(bool recording, std::function<void()> on_start,
                             std::function<bool(const KeyPress&)> on_key)
    : ClickableBox(Qt::Horizontal, "settings-hotkey-record",
                   recording ? "Press shortcut..." : "Record shortcut", std::move(on_start)),
      on_key_(std::move(on_key)) {
  // The idle and recording labels differ in length; the fixed width keeps the control from
  // changing size between them.
  setFixedWidth(len(220));
  setMinimumHeight(len(44));
  padding(len(12), 0, len(12), 0).radius(theme_radius());
  // The recording look is chosen once, at construction. A change of state therefore shows only
  // when `render` builds a new control.
  if (recording) {
    QColor accent = theme_color("ring", "primary.background");
    accent.setAlphaF(0.52F);
    QColor tint = theme_color("primary.background");
    tint.setAlphaF(0.08F);
    border(accent).background(tint);
  } else {
    border(theme_color("border"));
  }
  add(text(recording ? "Press shortcut..." : "Record shortcut",
           {.weight = 500, .alignment = Qt::AlignCenter}, "settings-hotkey-record-label"),
      1);
  // The key context of the recorder, for key bindings that look for it.
  setProperty("key_context", QStringLiteral("settings-hotkey-recorder"));
}

// `on_key_` returns true when the recorder used the key. Otherwise, or without a handler, the
// event goes to the base class, so the control keeps its normal key handling while nothing is
// being recorded.
void RecordControl::keyPressEvent(QKeyEvent* event) {
  if (on_key_ && on_key_(key_press_of(*event))) {
    event->accept();
    return;
  }
  ClickableBox::keyPressEvent(event);
}

// Turns a Qt event into the toolkit-free form recorded_hotkey checks. The name comes from the key
// code where possible, not from the event's text, because with Ctrl held the text of a letter key
// is usually a control character.
KeyPress key_press_of(const QKeyEvent& event) {
  KeyPress press;
  const int key = event.key();
  // Qt uses the same code for a letter with and without Shift, so K gives "k" either way and Shift
  // is reported only through its own flag.
  if (key >= Qt::Key_A && key <= Qt::Key_Z) {
    press.key = std::string(1, static_cast<char>('a' + (key - Qt::Key_A)));
  } else if (key == Qt::Key_Escape) {
    // Needs its own name because handle_recorded_key compares with "escape" to cancel. Its code
    // lies above the ASCII range, so without this branch it would end as "unnamed" and be rejected
    // as a key.
    press.key = "escape";
  } else if (key >= Qt::Key_F1 && key <= Qt::Key_F35) {
    // F5 becomes "f5". With two or more characters the name cannot be mistaken for the letter F.
    press.key = fmt::format("f{}", key - Qt::Key_F1 + 1);
  } else if (key >= 0x20 && key < 0x7f) {
    // Digits, punctuation and space: the key 7 gives "7", which recorded_hotkey then rejects as
    // not a letter.
    press.key = std::string(1, static_cast<char>(key));
  } else {
    // A key with no one-character name (arrows, modifiers alone, …).
    press.key = event.text().toStdString();
    // Return, for example, has the text "\r", a single character that cannot be printed. It gets a
    // readable placeholder, as do keys with no text at all.
    if (press.key.size() == 1 && !std::isgraph(static_cast<unsigned char>(press.key[0]))) {
      press.key = "unnamed";
    }
    if (press.key.empty()) press.key = "unnamed";
  }
  const auto mods = event.modifiers();
  press.control = mods.testFlag(Qt::ControlModifier);
  press.alt = mods.testFlag(Qt::AltModifier);
  press.shift = mods.testFlag(Qt::ShiftModifier);
  // Qt reports the Super key as Meta on X11.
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
  gm_log::info(kTarget, "Hotkey recording started",
               {{"operation", "hotkey_record"},
                {"phase", "start"},
                {"user_event", "Recording lookup hotkey."}});
}

// Returns whether the recorder used the key, which decides if the control passes the event on.
// While recording, every key is used, even a rejected one. Recording ends on Escape or on a valid
// hotkey.
bool SettingsPreferences::handle_recorded_key(const KeyPress& press, velm::App& app) {
  if (!recording_) return false;
  // A held key sends repeats. They are swallowed without any effect, so one long press does not
  // log the same rejection again and again.
  if (press.repeat) return true;
  if (press.key == "escape") {
    recording_ = false;
    recorder_status_.reset();
    gm_log::info(kTarget, "Hotkey recording canceled",
                 {{"operation", "hotkey_record"},
                  {"phase", "cancel"},
                  {"user_event", "Canceled lookup hotkey recording."}});
    return true;
  }
  // A rejected press leaves recording on and sets only the status text, so the user can try
  // another combination at once.
  auto hotkey = recorded_hotkey(press);
  if (!hotkey) {
    const std::string message = display(hotkey.error());
    recorder_status_ = message;
    gm_log::warn(kTarget, "Hotkey rejected",
                 {{"operation", "hotkey_record"},
                  {"error", message},
                  {"user_event", fmt::format("Lookup hotkey rejected: {}", message)}});
    return true;
  }
  // Recording ends before the save is run, so the control returns to its idle look whatever the
  // outcome of the command.
  recording_ = false;
  recorder_status_.reset();
  (void)run_command(app, settings_,
                    [&](settings::store::SettingsStore& s) { return save_hotkey(s, *hotkey); });
  return true;
}

// The retry needs the lookup flow together with its context, so it runs inside an update of that
// entity.
void SettingsPreferences::retry_hotkey_registration(velm::App& app) {
  app.update(lookup_flow_,
             [](lookup::flow::LookupFlow& flow, velm::Context<lookup::flow::LookupFlow>& cx) {
               lookup::hotkey::retry_failed_lookup_hotkey(flow, cx);
             });
}

// Builds the whole element tree for one draw and changes no state itself. The handlers do not
// capture `this`: they reach the view through `with_view`, or the settings through a copy of the
// entity, because they run after this call has returned. They do hold `app` by reference, so it
// must outlive the widgets.
Element SettingsPreferences::render(velm::App& app, const WithView& with_view,
                                    const std::function<void()>& redraw) const {
  const auto& settings = app.read(settings_).settings();
  const PreferencesRecord record = hotkey_explanation(settings);
  // Null when the flow reports no failure; the "Shortcut unavailable" row is added only otherwise.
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
  auto control = std::make_unique<RecordControl>(
      recording_,
      [with_view, redraw] {
        with_view([](SettingsPreferences& p) { p.start_hotkey_recording(); });
        redraw();
      },
      [with_view, redraw, &app](const KeyPress& press) {
        // Stays false if `with_view` does not run the callback, and the key then goes to the
        // control's base class.
        bool consumed = false;
        with_view([&](SettingsPreferences& p) { consumed = p.handle_recorded_key(press, app); });
        // A swallowed repeat changes nothing on the page, so it does not cause a redraw.
        if (consumed && !press.repeat) redraw();
        return consumed;
      });
  // Ownership moves into the row on the next line. The plain pointer is kept for the focus call at
  // the end, while the tree still owns the control.
  RecordControl* control_ptr = control.get();
  recorder_line->add(std::move(control), 0, Qt::AlignVCenter);
  recorder->add(std::move(recorder_line));
  // Present after a rejected press; starting, cancelling or completing a recording clears it.
  if (recorder_status_) {
    recorder->add(text(*recorder_status_, {.size_px = 12, .color = theme_color("danger")},
                       "settings-hotkey-recorder-status",
                       fmt::format("Hotkey recorder status: {}", *recorder_status_)));
  }
  shortcut_card->add(settings_row("settings-hotkey-row", "Global hotkey", record.availability,
                                  false, std::move(recorder)));
  if (failure != nullptr) {
    auto retry = button("settings-hotkey-retry", "Retry shortcut", {}, {}, "outline");
    on_click(*retry, [with_view, &app] {
      with_view([&](SettingsPreferences& p) { p.retry_hotkey_registration(app); });
    });
    shortcut_card->add(settings_row("settings-hotkey-unavailable", "Shortcut unavailable", *failure,
                                    true, std::move(retry)));
  }
  auto force_click =
      switch_control("settings-force-click-switch", "Look up with Force Click", record.force_click);
  force_click->setEnabled(false);
  // The handler ignores the new state, as set_force_click has only one value it can store.
  QObject::connect(
      force_click.get(), &QCheckBox::toggled, force_click.get(), [&app, settings_entity](bool) {
        (void)run_command(app, settings_entity,
                          [](settings::store::SettingsStore& s) { return set_force_click(s); });
      });
  shortcut_card->add(settings_row("settings-force-click-row", "Force Click",
                                  "Available on macOS with a Force Touch trackpad.", true,
                                  std::move(force_click)));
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
    // The saved setting decides which button is marked, not the last click.
    const bool selected = choice == record.appearance;
    auto made = button(fmt::format("settings-appearance-{}", appearance_id(choice)),
                       appearance_label(choice), {}, {}, selected ? "primary" : "ghost");
    made->setCheckable(true);
    made->setChecked(selected);
    on_click(*made, [&app, settings_entity, choice, redraw] {
      (void)run_command(app, settings_entity, [choice](settings::store::SettingsStore& s) {
        return set_appearance(s, choice);
      });
      // Clicking a checkable button flips its own mark, so a click on the selected one would leave
      // it unmarked. The redraw sets all three from the saved setting again, including when the
      // command changed nothing.
      redraw();
    });
    group->add(std::move(made));
  }
  choices->add(std::move(group));
  appearance_card->add(status_row("settings-appearance-row", "Appearance",
                                  "Use the system appearance, or force a light or dark mode.",
                                  false, false, std::move(choices)));
  struct ThemeRow {
    std::string_view part, label, detail;
    // Refers to a string in the local `record`, so the table must not be used beyond this draw.
    const std::string& name;
  };
  const ThemeRow themes[] = {
      {"light", "Light theme", "Used when Glimmary resolves to light appearance.",
       record.light_theme},
      {"dark", "Dark theme", "Used when Glimmary resolves to dark appearance.", record.dark_theme}};
  for (const auto& theme : themes) {
    auto picker = button(
        fmt::format("settings-{}-theme-picker", theme.part), fmt::format("{}  Change", theme.name),
        fmt::format("Change {}. Selected theme: {}", theme.label, theme.name), {}, "ghost");
    appearance_card->add(status_row(fmt::format("settings-{}-theme-row", theme.part), theme.label,
                                    theme.detail, false, true, std::move(picker)));
  }
  auto native =
      switch_control("settings-native-lookup-switch", "Use native lookup", record.native_lookup);
  // Here the new state is passed on to the command. No redraw is requested, since the box has
  // already changed its own mark.
  QObject::connect(
      native.get(), &QCheckBox::toggled, native.get(), [&app, settings_entity](bool enabled) {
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

  // The control is rebuilt on every draw: while recording, the new one takes the focus so that
  // the next key press reaches it.
  if (recording_) control_ptr->setFocus(Qt::OtherFocusReason);
  return view;
}

}  // namespace glimmary::ui::settings_preferences
