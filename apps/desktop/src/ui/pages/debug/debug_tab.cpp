/*
 * Connects the Debug page to the application's stores and to the main window. Rendering copies the
 * current store state into a DebugPageInput and gives the page callbacks that lead back into
 * MainWindow methods. A diagnostics copy gathers the report, writes it to the clipboard, reads it
 * back, logs the outcome and keeps it in debug_copy_notice_, which the next render shows as the
 * copy status. Methods that change what the page shows end with a notify, which asks for that
 * render.
 */
#include "ui/pages/debug/debug_tab.hpp"

#include "account/store.hpp"
#include "debug/log_dir.hpp"
#include "dictionary/store.hpp"
#include "history/store_service.hpp"
#include "lookup/flow.hpp"
#include "server/store.hpp"
#include "settings/store.hpp"
#include "ui/dialogs/update_dialog.hpp"
#include "ui/pages/debug/debug_page_view.hpp"
#include "ui/previews/preview.hpp"
#include "ui/shell/main_window.hpp"

#include <gm-log/log.hpp>

#include <fmt/format.h>

#include <cstdlib>

namespace glimmary::ui::debug_page {

// The write returns no result here, so reading back is what decides the outcome. No text at all
// counts as unavailable, while an empty text read back for a 12-byte report is a mismatch of 12/0.
// The whole text is compared, so a different text of equal length is a mismatch as well, with two
// equal numbers.
ClipboardCopyOutcome copy_with_read_back(velm::App& app, std::string_view text) {
  app.platform().write_clipboard(text);
  const std::optional<std::string> read_back = app.platform().read_clipboard();
  using Kind = ClipboardCopyOutcome::Kind;
  if (!read_back) return {Kind::ReadBackUnavailable};
  if (*read_back == text) return {Kind::Copied};
  return {Kind::ReadBackMismatch, text.size(), read_back->size()};
}

// Reports an outcome that is already known; the clipboard is written and checked beforehand by
// copy_with_read_back. Both failure kinds are logged as errors, and the result code tells them
// apart.
void copy_diagnostics(std::string_view source, std::string_view subject,
                      const ClipboardCopyOutcome& outcome) {
  const std::string user_event = outcome.user_text(subject);
  const bool copied = outcome.kind == ClipboardCopyOutcome::Kind::Copied;
  gm_log::log(copied ? gm_log::Level::Info : gm_log::Level::Error, kLogTarget,
              copied ? "Finished diagnostics copy" : "Diagnostics copy failed",
              {{"operation", "diagnostics_copy"},
               {"source", source},
               {"result", outcome.result_code()},
               {"user_event", user_event}});
}

}  // namespace glimmary::ui::debug_page

