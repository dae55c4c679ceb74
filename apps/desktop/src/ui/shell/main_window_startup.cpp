// The start-up page of the main window: the permission check, the preparation of the starter
// dictionaries and of text recognition, and the failure page, described as elements and
// reconciled in place (a click never lands on a widget that a render replaced); with the
// builders of its rows and the text of its diagnostics copy.

#include "process/program_version.hpp"
#include "ui/lookup_windows/lookup_surface.hpp"
#include "ui/shell/main_window.hpp"

#include <velm-qt/velm_qt.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace glimmary::ui::main_window {

namespace {

using startup::store::AssetPreparation;
using startup::store::RecognitionPreparationProgress;
using startup::store::StartupStage;

constexpr std::string_view kSettingsLoadFailure = "Settings could not be loaded";

std::string recovery_text(const std::filesystem::path& settings_path) {
  return fmt::format(
      "Use Reset Glimmary, or remove or regenerate {} manually, then restart Glimmary",
      settings_path.string());
}

// A button's click runs the page's action, when it has one.
void on_click(ButtonNode& button, const std::function<void()>& handler) {
  button.on_click([handler] {
    if (handler) handler();
  });
}

Element spinner() {
  return lookup_surface::describe_spinner(theme_color("muted.foreground"), len(14));
}

Element permission_page(const StartupStage::PermissionCheck& check,
                        const std::optional<RecognitionPreparationProgress>& recognition,
                        const StartupPageActions& actions) {
  auto page = section_header(
      "startup-permission-check", "Almost there",
      "Two permissions enable word lookup without background recording or tracking.", 900);
  auto permissions = section("startup-permission-section", "Permissions");
  auto group = card("startup-permission-group", "Startup permissions");

  auto screen = button("request-startup-screen-recording", "Grant", {}, icon_path(AppIcon::Camera),
                       "outline");
  screen->setEnabled(false);
  on_click(*screen, actions.request_screen_recording);
  group->add(permission_row("startup-screen-recording", "Screen Recording",
                            "Reads text near your cursor for translations.",
                            check.screen_recording.granted, false, std::move(screen)));

  auto accessibility = button("request-startup-accessibility", "Grant", {},
                              icon_path(AppIcon::ShieldCheck), "outline");
  accessibility->setEnabled(false);
  on_click(*accessibility, actions.request_accessibility);
  group->add(permission_row("startup-accessibility", "Accessibility",
                            "Captures the lookup hotkey and closes overlay windows reliably.",
                            check.accessibility.granted, true, std::move(accessibility)));

  constexpr std::string_view kNextStep =
      "Glimmary continues automatically after both permissions are granted.";
  auto next = row("startup-permission", fmt::format("{}: {}", "Next step", kNextStep));
  next->border(theme_color("border"), kTop);
  next->gap(rem(1)).padding(rem(1), rem(0.75), rem(1), rem(0.75));
  next->min_height(len(64));
  auto label = text("Next step", muted({.max_lines = 1}));
  label->setFixedWidth(len(120));
  next->add(std::move(label), 0, Qt::AlignVCenter);
  next->add(
      text(kNextStep,
           {.line_height = 1.35, .max_lines = 2, .alignment = Qt::AlignRight | Qt::AlignVCenter}),
      1, Qt::AlignVCenter);
  group->add(std::move(next));

  permissions->add(std::move(group));
  page->add(std::move(permissions));
  if (recognition) page->add(startup_task_row(recognition_progress_label(*recognition)));
  return page;
}

Element failure_page(const FailurePageInputs& in, const StartupPageActions& actions) {
  auto panel = column("startup-init-failed", "Startup failed");
  panel->gap(rem(0.75)).border(theme_color("border")).padding(rem(1)).radius(rem(0.375));
  panel->background(theme_color("background"));
  panel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
  panel->add(text("Startup failed"));
  panel->add(text("Glimmary cannot continue until the startup error is resolved.", muted()));
  panel->add(info_row("info-row", "Stage", "InitFailed"));
  panel->add(startup_message("Error", in.error, true));
  if (in.error.find(kSettingsLoadFailure) != std::string::npos) {
    panel->add(startup_message("Recovery", recovery_text(in.settings_path), false));
  }
  if (in.reset_notice) panel->add(startup_message("Reset", *in.reset_notice, true));
  panel->add(info_row("info-row", "Diagnostics copy",
                      in.copy_notice ? in.copy_notice->text : "Not copied yet."));

  auto buttons = row("startup-fatal-actions", "Startup failure actions");
  buttons->gap(len(8));
  if (in.can_retry) {
    auto retry = button("retry-startup-preparation", "Retry setup", {}, {}, "primary");
    on_click(*retry, actions.retry);
    buttons->add(std::move(retry));
  }
  auto copy = button("copy-startup-diagnostics", "Copy diagnostics", {}, icon_path(AppIcon::Copy),
                     "outline");
  on_click(*copy, actions.copy_diagnostics);
  buttons->add(std::move(copy));
  auto reset =
      button("startup-reset", in.reset_in_progress ? "Resetting\u2026" : "Reset Glimmary\u2026",
             "Reset Glimmary", {}, "danger");
  reset->setEnabled(!in.reset_in_progress);
  on_click(*reset, actions.reset);
  buttons->add(std::move(reset));
  buttons->add_stretch();
  panel->add(std::move(buttons));
  return panel;
}

// The page column of the frame, kept at the top of the surface.
Element framed(Element content) {
  auto holder = column();
  holder->add(std::move(content));
  holder->add_stretch();
  return startup_frame(std::move(holder));
}

}  // namespace

