/*
 * Describes the Dictionary tab as a tree of elements built from the library model and the tab's
 * filter state. render_page lays out the header and filters, copies the rows that pass
 * matches_query into a shared vector and gives it to render_library, whose list describes its
 * items from that vector on demand. User input leaves through the callbacks in
 * DictionaryTabActions, and nothing here changes the filter state in response. When the library
 * changes, on_library_changed rebuilds the language options and re-resolves the selection, because
 * the selection is an index into those options.
 */
#include "ui/pages/dictionary/dictionary_page_view.hpp"

#include "dictionary/lifecycle.hpp"
#include "dictionary/runtime/install.hpp"
#include "startup/store.hpp"
#include "ui/kit/app_icon.hpp"

#include <QLineEdit>

#include <fmt/format.h>

#include <algorithm>

namespace glimmary::ui::dictionary_page {

namespace {

// The order here is the order of the filter buttons on the page.
constexpr DictionaryStatusFilter kFilters[] = {DictionaryStatusFilter::All,
                                               DictionaryStatusFilter::Installed,
                                               DictionaryStatusFilter::Available};

QColor tone_color(DictionaryStatusTone tone) {
  switch (tone) {
    case DictionaryStatusTone::Busy:
      return theme_color("info.background");
    case DictionaryStatusTone::Installed:
      return theme_color("success.background");
    case DictionaryStatusTone::Downloadable:
      return theme_color("muted.foreground");
    case DictionaryStatusTone::UpdateAvailable:
      return theme_color("warning.background");
  }
  return theme_color("muted.foreground");
}

QColor notice_color() {
  return tone_color(DictionaryStatusTone::UpdateAvailable);
}

// The row must have install_progress, which is dereferenced without a test; library_row checks it
// before calling.
Element progress_block(const DictionaryLibraryRow& row, std::string_view slug) {
  const auto& p = *row.install_progress;
  auto block = column(
      fmt::format("dictionary-install-progress-{}", slug),
      fmt::format("{} download progress: {}", p.title, dictionary::lifecycle::phase_label(p)));
  block->gap(len(4));
  block->setFixedWidth(len(160));
  auto first = dictionary_page_row();
  TextStyle busy{.size_px = 12, .color = tone_color(DictionaryStatusTone::Busy)};
  first->add(text(dictionary::runtime::phase_label(p.phase), busy), 1);
  // Only the download phase has a percentage to show. Every other phase shows "Ready" on the
  // right, while the bar and the byte text below are drawn in all phases.
  const bool downloading = p.phase == dictionary::runtime::DictionaryInstallPhase::Downloading;
  const std::string right = downloading
                                ? startup::store::DictionaryPreparationProgress::percent_label(
                                      p.percent, p.bytes_downloaded, p.bytes_total)
                                : std::string("Ready");
  first->add(text(right, muted({.size_px = 12, .alignment = Qt::AlignRight | Qt::AlignVCenter})));
  block->add(std::move(first));
  block->add(progress_bar(progress_fraction(p.bytes_downloaded, p.bytes_total)));
  block->add(text(dictionary::lifecycle::progress_text(p.bytes_downloaded, p.bytes_total),
                  muted({.size_px = 12})));
  return block;
}

// Builds one pack's line: texts on the left, status or progress in the middle, the action button
// on the right. The slug of the pack id goes into the element ids, so each row's parts can be told
// apart.
Element library_row(const DictionaryLibraryRow& row, bool divider,
                    const DictionaryTabActions& actions) {
  const std::string slug = id_slug(row.pack_id);
  auto box = dictionary_page_row(
      fmt::format("dictionary-installed-pack-{}", slug),
      fmt::format("Dictionary pack {}: {}. {}", row.title, row.detail, row.status));
  box->min_height(len(56));
  box->padding(len(16), len(10), len(16), len(10)).gap(len(12));
  if (divider) box->border(theme_color("border"), kTop);
  auto texts = column();
  texts->gap(len(2));
  texts->add(text(row.title, {.weight = 500}));
  texts->add(text(row.detail, muted({.size_px = 13})));
  box->add(std::move(texts), 1);

  auto status = dictionary_page_row(
      fmt::format("dictionary-status-action-{}", slug),
      fmt::format("Dictionary status action for {}: {}", row.title, row.status));
  // Progress takes the place of the status label rather than joining it. Its extra lines are why
  // the list reserves more height for such a row.
  if (row.install_progress) {
    status->add(progress_block(row, slug));
  } else {
    auto label = text(row.status, {.size_px = 13, .color = tone_color(row.status_tone)});
    label->setFixedWidth(len(128));
    status->add(std::move(label));
  }
  box->add(std::move(status));

  const std::string_view variant = row.action == DictionaryPackAction::Remove    ? "danger"
                                   : row.action == DictionaryPackAction::Install ? "primary"
                                                                                 : "outline";
  auto action = button(fmt::format("dictionary-{}-pack-{}", action_word(row.action), slug),
                       row.action_label, {}, {}, variant);
  // A blocked button gets no click handler at all, and its tooltip carries the reason.
  if (row.blocked_reason) {
    action->setEnabled(false);
    action->setToolTip(qstr(*row.blocked_reason));
  } else {
    // Callback and row are captured by value, so the handler does not depend on the references
    // passed to this function. A callback that was never set makes the click do nothing.
    action->on_click([on = actions.run_row_action, row] {
      if (on) on(row);
    });
  }
  box->add(std::move(action));
  return box;
}

}  // namespace

std::unique_ptr<BoxNode> dictionary_page_row(std::string_view id, std::string_view label) {
  auto box = row(id, label);
  box->align(Qt::AlignVCenter);
  return box;
}

std::optional<std::string_view> DictionaryTabState::language_filter() const {
  // An index past the end counts as nothing selected.
  if (!language_selected || *language_selected >= language_options.size()) return std::nullopt;
  const std::string& code = language_options[*language_selected].code;
  // The "All languages" option has an empty code, which must become no filter: an empty code
  // compared with the rows would match none of them.
  if (code.empty()) return std::nullopt;
  // The result is a view into language_options and is valid only until the options are replaced.
  return code;
}

// The options are replaced before `keep` is read, so `keep` must not be a view into the old
// options. The index is then looked up afresh, since the old one may now mean another language.
void replace_language_options(DictionaryTabState& state, std::span<const std::string> codes,
                              std::string_view keep) {
  state.language_options = language_select::language_options_with_all(codes);
  state.language_selected = language_select::option_with_code(state.language_options, keep);
}

void on_library_changed(DictionaryTabState& state, const DictionaryLibraryModel& model) {
  std::vector<std::string> codes;
  for (const auto& row : model.rows) {
    codes.push_back(row.source_language);
    codes.push_back(row.target_language);
  }
  // Sorting brings duplicates together for unique and is also what binary_search below relies on.
  // Packs en to de and de to en give en, de, de, en, which ends as de, en.
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  // A copy, because the option it comes from is destroyed when the options are replaced.
  std::string previous;
  if (state.language_selected && *state.language_selected < state.language_options.size()) {
    previous = state.language_options[*state.language_selected].code;
  }
  // An empty code is kept as it is. It stands for both "All languages" and no selection, so either
  // case ends on "All languages".
  const bool kept = previous.empty() || std::binary_search(codes.begin(), codes.end(), previous);
  replace_language_options(state, codes, kept ? previous : std::string());
}

// Guards the division against a zero total and caps the result at 1 when more bytes have arrived
// than were announced.
float progress_fraction(std::uint64_t downloaded, std::uint64_t total) {
  if (total == 0) return 0.0F;
  float fraction = static_cast<float>(std::min(downloaded, total)) / static_cast<float>(total);
  // Keeps a sliver visible at the start: 1 byte of 1000 would be 0.001 and is raised to 0.03,
  // while 500 of 1000 stays 0.5.
  if (downloaded > 0) fraction = std::max(fraction, 0.03F);
  return fraction;
}

// The minimum height equals the 64 that render_library's height function gives its status lines;
// change the two together.
std::unique_ptr<BoxNode> status_line(std::string_view id, std::string_view title,
                                     std::string_view detail, bool divider) {
  auto line = column(id, fmt::format("{}. {}", title, detail));
  line->min_height(len(64));
  line->padding(len(16), len(12), len(16), len(12)).gap(len(2));
  line->align(Qt::AlignVCenter);
  if (divider) line->border(theme_color("border"), kTop);
  line->add(text(title, {.weight = 500}));
  line->add(text(detail, muted({.size_px = 13})));
  return line;
}

// The list's functions hold shared pointers and copies, not references to the model, because they
// are called after this function has returned.
Element render_library(const DictionaryLibraryModel& model,
                       std::shared_ptr<const std::vector<DictionaryLibraryRow>> visible,
                       const DictionaryTabActions& actions) {
  // The list's items: the issue notice, then a status line or the visible rows.
  enum class Item : std::uint8_t { Notice, Empty, FilterEmpty, Pack };
  const bool has_notice = model.issue.has_value();
  // An empty library is tested before an empty filter result, so the hint to change the filters
  // appears only when there are packs to find.
  const Item rest = model.rows.empty() ? Item::Empty
                    : visible->empty() ? Item::FilterEmpty
                                       : Item::Pack;
  // List indexes shift by one when the notice is shown: item 1 is then visible row 0. Each lookup
  // in the visible rows must subtract this offset.
  const std::size_t first_pack = has_notice ? 1 : 0;
  const auto kind = [has_notice, rest](std::size_t i) {
    return has_notice && i == 0 ? Item::Notice : rest;
  };
  auto issue = std::make_shared<const std::string>(model.issue.value_or(std::string()));

  view::ListModel list;
  // A status line counts as one item, so the list is never empty. A notice with two visible packs
  // gives 3, and a notice with no packs gives 2.
  list.count = first_pack + (rest == Item::Pack ? visible->size() : 1);
  // Rows have known heights so that the list places them without laying them out.
  list.height = [kind, visible, first_pack](std::size_t i) {
    switch (kind(i)) {
      case Item::Notice:
      case Item::Empty:
      case Item::FilterEmpty:
        return len(64);
      // Must agree with what library_row builds for the same row, as the list places items by this
      // value.
      case Item::Pack:
        // The height a row's texts take (over its 56 px minimum), and more for the progress.
        return (*visible)[i - first_pack].install_progress ? len(72) : len(61);
    }
    return len(61);
  };
  list.key = [kind, visible, first_pack](std::size_t i) -> std::string {
    switch (kind(i)) {
      case Item::Notice:
        return "notice";
      case Item::Empty:
        return "empty";
      case Item::FilterEmpty:
        return "filter-empty";
      case Item::Pack:
        break;
    }
    // Keyed by pack id rather than index, so a pack keeps its key when filtering or the notice
    // moves it.
    return "pack-" + (*visible)[i - first_pack].pack_id;
  };
  list.describe = [kind, visible, first_pack, issue, actions](std::size_t i) -> Element {
    // Every item but the first has a divider; the notice counts as an item.
    const bool divider = i > 0;
    switch (kind(i)) {
      case Item::Notice: {
        auto notice = dictionary_page_row("dictionary-library-error-notice",
                                          fmt::format("Dictionary library issue: {}", *issue));
        // The background is a faint wash of the same colour the icon uses at full strength.
        QColor tint = notice_color();
        tint.setAlphaF(0.08F);
        notice->background(tint).padding(len(16), len(12), len(16), len(12)).gap(len(10));
        auto mark = icon(AppIcon::WarningCircle);
        mark->set_size(len(18)).set_color(notice_color());
        notice->add(std::move(mark), 0, Qt::AlignTop);
        auto texts = column();
        texts->gap(len(2));
        texts->add(text("Dictionary library issue", {.weight = 500}));
        texts->add(text(*issue, muted({.size_px = 13})));
        notice->add(std::move(texts), 1);
        return notice;
      }
      case Item::Empty:
        return status_line("dictionary-empty-row", "No dictionary packs available",
                           "Glimmary cannot find dictionary packs for offline lookup.", divider);
      case Item::FilterEmpty:
        return status_line("dictionary-filter-empty-row", "No matching dictionaries",
                           "Try changing your search or filters.", divider);
      case Item::Pack:
        break;
    }
    return library_row((*visible)[i - first_pack], divider, actions);
  };

  // As tall as its rows, up to the 24 lines a scroll area offers by default; it scrolls beyond.
  // (A fixed height: the list's own size hint would leave a short list taller than its rows.)
  int total = 0;
  // Summed before the list is moved into virtual_list, after which it must not be read. A notice,
  // an installing pack and an idle one add len(64), len(72) and len(61).
  for (std::size_t i = 0; i < list.count; ++i) total += list.height(i);
  auto scroll = view::virtual_list("dictionary-list-scroll", std::move(list));
  scroll->set_element("dictionary-list-scroll", "Dictionary list");
  // Wraps the update that virtual_list installed, which must still run or the widget would not get
  // its model. The height is set here because the cap needs the widget's own font metrics.
  scroll->update = [set_model = std::move(scroll->update), total](QWidget& w) {
    set_model(w);
    w.setFixedHeight(std::min(total, 24 * w.fontMetrics().height()));
  };
  auto library = card("dictionary-library-group", "Dictionary library");
  library->add(std::move(scroll), 1);
  return library;
}

// Filters the rows anew on each call, so the list always reflects the given state. The callbacks
// are copied into the handlers, and each is tested before use because any of them may be unset.
Element render_page(const DictionaryLibraryModel& model, const DictionaryTabState& state,
                    const DictionaryTabActions& actions) {
  auto page = column("dictionary-page");
  page->gap(len(16));

  // Counts the whole library, so the filters do not change these numbers.
  auto status = text(fmt::format("{} of {} installed", model.installed_count, model.rows.size()),
                     muted(), "dictionary-header-status");
  page->add(page_header("dictionary-panel", "Dictionary", "Manage dictionaries for offline lookup.",
                        std::move(status)));

  auto filters = dictionary_page_row("dictionary-filters", "Dictionary filters");
  filters->setMaximumWidth(len(900));
  filters->gap(len(12));
  auto search_box = row("dictionary-search", "Dictionary search");
  auto search = line_edit("dictionary-search-input", "Search dictionaries...");
  search->setPlaceholderText(QStringLiteral("Search dictionaries..."));
  search->setText(qstr(state.search_text));
  search->property<QLineEdit, bool>(
      "clear-button", true, [](QLineEdit& e, const bool& v) { e.setClearButtonEnabled(v); });
  search->on_text_edited([on = actions.search_changed](const QString& t) {
    if (on) on(t.toStdString());
  });
  search_box->add(std::move(search), 1);
  filters->add(std::move(search_box), 1);

  auto group = row("dictionary-status-filter", "Dictionary status");
  group->gap(len(4));
  for (const auto filter : kFilters) {
    // kFilters holds each status once, so exactly one button is checked and styled as primary for
    // a listed status.
    const bool selected = filter == state.status_filter;
    auto b = button(fmt::format("dictionary-status-filter-{}", status_filter_word(filter)),
                    status_filter_label(filter),
                    fmt::format("Dictionary status: {}", status_filter_label(filter)), {},
                    selected ? "primary" : "ghost");
    b->setCheckable(true);
    b->setChecked(selected);
    b->on_click([on = actions.set_status_filter, filter] {
      if (on) on(filter);
    });
    group->add(std::move(b));
  }
  filters->add(std::move(group));

  auto language = language_select::searchable_select(
      "dictionary-language-filter", "Dictionary language", state.language_options,
      state.language_selected, language_select::kAllLanguages);
  language->setFixedWidth(len(180));
  // A negative index means no option and is passed on as none. Any other index refers to
  // state.language_options, so the receiver must read it against those same options.
  language->on_activated([on = actions.language_changed](int index) {
    if (on)
      on(index < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(index)));
  });
  filters->add(std::move(language));
  page->add(std::move(filters));

  // Holds views into the state, which is fine because it is used only in the loop below.
  const DictionaryRowFilter filter{state.search_text, state.language_filter(), state.status_filter};
  // The rows are copied so that the list can go on describing them after the model passed in here
  // is gone.
  auto visible = std::make_shared<std::vector<DictionaryLibraryRow>>();
  for (const auto& r : model.rows) {
    if (matches_query(r, filter)) visible->push_back(r);
  }
  // Passing the vector on makes it const for the list, so its size and order stay fixed while the
  // list's functions index into it.
  page->add(render_library(model, std::move(visible), actions), 1);
  return page;
}

}  // namespace glimmary::ui::dictionary_page
