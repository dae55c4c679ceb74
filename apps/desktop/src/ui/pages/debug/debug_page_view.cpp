#include "ui/pages/debug/debug_page_view.hpp"

#include "account/store.hpp"
#include "debug/log_dir.hpp"
#include "dictionary/store.hpp"
#include "history/store_service.hpp"
#include "lookup/flow.hpp"
#include "server/store.hpp"
#include "settings/store.hpp"
#include "ui/dialogs/update_dialog.hpp"
#include "ui/kit/app_icon.hpp"
#include "ui/previews/preview.hpp"
#include "ui/shell/main_window.hpp"

#include <gm-log/log.hpp>
#include <velm-qt/velm_qt.hpp>

#include <QLabel>
#include <QPixmap>

#include <fmt/format.h>

#include <cstdlib>
#include <variant>

namespace glimmary::ui::debug_page {

namespace {

using lookup::model::LookupRun;

constexpr double kPreviewWidth = 176;
constexpr double kPreviewHeight = 100;

Element action_button(std::string_view id, AppIcon icon, std::string_view label,
                      std::string_view tooltip, const std::function<void()>& on_click) {
  auto b = button(id, label, {}, icon_path(icon), "outline");
  if (!tooltip.empty()) b->setToolTip(qstr(tooltip));
  b->on_click([on_click] {
    if (on_click) on_click();
  });
  return b;
}

Element endpoint_row(const DebugPageInput& input, const DebugPageActions& actions) {
  const EndpointChoices& endpoints = input.endpoints;
  auto line = row("debug-server-endpoint-row");
  line->gap(rem(1)).padding(rem(1), rem(0.5), rem(1), rem(0.5));
  line->setMinimumHeight(len(32));
  auto label = column("debug-server-endpoint-label",
                      fmt::format("Server endpoint: {}", endpoints.api_label));
  label->gap(rem(0.125));
  label->add(text("Server endpoint", muted({.max_lines = 1})));
  label->add(text(endpoints.api_label, muted({.max_lines = 1})));
  line->add(std::move(label), 1);
  auto choices = row("debug-server-endpoint-choices");
  choices->gap(rem(0.5));
  for (const EndpointChoice* choice : {&endpoints.production, &endpoints.local}) {
    auto b = button(choice->id, choice->label, {}, {}, choice->selected ? "primary" : "outline");
    b->setToolTip(qstr(fmt::format("Use {} server endpoint", choice->label)));
    b->setCheckable(true);
    b->setChecked(choice->selected);
    // A press of the selected choice goes through too: the store answers that nothing changed.
    b->on_click([on = actions.choose_endpoint, chosen = *choice] {
      if (on) on(chosen);
    });
    choices->add(std::move(b));
  }
  line->add(std::move(choices), 0, Qt::AlignVCenter);
  return line;
}

Element diagnostics_section(const DebugPageInput& input, const DebugPageActions& actions) {
  auto part = section("debug-diagnostics", "Diagnostics");
  auto group = card("debug-diagnostics-group", "Diagnostics");
  group->add(
      info_row_owned("info-row", "Lookup sessions", fmt::format("{}", input.lookup_sessions)));
  group->add(
      info_row("info-row", "Debug tools", input.debug_tools_unlocked ? "Unlocked" : "Locked"));
  group->add(endpoint_row(input, actions));
  group->add(info_row("info-row", "Diagnostics copy",
                      input.copy_status ? std::string_view(*input.copy_status)
                                        : std::string_view("Not copied yet.")));
  group->add(info_row("info-row", "Last event", input.last_event));
  part->add(std::move(group));
  return part;
}

Element actions_section(const DebugPageActions& actions) {
  auto part = section("debug-actions", "Actions");
  auto group = card("debug-actions-group", "Debug actions");
  // Six buttons do not fit the window's width on one line: they wrap onto two, in order.
  auto buttons = column("debug-actions-row", "Debug actions");
  buttons->gap(rem(0.5)).padding(rem(1));
  auto first_line = row();
  first_line->gap(rem(0.5));
  first_line->add(action_button("debug-open-lookup-overlay", AppIcon::Translate,
                                "Open lookup overlay", {}, actions.open_lookup_overlay));
  constexpr std::pair<std::string_view, std::string_view> kPreviews[] = {
      {"debug-open-preview-ui", "Open UI Preview"},
      {"debug-open-preview-pages", "Open Pages Preview"},
      {"debug-open-preview-lookup", "Open Lookup Preview"}};
  for (std::uint8_t kind = 0; kind < std::size(kPreviews); ++kind) {
    first_line->add(action_button(kPreviews[kind].first, AppIcon::SquaresFour,
                                  kPreviews[kind].second, {}, [on = actions.open_preview, kind] {
                                    if (on) on(kind);
                                  }));
  }
  first_line->add_stretch();
  buttons->add(std::move(first_line));
  auto second_line = row();
  second_line->gap(rem(0.5));
  second_line->add(action_button("debug-copy-diagnostics", AppIcon::Copy, "Copy diagnostics", {},
                                 actions.copy_diagnostics));
  second_line->add(action_button("debug-accessibility-probe", AppIcon::ShieldCheck,
                                 "Accessibility probe", "Accessibility diagnostics probe",
                                 actions.probe_accessibility));
  second_line->add_stretch();
  buttons->add(std::move(second_line));
  group->add(std::move(buttons));
  part->add(std::move(group));

  auto previews = card("debug-update-previews-group", "Update dialog previews");
  auto preview_row = row("debug-update-previews-row", "Update dialog previews");
  preview_row->gap(rem(0.5)).padding(rem(1));
  constexpr std::pair<std::string_view, std::string_view> kStates[] = {
      {"debug-open-update-available", "Available"},
      {"debug-open-update-updating", "Updating"},
      {"debug-open-update-failed", "Failed"}};
  for (std::uint8_t state = 0; state < std::size(kStates); ++state) {
    const auto& [id, label] = kStates[state];
    preview_row->add(action_button(id, AppIcon::SquaresFour, label,
                                   fmt::format("Preview {} update dialog", label),
                                   [on = actions.preview_update_dialog, state] {
                                     if (on) on(state);
                                   }));
  }
  preview_row->add_stretch();
  // The card says what its buttons open, as the cards above it do.
  auto heading = column();
  heading->padding(rem(1), rem(1), rem(1), 0).gap(rem(0.25));
  heading->add(text("Update dialog previews", {.weight = 500}, "debug-update-previews-title"));
  heading->add(text("Open the update dialog in a fixed state; no release is checked.",
                    muted({.size_px = 13})));
  previews->add(std::move(heading));
  previews->add(std::move(preview_row));
  part->add(std::move(previews));
  return part;
}

// The crop's encoded picture, when the snapshot has one.
gm_capture::SharedBytes snapshot_png(const LookupRun& run) {
  const auto* image = std::get_if<lookup::snapshot::ImageCapture>(&run.snapshot.capture);
  if (image == nullptr || !image->crop) return nullptr;
  auto png = image->crop->png();
  if (!png || png->empty()) return nullptr;
  return png;
}

// The picture, decoded only when the crop changes, not on every render.
Element snapshot_picture(gm_capture::SharedBytes png) {
  auto shown = view::custom("snapshot-picture", [] {
    auto* label = new QLabel();
    label->setAlignment(Qt::AlignCenter);
    return label;
  });
  shown->property<QLabel, gm_capture::SharedBytes>(
      "snapshot-png", std::move(png), [](QLabel& label, const gm_capture::SharedBytes& bytes) {
        QPixmap pixmap;
        if (bytes && pixmap.loadFromData(bytes->data(), static_cast<uint>(bytes->size()), "PNG")) {
          label.setPixmap(pixmap.scaled(len(kPreviewWidth), len(kPreviewHeight),
                                        Qt::KeepAspectRatio, Qt::SmoothTransformation));
        } else {
          label.clear();
        }
      });
  return shown;
}

Element snapshot_preview(const LookupRun& run, std::string_view word) {
  auto block = row("debug-snapshot-preview", "Lookup snapshot preview");
  block->gap(rem(1));
  auto frame = bordered_box();
  frame->setFixedSize(len(kPreviewWidth), len(kPreviewHeight));
  if (auto png = snapshot_png(run)) {
    frame->set_element("debug-snapshot-image");
    frame->add(snapshot_picture(std::move(png)), 1);
  } else {
    frame->set_element("debug-snapshot-mock-preview");
    frame->align(Qt::AlignCenter);
    frame->add(text("Screenshot preview", muted({.alignment = Qt::AlignCenter})));
    frame->add(text("Mocked", muted({.size_px = 12, .alignment = Qt::AlignCenter})));
  }
  block->add(std::move(frame));
  auto texts = column();
  texts->gap(rem(0.25));
  texts->add(text(capture_caption(run), {.max_lines = 2}));
  texts->add(text(fmt::format("Word under cursor: {}", word), muted({.max_lines = 2})));
  block->add(std::move(texts), 1, Qt::AlignVCenter);
  return block;
}

Element titled_rows(std::string_view id, std::string_view title, std::string_view prefix,
                    const RowList& rows) {
  auto block = column(id, title);
  block->add(text(title, {.weight = 600}));
  for (const auto& [label, value] : rows) block->add(info_row_owned(prefix, label, value));
  return block;
}

Element latest_lookup_section(const DebugPageInput& input) {
  auto part = section("debug-latest-lookup", "Latest lookup");
  if (!input.latest_run) {
    auto group = card("debug-latest-lookup-group", "Latest lookup");
    group->add(info_row("info-row", "Latest lookup run", "No lookup run yet"));
    part->add(std::move(group));
    return part;
  }
  const LookupRun& run = *input.latest_run;
  const RowList rows = latest_run_rows(run);
  auto block = column("debug-latest-lookup-run", "Latest lookup run");
  block->gap(rem(0.75));
  block->add(text("Latest lookup run", {.size_px = 16, .weight = 600}));
  // The word under the cursor is what the "Word candidate" row shows.
  block->add(snapshot_preview(run, rows.at(2).second));
  auto run_rows = column();
  for (const auto& [label, value] : rows) run_rows->add(info_row_owned("info-row", label, value));
  block->add(std::move(run_rows));
  block->add(titled_rows("debug-ai-request-context", "AI request context",
                         "debug-ai-request-context", ai_request_rows(run)));
  RowList timings;
  for (const auto& timing : run.timings) {
    timings.emplace_back(timing.label, fmt::format("{} ms", millis_text(timing.ms)));
  }
  block->add(titled_rows("debug-lookup-timings", "Lookup timings", "debug-lookup-timing", timings));
  part->add(std::move(block));
  return part;
}

}  // namespace

std::unique_ptr<BoxNode> info_row_owned(std::string_view prefix, std::string_view label,
                                        std::string value) {
  return info_row(prefix, label, value);
}

Element render(const DebugPageInput& input, const DebugPageActions& actions) {
  auto page =
      section_header("debug-panel", "Debug", "Diagnostics for development and support.", 900);
  page->gap(rem(1.5));
  page->add(diagnostics_section(input, actions));
  page->add(actions_section(actions));
  page->add(latest_lookup_section(input));
  return page;
}

}  // namespace glimmary::ui::debug_page