// ---- Task rows ----

StartupTaskRow starter_dictionary_task(const AssetPreparation& preparation) {
  StartupTaskRow task;
  task.title = "Starter dictionaries";
  task.ready = preparation.dictionaries_ready;
  task.ready_detail = "Dictionaries ready";
  if (preparation.dictionary_progress) {
    task.detail = preparation.dictionary_progress->summary();
    task.has_progress = true;
    const auto percent = std::min<unsigned>(preparation.dictionary_progress->percent, 100);
    // A started download always shows a visible sliver.
    task.fraction = std::max(static_cast<float>(percent) / 100.0f, 0.03f);
  } else if (preparation.dictionary_status) {
    task.detail = *preparation.dictionary_status;
  } else {
    task.detail = "Checking starter dictionary packs";
  }
  return task;
}

StartupTaskRow recognition_progress_label(const RecognitionPreparationProgress& progress) {
  StartupTaskRow task;
  task.title = "Text recognition";
  task.ready = progress.ready;
  task.ready_detail = progress.label;
  if (progress.bytes_total > 0) {
    const std::uint64_t done = std::min(progress.bytes_done, progress.bytes_total);
    const auto percent = static_cast<std::uint8_t>(done * 100 / progress.bytes_total);
    task.has_progress = true;
    task.fraction = static_cast<float>(percent) / 100.0f;
    task.detail = fmt::format("{} \u00B7 {} / {}", progress.label, size_text(progress.bytes_done),
                              size_text(progress.bytes_total));
  } else if (progress.elapsed_seconds > 0) {
    task.detail = fmt::format("{} \u00B7 {} s", progress.label, progress.elapsed_seconds);
  } else {
    task.detail = progress.label;
  }
  return task;
}

