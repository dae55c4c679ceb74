// The History page's detail sheet of one entry: its capture, context, AI Context and dictionary
// answers with their expansions, and the delete action.

#include "ui/pages/history/history_page_view_internal.hpp"

#include "ui/kit/app_icon.hpp"
#include "ui/lookup_windows/lookup_surface.hpp"
#include "ui/pages/history/history_entry_detail.hpp"

#include <velm-qt/velm_qt.hpp>

#include <QScrollArea>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

namespace glimmary::ui::history_page {

namespace {

using parts::update_page;

// ASCII letters folded to one case; every other byte must match exactly.
bool equal_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

Element detail_ai_context(const HistoryEntryDetail& detail) {
  const auto& ai = *detail.ai_context;
  auto section = column("history-detail-ai-context", fmt::format("AI Context for {}", detail.term));
  section->gap(len(8));
  section->setMinimumWidth(0);
  section->add(caption_label("AI Context"));
  auto body = column();
  body->gap(len(8));
  body->setMinimumWidth(0);
  auto lines = column();
  lines->setMinimumWidth(0);
  bool any = false;
  if (ai.entry && !equal_ascii_folded(*ai.entry, detail.term)) {
    lines->add(text(*ai.entry, {.weight = 600, .line_height = 1.3}, "history-detail-ai-entry"));
    any = true;
  }
  if (ai.translation) {
    lines->add(text(*ai.translation, {.weight = 600, .line_height = 1.3},
                    "history-detail-ai-translation"));
    any = true;
  }
  if (!ai.alternatives.empty()) {
    lines->add(text(fmt::format("Also: {}", fmt::join(ai.alternatives, ", ")),
                    muted({.size_px = 14 * 0.875, .line_height = 1.35}),
                    "history-detail-ai-alternatives"));
    any = true;
  }
  if (any) body->add(std::move(lines));
  if (ai.explanation) {
    body->add(text(*ai.explanation, {.line_height = 1.4}, "history-detail-ai-explanation"));
  }
  section->add(std::move(body));
  return section;
}

using Expansion = HistoryDictionaryDetailView::Expansion;

lookup_surface::CardMode card_mode(Expansion expansion) {
  switch (expansion) {
    case Expansion::OtherMeanings:
      return lookup_surface::CardMode::Full;
    case Expansion::ExtraExamples:
      return lookup_surface::CardMode::Standard;
    case Expansion::None:
      break;
  }
  return lookup_surface::CardMode::Compact;
}

Element detail_dictionaries(const HistoryEntryDetail& detail,
                            const HistoryDictionaryDetailView& expansions, velm::App& app,
                            const velm::WeakEntity<HistoryPage>& weak) {
  auto container = column("history-detail-dictionary", "Offline dictionary answer");
  container->gap(len(12));
  container->setMinimumWidth(0);
  if (detail.ai_context) {
    container->padding(0, len(12), 0, 0);
    container->border(theme_color("border"), kTop);
  }
  container->add(caption_label("Dictionary"));
  const lookup_surface::SurfaceContext surface;
  for (std::size_t i = 0; i < detail.dictionary_items.size(); ++i) {
    const auto& article = detail.dictionary_items[i].senses;
    const Expansion mode = expansions.mode_of(i);
    bool other_meanings = !article.more_senses.empty();
    bool extra_examples = false;
    for (const auto& sense : article.senses) {
      other_meanings = other_meanings || !sense.extra_meanings.empty();
      extra_examples = extra_examples || sense.examples.size() >= 2;
    }
    const auto toggle = [&app, weak, i, mode](Expansion kind, std::string_view suffix,
                                              std::string_view label, std::string_view open_name,
                                              std::string_view closed_name) {
      const bool open = mode == kind;
      auto b = button(fmt::format("history-dictionary-{}-{}", i, suffix), label,
                      open ? open_name : closed_name,
                      open ? "icons/chevron-up.svg" : "icons/chevron-down.svg", "ghost");
      b->on_click([&app, weak, i, kind] {
        update_page(app, weak, [i, kind](HistoryPage& p, HistoryPage::Cx& cx) {
          p.toggle_dictionary(i, kind, cx);
        });
      });
      return Element(std::move(b));
    };
    auto wrapper = column(fmt::format("history-detail-dictionary-answer-{}", i));
    wrapper->setMinimumWidth(0);
    if (i > 0) {
      wrapper->padding(0, len(12), 0, 0);
      wrapper->border(theme_color("border"), kTop);
    }
    // The card's texts name their looks; the rules for them are carried by the card's parent.
    wrapper->setStyleSheet(lookup_surface::text_sheet(surface.theme));
    std::array<Element, 2> extras;
    if (other_meanings) {
      extras[0] = toggle(Expansion::OtherMeanings, "other-meanings", "More meanings",
                         "Hide other meanings", "Show other meanings");
    }
    if (extra_examples) {
      extras[1] = toggle(Expansion::ExtraExamples, "examples", "More examples",
                         "Hide extra examples", "Show more examples");
    }
    wrapper->add(lookup_surface::describe_dictionary_cards(fmt::format("history-detail-{}", i),
                                                           &article, card_mode(mode),
                                                           std::move(extras), surface));
    container->add(std::move(wrapper));
  }
  return container;
}

}  // namespace

namespace parts {

// The side sheet of one entry, drawn afresh from the service on every frame.
Element render_detail(const HistoryService& service, std::uint64_t entry_id,
                      const HistoryDictionaryDetailView& view, velm::App& app,
                      const velm::WeakEntity<HistoryPage>& weak) {
  auto sheet = column("history-detail-sheet", "History entry");
  // Closing the sheet gives the focus back to where it was when the sheet opened.
  sheet->restores_focus();
  sheet->setFixedWidth(len(380));
  sheet->padding(len(16)).gap(len(12));
  sheet->border(theme_color("border"), kLeft).background(theme_color("background"));
  auto header = row("history-detail-header");
  header->gap(len(8));
  auto close =
      icon_button("history-detail-close", "Close history details", icon_path(AppIcon::X), 28);
  close->on_click([&app, weak] {
    update_page(app, weak, [](HistoryPage& p, HistoryPage::Cx& cx) { p.close_detail(cx); });
  });

  const history::store::HistoryEntry* entry = nullptr;
  for (const auto& e : service.entries()) {
    if (e.id == entry_id) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) {
    header->add(text("History entry", {.weight = 600}, "history-detail-sheet-title"), 1);
    header->add(std::move(close), 0, Qt::AlignTop);
    sheet->add(std::move(header));
    auto missing = column("history-detail-missing");
    missing->padding(0, len(20), 0, len(20));
    missing->add(text("This entry is no longer stored.", muted()));
    sheet->add(std::move(missing));
    sheet->add_stretch();
    return sheet;
  }
  const auto detail = HistoryEntryDetail::from_entry(*entry, utc_now());

  auto title = column("history-detail-title");
  title->gap(len(8));
  title->setMinimumWidth(0);
  title->add(text(detail.term, {.weight = 600, .elide = true}, "history-detail-term"));
  const std::string source = detail.source_label.value_or("unknown app");
  auto context = column(
      "history-detail-context",
      fmt::format("Captured {}, {}, {}", detail.captured_label, source, detail.language_pair));
  context->gap(len(4));
  const TextStyle small = muted({.size_px = 14 * 0.875});
  auto capture_line = row("history-detail-capture-context");
  capture_line->gap(len(4));
  capture_line->add(text(detail.captured_label, small));
  if (detail.source_label) {
    capture_line->add(text("\u00B7", small));
    capture_line->add(text(*detail.source_label, small));
  }
  capture_line->add_stretch();
  context->add(std::move(capture_line));
  context->add(text(detail.language_pair, small));
  title->add(std::move(context));
  header->add(std::move(title), 1);
  header->add(std::move(close), 0, Qt::AlignTop);
  sheet->add(std::move(header));

  auto answer = column("history-detail-answer", fmt::format("History details {}", detail.term));
  answer->gap(len(12)).padding(0, len(12), 0, len(12));
  auto capture = bordered_box();
  capture->set_element("history-detail-capture", fmt::format("History screenshot {}", detail.term));
  capture->add(image(detail.capture_path, QSize(len(320), len(200))), 0, Qt::AlignCenter);
  answer->add(std::move(capture));
  if (detail.ai_context) answer->add(detail_ai_context(detail));
  if (!detail.dictionary_items.empty()) {
    answer->add(detail_dictionaries(detail, view, app, weak));
  }
  answer->add_stretch();
  auto scroll = view::scroll_area();
  // The sheet's own background shows through, in every theme.
  scroll->setStyleSheet(
      QStringLiteral("QScrollArea, QScrollArea > QWidget, QScrollArea > QWidget > QWidget { "
                     "background: transparent; }"));
  scroll->add(std::move(answer));
  sheet->add(std::move(scroll), 1);

  auto footer = row("history-detail-actions");
  footer->padding(len(16), len(8), len(16), len(8));
  footer->border(theme_color("border"), kTop);
  footer->add_stretch();
  auto remove = button("history-detail-delete", "Delete entry",
                       fmt::format("Delete history details {}", detail.term), {}, "danger");
  // A history opened only for reading cannot delete, as it cannot record.
  remove->setEnabled(!service.loading() && !service.busy() && !service.read_only());
  remove->on_click([&app, weak] {
    update_page(app, weak, [](HistoryPage& p, HistoryPage::Cx& cx) { p.delete_entry(cx); });
  });
  footer->add(std::move(remove));
  sheet->add(std::move(footer));
  return sheet;
}

}  // namespace parts

}  // namespace glimmary::ui::history_page