namespace glimmary::ui::main_window {

Element MainWindow::render_debug(velm::Context<MainWindow>& cx) {
  velm::App& app = cx.app();
  const auto weak = cx.weak_entity();
  const auto& flow = app.read(inputs_.stores.lookup_flow);
  debug_page::DebugPageInput input{
      .latest_run = std::nullopt,
      .lookup_sessions = flow.lookup_session_open_count(),
      .last_event = inputs_.feed ? inputs_.feed->latest() : std::string("No events yet."),
      .copy_status = std::nullopt,
      .endpoints = debug_page::endpoint_choices(app.read(inputs_.stores.server).config()),
      .debug_tools_unlocked = debug_unlocked_,
  };
  if (flow.run()) input.latest_run = app.read(*flow.run()).to_snapshot();
  if (debug_copy_notice_) input.copy_status = debug_copy_notice_->text;

  auto server = inputs_.stores.server;
  debug_page::DebugPageActions actions{
      .choose_endpoint =
          [&app, weak, server](const debug_page::EndpointChoice& choice) {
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
  in.lifecycle_stage = startup.stage().name();
  in.desktop = desktop_facts(app);
  in.settings_path = settings.settings_path();
  in.log_dir = debug::diagnostics::log_dir();
  in.settings = settings.settings();
  for (const auto& pack : dictionaries.runtime().library) {
    in.pack_state_codes.push_back(static_cast<std::uint8_t>(pack.status));
  }
  in.packs_dir = dictionaries.runtime().packs_folder;
  in.lookup_sessions = flow.lookup_session_open_count();
  in.debug_tools_unlocked = debug_unlocked_;
  in.auth_state = std::string(account.auth_state().label());
  in.api_label = debug_page::endpoint_choices(app.read(stores.server).config()).api_label;
  in.auth_session_present = account.cached_session_token().has_value();
  in.history_entries = history.entries().size();
  in.startup_to_window = startup_elapsed_text_;
  in.executable_size = launch_.executable_size;
  in.bundle_size = launch_.bundle_size;
  in.launch_context = launch_.launch_kind;
  if (inputs_.feed) in.recent_event = inputs_.feed->latest();
  in.dictionary_error = dictionaries.last_error();
  in.history_error = history.last_error();
  in.settings_save_error = settings.last_save_error();
  if (flow.run()) in.latest_run = app.read(*flow.run()).to_snapshot();
  const std::string report = debug_page::diagnostics_report_text(in);

  constexpr std::string_view kSubject = "diagnostics";
  const auto outcome = debug_page::copy_with_read_back(app, report);
  debug_page::copy_diagnostics("debug_panel", kSubject, outcome);
  debug_copy_notice_ = CopyNotice{outcome.kind == debug_page::ClipboardCopyOutcome::Kind::Copied
                                      ? CopyNotice::Kind::Copied
                                      : CopyNotice::Kind::Failed,
                                  outcome.user_text(kSubject)};
  cx.notify();
}

void MainWindow::request_development_lookup(velm::Context<MainWindow>& cx) {
  velm::App& app = cx.app();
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
  if (kind >= preview_windows_.size()) return;
  preview::open(static_cast<preview::PreviewKind>(kind), debug_unlocked_, preview_windows_[kind],
                window_.get(), cx.app());
  cx.notify();
}

void MainWindow::preview_update_dialog(std::uint8_t state, velm::Context<MainWindow>& cx) {
  QWidget* parent = window_.get();
  if (!debug_unlocked_ || parent == nullptr || update_dialog::dialog_open(*parent)) return;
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
      return;
  }
  update_dialog::open(*parent, update_dialog::Fixed{std::move(shown)}, cx.app());
}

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