Element startup_task_row(StartupTaskRow task) {
  if (task.ready) {
    task.has_progress = true;
    task.fraction = 1.0f;
  }
  const std::string_view status = task.ready ? "Ready" : "Checking...";
  const std::string& shown = task.ready ? task.ready_detail : task.detail;
  const std::string slug = row_slug(task.title);
  auto outer =
      column(fmt::format("startup-task-{}", slug),
             fmt::format("{}: {}. {}", task.title, task.ready ? "Ready" : "Checking", shown));
  outer->gap(len(8));
  outer->min_height(len(58));

  auto header = row();
  header->gap(len(20));
  auto title = text(task.title, {.size_px = 12, .weight = 500, .max_lines = 1});
  title->setMinimumWidth(0);
  header->add(std::move(title), 1, Qt::AlignVCenter);
  auto state = row();
  state->gap(len(8));
  if (!task.has_progress) state->add(spinner(), 0, Qt::AlignVCenter);
  state->add(text(status, muted({.size_px = 12, .max_lines = 1})), 0, Qt::AlignVCenter);
  header->add(std::move(state), 0, Qt::AlignVCenter);
  outer->add(std::move(header));

  if (task.has_progress) {
    auto line =
        row(fmt::format("startup-task-progress-{}", slug), fmt::format("{} progress", task.title));
    line->add(progress_bar(task.fraction), 1, Qt::AlignVCenter);
    outer->add(std::move(line));
  }
  auto detail = text(shown, muted({.size_px = 12, .max_lines = 2}));
  detail->setWordWrap(true);
  outer->add(std::move(detail));
  return outer;
}

Element render_preparing(const AssetPreparation& preparation) {
  std::vector<StartupTaskRow> tasks{starter_dictionary_task(preparation)};
  if (preparation.recognition)
    tasks.push_back(recognition_progress_label(*preparation.recognition));

  constexpr std::string_view kId = "startup-preparing-assets";
  auto root = column(kId, "Preparing Glimmary");
  root->padding(len(32)).background(theme_color("background"));
  root->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  root->add_stretch(1);

  auto content = column(fmt::format("{}-content", kId),
                        fmt::format("{}: {}", "Preparing Glimmary",
                                    "Preparing local lookup before the app becomes interactive."));
  content->gap(len(32));
  content->setMaximumWidth(rem(40));
  content->add(text("Glimmary", {.size_px = 32, .weight = 600, .line_height = 1.1}), 0,
               Qt::AlignHCenter);
  auto status = row();
  status->gap(len(8));
  status->add(spinner(), 0, Qt::AlignVCenter);
  status->add(text("Preparing Glimmary", muted({.size_px = 15, .max_lines = 1})), 0,
              Qt::AlignVCenter);
  content->add(std::move(status), 0, Qt::AlignHCenter);
  auto list = column(fmt::format("{}-tasks", kId), "Startup asset tasks");
  list->gap(len(16));
  list->min_height(len(132));
  for (auto& task : tasks) list->add(startup_task_row(std::move(task)));
  list->add_stretch();
  content->add(std::move(list));
  root->add(centered(std::move(content)));

  auto footer = row();
  footer->add(text(fmt::format("v{}", process::program_version::kVersion), muted({.size_px = 11})),
              0, Qt::AlignBottom | Qt::AlignHCenter);
  root->add(std::move(footer), 1, Qt::AlignBottom | Qt::AlignHCenter);
  return root;
}

// ---- Rows of the permission and failure pages ----

Element permission_row(std::string_view id, std::string_view title, std::string_view detail,
                       bool granted, bool separated, Element action) {
  const std::string_view status = granted ? "Granted" : "Not needed";
  auto line = row(id, fmt::format("{}: {}", title, status));
  if (separated) line->border(theme_color("border"), kTop);
  line->gap(rem(1)).padding(rem(1), rem(0.75), rem(1), rem(0.75));
  line->min_height(len(64));
  auto texts = column();
  texts->gap(rem(0.25));
  texts->add(text(title, {.weight = 500, .max_lines = 1}));
  texts->add(text(detail, muted({.max_lines = 2})));
  line->add(std::move(texts), 1, Qt::AlignVCenter);
  auto badge = row(fmt::format("{}-status", id), status);
  badge->padding(len(8), len(2), len(8), len(2)).radius(len(6));
  badge->background(theme_color("muted.background")).border(theme_color("border"));
  badge->add(text(status, muted({.size_px = 12, .weight = 500, .max_lines = 1})));
  line->add(std::move(badge), 0, Qt::AlignVCenter);
  if (action) line->add(std::move(action), 0, Qt::AlignVCenter);
  return line;
}

