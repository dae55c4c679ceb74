/*
 * Turns one DebugPageInput into the Debug tab's element tree. The entry point derives the model
 * once, then three section builders add their parts from top to bottom: diagnostics, actions,
 * latest lookup. Texts come from the model, while the endpoint choices and the captured picture
 * are taken straight from the input. No store is touched here: every press goes out through a
 * std::function from DebugPageActions. Those functions are copied into the click handlers, because
 * the handlers run after the render that built them has returned.
 */
#include "ui/pages/debug/debug_page_view.hpp"

#include "ui/kit/app_icon.hpp"

#include <velm-qt/velm_qt.hpp>

#include <QLabel>
#include <QPixmap>

#include <fmt/format.h>

#include <variant>

namespace glimmary::ui::debug_page {

namespace {

using lookup::model::LookupRun;

// The preview's box before len() is applied. The frame's fixed size and the limit for scaling the
// picture both use this pair, so a change here keeps them in step.
constexpr double kPreviewWidth = 176;
constexpr double kPreviewHeight = 100;

// Wraps a press around one of the page's actions. The handler keeps its own copy of on_click,
// since the DebugPageActions it came from may be gone by the time of a press. An unset function is
// tested at the press, so the button is still drawn and simply does nothing.
Element action_button(std::string_view id, AppIcon icon, std::string_view label,
                      std::string_view tooltip, const std::function<void()>& on_click) {
  auto b = button(id, label, {}, icon_path(icon), "outline");
  if (!tooltip.empty()) b->setToolTip(qstr(tooltip));
  b->on_click([on_click] {
    if (on_click) on_click();
  });
  return b;
}

// One line with the current endpoint's name on the left and the two choices on the right. The
// label is added with stretch 1 and the choices with 0, so spare width goes to the label.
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
  // Walks the addresses of the two choices in the input, so nothing is copied until a handler
  // needs its own choice. The order here is the order on screen: Production, then Local.
  for (const EndpointChoice* choice : {&endpoints.production, &endpoints.local}) {
    auto b = button(choice->id, choice->label, {}, {}, choice->selected ? "primary" : "outline");
    b->setToolTip(qstr(fmt::format("Use {} server endpoint", choice->label)));
    b->setCheckable(true);
    b->setChecked(choice->selected);
    // A press of the selected choice goes through too: the store answers that nothing changed.
    b->on_click([on = actions.choose_endpoint, chosen = *choice] {
      // chosen is the handler's own copy, so it stays valid after the input of this render is
      // gone.
      if (on) on(chosen);
    });
    choices->add(std::move(b));
  }
  line->add(std::move(choices), 0, Qt::AlignVCenter);
  return line;
}

Element diagnostics_section(const DebugPageInput& input, const DebugPageModel& model,
                            const DebugPageActions& actions) {
  auto part = section("debug-diagnostics", "Diagnostics");
  auto group = card("debug-diagnostics-group", "Diagnostics");
  group->add(info_row_owned("info-row", "Lookup sessions", model.lookup_sessions));
  group->add(info_row("info-row", "Debug tools", model.debug_tools));
  group->add(endpoint_row(input, actions));
  group->add(info_row("info-row", "Diagnostics copy", model.copy_status));
  group->add(info_row("info-row", "Last event", model.last_event));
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
  // The position in this table is the number passed to open_preview, so the order is part of the
  // contract with the receiver. The third entry, "Open Lookup Preview", has index 2 and calls
  // on(2); swapping entries would make a button open another window.
  constexpr std::pair<std::string_view, std::string_view> kPreviews[] = {
      {"debug-open-preview-ui", "Open UI Preview"},
      {"debug-open-preview-pages", "Open Pages Preview"},
      {"debug-open-preview-lookup", "Open Lookup Preview"}};
  for (std::uint8_t kind = 0; kind < std::size(kPreviews); ++kind) {
    // kind is captured by value because the loop goes on changing it; a reference would dangle
    // once the loop ends.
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
  // As with the preview windows, the index is the message: "Updating" sits at 1 and so selects
  // case 1 in MainWindow::preview_update_dialog. A new state needs an entry here and a case there.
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
  // The result is null in each of these cases: the capture holds another alternative, the image
  // has no crop, or the crop's bytes are missing or empty. snapshot_preview then draws the mock
  // frame, so callers need no further check on the size.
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
  // The bytes are handed over as a property value and decoded in the setter, which keeps the
  // costly work out of building the element.
  shown->property<QLabel, gm_capture::SharedBytes>(
      "snapshot-png", std::move(png), [](QLabel& label, const gm_capture::SharedBytes& bytes) {
        QPixmap pixmap;
        // Naming the format keeps Qt from guessing it from the data. Bytes that fail to decode end
        // in the else branch, so the frame stays but shows no picture.
        if (bytes && pixmap.loadFromData(bytes->data(), static_cast<uint>(bytes->size()), "PNG")) {
          // The picture is fitted inside the box without distortion, and small crops are enlarged
          // too. If len() leaves sizes unchanged, a 352 by 100 crop becomes 176 by 50, and an 88
          // by 50 crop becomes 176 by 100.
          label.setPixmap(pixmap.scaled(len(kPreviewWidth), len(kPreviewHeight),
                                        Qt::KeepAspectRatio, Qt::SmoothTransformation));
        } else {
          // Without this, a label that already shows an earlier crop would keep it beside the new
          // run's texts.
          label.clear();
        }
      });
  return shown;
}

Element snapshot_preview(const LookupRun& run, const LatestRunModel& latest) {
  auto block = row("debug-snapshot-preview", "Lookup snapshot preview");
  block->gap(rem(1));
  auto frame = bordered_box();
  frame->setFixedSize(len(kPreviewWidth), len(kPreviewHeight));
  // The frame's identifier is set together with its content, so the identifier alone tells whether
  // a real crop or the placeholder is on screen.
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
  texts->add(text(latest.caption, {.max_lines = 2}));
  texts->add(text(fmt::format("Word under cursor: {}", latest.word), muted({.max_lines = 2})));
  block->add(std::move(texts), 1, Qt::AlignVCenter);
  return block;
}

// A heading followed by one info row per pair, in list order. All rows of the block share the
// prefix; an empty list leaves just the heading.
Element titled_rows(std::string_view id, std::string_view title, std::string_view prefix,
                    const RowList& rows) {
  auto block = column(id, title);
  block->add(text(title, {.weight = 600}));
  for (const auto& [label, value] : rows) block->add(info_row_owned(prefix, label, value));
  return block;
}

Element latest_lookup_section(const DebugPageInput& input, const DebugPageModel& model) {
  auto part = section("debug-latest-lookup", "Latest lookup");
  // Both optionals are tested because both are dereferenced below: the picture needs the run
  // itself, the rows need its model.
  if (!input.latest_run || !model.latest) {
    auto group = card("debug-latest-lookup-group", "Latest lookup");
    group->add(info_row("info-row", "Latest lookup run", "No lookup run yet"));
    part->add(std::move(group));
    return part;
  }
  const LatestRunModel& latest = *model.latest;
  auto block = column("debug-latest-lookup-run", "Latest lookup run");
  block->gap(rem(0.75));
  block->add(text("Latest lookup run", {.size_px = 16, .weight = 600}));
  block->add(snapshot_preview(*input.latest_run, latest));
  auto run_rows = column();
  for (const auto& [label, value] : latest.rows) {
    run_rows->add(info_row_owned("info-row", label, value));
  }
  block->add(std::move(run_rows));
  block->add(titled_rows("debug-ai-request-context", "AI request context",
                         "debug-ai-request-context", latest.ai_request_rows));
  block->add(
      titled_rows("debug-lookup-timings", "Lookup timings", "debug-lookup-timing", latest.timings));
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
  // Built once and shared, so the sections of one render agree with each other. The row labels in
  // it point into input, which therefore has to stay alive and unchanged until the page is built.
  const DebugPageModel model = build_model(input);
  page->add(diagnostics_section(input, model, actions));
  page->add(actions_section(actions));
  page->add(latest_lookup_section(input, model));
  return page;
}

}  // namespace glimmary::ui::debug_page