namespace glimmary::ui::main_window {

Element MainWindow::render_debug(velm::Context<MainWindow>& cx) {
  velm::App& app = cx.app();
  // The callbacks end up in elements of this very window, so they hold it weakly; a strong handle
  // there could keep the window alive through its own page.
  const auto weak = cx.weak_entity();
  const auto& flow = app.read(inputs_.stores.lookup_flow);
  // Designated initializers must follow the order in which the struct declares its members, here
  // and for the actions below.
  debug_page::DebugPageInput input{
      .latest_run = std::nullopt,
      .lookup_sessions = flow.lookup_session_open_count(),
      .last_event = inputs_.feed ? inputs_.feed->latest() : std::string("No events yet."),
      .copy_status = std::nullopt,
      .endpoints = debug_page::endpoint_choices(app.read(inputs_.stores.server).config()),
      .debug_tools_unlocked = debug_unlocked_,
  };
  // The run is an entity of its own that can go on changing. The snapshot gives the input a value
  // it owns, which the model's labels can point into during the render.
  if (flow.run()) input.latest_run = app.read(*flow.run()).to_snapshot();
  if (debug_copy_notice_) input.copy_status = debug_copy_notice_->text;

  auto server = inputs_.stores.server;
  debug_page::DebugPageActions actions{
      .choose_endpoint =
          [&app, weak, server](const debug_page::EndpointChoice& choice) {
            // The store is updated first and the window notified afterwards, so the render that
            // follows reads the new configuration and marks the right choice.
            app.update(server, [&](server::store::ServerStore& store,
                                   velm::Context<server::store::ServerStore>& c) {
              store.change_endpoint(choice.config, c);
            });
            update_view(app, weak, [](MainWindow&, auto& c) { c.notify(); });
          },
      .open_lookup_overlay =
          [&app, weak] {
            update_view(app, weak, [](MainWindow& w, auto& c) { w.request_development_lookup(c); });
          },
      .copy_diagnostics =
          [&app, weak] {
            update_view(app, weak, [](MainWindow& w, auto& c) { w.diagnostics_report(c); });
          },
      .probe_accessibility =
          [&app, weak] {
            update_view(app, weak, [](MainWindow& w, auto& c) { w.probe_accessibility(c); });
          },
      .open_preview =
          [&app, weak](std::uint8_t kind) {
            update_view(app, weak, [kind](MainWindow& w, auto& c) { w.open_preview(kind, c); });
          },
      .preview_update_dialog =
          [&app, weak](std::uint8_t state) {
            update_view(app, weak,
                        [state](MainWindow& w, auto& c) { w.preview_update_dialog(state, c); });
          },
  };
  return debug_page::render(input, actions);
}

debug_page::DesktopFacts MainWindow::desktop_facts(const velm::App& app) const {
  const auto& stores = inputs_.stores;
  // The qualified name is needed: inside this method a plain desktop_facts would find the member
  // function itself. getenv gives null when DISPLAY is not set, and that null is passed on as it
  // is.
  return debug_page::desktop_facts(
      std::getenv("DISPLAY"), app.read(stores.lookup_flow).hotkey(),
      stores.credential_store.kind == process::launch_options::CredentialStoreChoice::Kind::Mock);
}

void MainWindow::diagnostics_report(velm::Context<MainWindow>& cx) {
  velm::App& app = cx.app();
  const auto& stores = inputs_.stores;
  const auto& startup = app.read(stores.startup);
  const auto& settings = app.read(stores.settings);
  const auto& dictionaries = app.read(stores.dictionaries);
  const auto& flow = app.read(stores.lookup_flow);
  const auto& account = app.read(stores.account);
  const auto& history = app.read(stores.history);

  debug_page::DiagnosticsReportInputs in;
  // lifecycle_stage is only a view, so the name behind it has to last until the report text is
  // built below.
  in.lifecycle_stage = startup.stage().name();
  in.desktop = desktop_facts(app);
  in.settings_path = settings.settings_path();
  in.log_dir = debug::diagnostics::log_dir();
  in.settings = settings.settings();
  // Each status becomes its numeric code, in library order, so renumbering the status enum changes
  // what the report is given.
  for (const auto& pack : dictionaries.runtime().library) {
    in.pack_state_codes.push_back(static_cast<std::uint8_t>(pack.status));
  }
  in.packs_dir = dictionaries.runtime().packs_folder;
  in.lookup_sessions = flow.lookup_session_open_count();
  in.debug_tools_unlocked = debug_unlocked_;
  in.auth_state = std::string(account.auth_state().label());
  // Taken from the same function that feeds the page's switch, so report and page name the server
  // alike.
  in.api_label = debug_page::endpoint_choices(app.read(stores.server).config()).api_label;
  // Only the presence of a session token goes into the report, not the token, because the text
  // ends up on the clipboard.
  in.auth_session_present = account.cached_session_token().has_value();
  in.history_entries = history.entries().size();
  in.startup_to_window = startup_elapsed_text_;
  in.executable_size = launch_.executable_size;
  in.bundle_size = launch_.bundle_size;
  in.launch_context = launch_.launch_kind;
  // Without a feed the field keeps its default, "No events yet.".
  if (inputs_.feed) in.recent_event = inputs_.feed->latest();
  in.dictionary_error = dictionaries.last_error();
  in.history_error = history.last_error();
  in.settings_save_error = settings.last_save_error();
  if (flow.run()) in.latest_run = app.read(*flow.run()).to_snapshot();
  const std::string report = debug_page::diagnostics_report_text(in);

  // One subject for the log record and the notice, so both carry the same sentence.
  constexpr std::string_view kSubject = "diagnostics";
  const auto outcome = debug_page::copy_with_read_back(app, report);
  debug_page::copy_diagnostics("debug_panel", kSubject, outcome);
  // The two failure kinds become one Failed notice; the text still says which of them happened.
  debug_copy_notice_ = CopyNotice{outcome.kind == debug_page::ClipboardCopyOutcome::Kind::Copied
                                      ? CopyNotice::Kind::Copied
                                      : CopyNotice::Kind::Failed,
                                  outcome.user_text(kSubject)};
  cx.notify();
}

void MainWindow::request_development_lookup(velm::Context<MainWindow>& cx) {
  velm::App& app = cx.app();
  // A lookup is triggered only once startup is ready. Before that the press leaves a log record
  // and the flow is not touched.
  if (app.read(inputs_.stores.startup).stage().is_ready()) {
    app.update(inputs_.stores.lookup_flow,
               [](lookup::flow::LookupFlow& flow, velm::Context<lookup::flow::LookupFlow>& c) {
                 flow.trigger_development_lookup(c);
               });
    return;
  }
  gm_log::info(kDebugPageTarget, "Development lookup ignored before startup is ready",
               {{"operation", "lookup_trigger"},
                {"reason", "startup_not_ready"},
                {"user_event", "Lookup ignored until startup is Ready."}});
  cx.notify();
}

void MainWindow::open_preview(std::uint8_t kind, velm::Context<MainWindow>& cx) {
  // Guards both the array index and the enum cast below: a kind equal to the number of slots is
  // already out of range.
  if (kind >= preview_windows_.size()) return;
  // The cast relies on PreviewKind being numbered like the page's preview buttons. Each kind has
  // its own slot in preview_windows_.
  preview::open(static_cast<preview::PreviewKind>(kind), debug_unlocked_, preview_windows_[kind],
                window_.get(), cx.app());
  cx.notify();
}

void MainWindow::preview_update_dialog(std::uint8_t state, velm::Context<MainWindow>& cx) {
  QWidget* parent = window_.get();
  // The order matters: dialog_open dereferences the parent, so the null test has to come before
  // it. A locked page or a dialog that is already open makes the request do nothing.
  if (!debug_unlocked_ || parent == nullptr || update_dialog::dialog_open(*parent)) return;
  // Yields "0.19.4", a sample version used by the first two states.
  const std::string version = fmt::format("0.19.{}", 4);
  update::UpdateStatusView shown;
  switch (state) {
    case 0:
      shown = {fmt::format("Version {} is available.", version),
               {update::UpdateActionKind::Install, version}};
      break;
    case 1:
      shown = {fmt::format("Downloading Glimmary {}\u2026", version),
               {update::UpdateActionKind::Busy, {}}};
      break;
    case 2:
      shown = {"The installed app is not writable.", {update::UpdateActionKind::Failed, {}}};
      break;
    default:
      // Leaves before the dialog is opened, so an unknown state does not bring up an empty one.
      return;
  }
  update_dialog::open(*parent, update_dialog::Fixed{std::move(shown)}, cx.app());
}

// Leaves a log record, then asks the widget for a repaint and the view for a new render. The
// repaint is skipped when there is no window.
void MainWindow::probe_accessibility(velm::Context<MainWindow>& cx) {
  gm_log::debug(kTarget, "Accessibility diagnostics probe clicked",
                {{"operation", "debug_accessibility_probe"},
                 {"source", "mouse_click"},
                 {"user_event", "Accessibility diagnostics probe clicked."}});
  // Qt defers the repaint itself, so asking in the middle of a paint is harmless.
  if (QWidget* shown = window_.get()) shown->update();
  cx.notify();
}

}  // namespace glimmary::ui::main_window