Element startup_message(std::string_view label, std::string_view message, bool emphasized) {
  auto box = column(fmt::format("startup-message-{}", row_slug(label)),
                    fmt::format("{}: {}", label, message));
  box->radius(theme_radius());
  QColor line;
  QColor fill;
  if (emphasized) {
    const QColor danger = theme_color("danger.background");
    line = danger;
    line.setAlphaF(danger.alphaF() * 0.55f);
    fill = danger;
    fill.setAlphaF(danger.alphaF() * 0.08f);
  } else {
    line = theme_color("border");
    const QColor muted_fill = theme_color("muted.background");
    fill = muted_fill;
    fill.setAlphaF(muted_fill.alphaF() * 0.45f);
  }
  box->border(line).background(fill);
  box->gap(len(8)).padding(len(16), len(12), len(16), len(12));
  box->add(text(label, muted({.size_px = 12, .weight = 600})));
  auto body = text(
      message, {.line_height = 1.35,
                .color = emphasized ? theme_color("foreground") : theme_color("muted.foreground")});
  body->setWordWrap(true);
  body->setTextInteractionFlags(Qt::TextSelectableByMouse);
  box->add(std::move(body));
  return box;
}

Element startup_frame(Element content) {
  auto frame = column();
  frame->padding(len(24));
  frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  frame->setMinimumWidth(0);
  frame->setMinimumHeight(0);
  frame->add(std::move(content), 1);
  return frame;
}

Element render_startup_stage(const StartupStage& stage,
                             const std::optional<RecognitionPreparationProgress>& recognition,
                             const FailurePageInputs& failure, const StartupPageActions& actions) {
  auto surface = column("startup-stage-surface");
  surface->background(theme_color("background"));
  surface->setMinimumWidth(0);
  surface->setMinimumHeight(0);
  surface->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  std::visit(
      [&](const auto& value) {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, StartupStage::PermissionCheck>) {
          surface->add(framed(permission_page(value, recognition, actions)), 1);
        } else if constexpr (std::is_same_v<V, StartupStage::InitFailed>) {
          FailurePageInputs inputs = failure;
          inputs.error = value.error;
          surface->add(framed(failure_page(inputs, actions)), 1);
        } else if constexpr (std::is_same_v<V, StartupStage::PreparingAssets>) {
          surface->add(render_preparing(value.preparation), 1);
        }
      },
      stage.value());
  return surface;
}

// ---- The diagnostics copy ----

std::string startup_diagnostics(const StartupDiagnosticsInputs& in) {
  std::vector<std::string> lines{
      "Glimmary VELM startup diagnostics",
      fmt::format("Version: {}.", process::program_version::kVersion),
      // The platform this build runs on.
      fmt::format("Platform: {}-{}.", "linux", "x86_64"),
      fmt::format("Lifecycle stage: {}.", in.stage.name()),
      debug_page::report_line("Lifecycle detail", in.stage.detail()),
  };
  if (const auto* failed = std::get_if<StartupStage::InitFailed>(&in.stage.value())) {
    lines.push_back(debug_page::report_line("Startup error", failed->error));
    if (failed->error.find(kSettingsLoadFailure) != std::string::npos) {
      lines.push_back(fmt::format("Recovery: {}.", recovery_text(in.settings_path)));
    }
  }
  for (auto& line : debug_page::desktop_fact_lines(in.desktop)) lines.push_back(std::move(line));
  lines.push_back(fmt::format("Settings path: {}.", in.settings_path.string()));
  lines.push_back(fmt::format("Log directory: {}.", in.log_dir.string()));
  lines.push_back(fmt::format("Log file prefix: {}.", "glimmary-desktop.log"));
  lines.push_back(fmt::format("Startup to window: {}.", in.startup_elapsed));
  lines.push_back(fmt::format("Executable size: {}.", in.executable_size));
  lines.push_back(fmt::format("App bundle size: {}.", in.bundle_size));
  lines.push_back(fmt::format("Launch context: {}.", in.launch_kind));
  lines.push_back(debug_page::report_line("Recent event", in.recent_event));
  return fmt::format("{}", fmt::join(lines, "\n"));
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

}  // namespace glimmary::ui::main_window
