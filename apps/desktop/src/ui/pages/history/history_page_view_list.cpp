// The History page's entry list: a heading row before each bucket's entries, in a virtual list
// whose rows have fixed heights.

#include "ui/pages/history/history_page_view_internal.hpp"

#include <velm-qt/velm_qt.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace glimmary::ui::history_page {

namespace {

using history::filter::HistoryEntryRow;
using parts::update_page;

// The bucket heading's text.
TextStyle heading_style() {
  return muted({.size_px = 12, .weight = 600, .line_height = 1.1, .elide = true});
}

// The list's rows have fixed heights, so the virtual list places them without laying them out;
// a heading is its padding and one line of its text, at least 32 px.
int kBucketHeight() {
  return std::max(len(32), len(16) + text_line_height(heading_style()));
}
int kEntryHeight() {
  return len(80);
}

Element bucket_header(std::size_t index, std::string_view label) {
  auto header =
      row(fmt::format("history-bucket-{}", index), fmt::format("History bucket {}", label));
  header->padding(len(16), len(8), len(16), len(8));
  header->setFixedHeight(kBucketHeight());
  header->add(text(bucket_heading(label), heading_style()), 1);
  return header;
}

Element entry_row_element(RowPosition position, const HistoryEntryRow& entry, bool selected,
                          std::function<void()> on_click) {
  auto item =
      clickable(Qt::Horizontal, fmt::format("list-item-{}-{}", position.bucket, position.row),
                fmt::format("History entry {}", entry.term), std::move(on_click));
  item->setFixedHeight(kEntryHeight());
  item->setProperty("selected", selected);
  if (selected) item->background(theme_color("accent.background"));
  auto holder = row(fmt::format("history-entry-{}", entry.entry_id));
  auto inner = row();
  inner->gap(len(12)).padding(len(12), len(8), len(12), len(8));
  inner->setMinimumWidth(0);

  auto thumb = row(fmt::format("history-entry-thumbnail-{}", entry.entry_id),
                   fmt::format("History thumbnail {}", entry.term));
  thumb->setFixedSize(len(112), len(64));
  thumb->radius(theme_radius()).background(theme_color("muted.background"));
  thumb->add(image(entry.thumbnail_path, QSize(len(112), len(64))));
  inner->add(std::move(thumb), 0, Qt::AlignVCenter);

  auto result = column(fmt::format("history-entry-result-{}", entry.entry_id),
                       fmt::format("History result {}: {}", entry.term, entry.preview));
  result->gap(len(4));
  result->setMinimumWidth(0);
  auto first = row();
  first->gap(len(8));
  first->add(text(entry.term, {.weight = 500, .elide = true}), 1);
  first->add(text(entry.relative_time, muted({.size_px = 14 * 0.875, .max_lines = 1})));
  result->add(std::move(first));
  result->add(text(entry.preview, muted({.elide = true})));
  auto last = row();
  last->gap(len(8));
  last->add(text(entry.source_label, muted({.size_px = 14 * 0.875, .elide = true})), 1);
  last->add(text(entry.language_pair, muted({.size_px = 14 * 0.875, .max_lines = 1})));
  result->add(std::move(last));
  inner->add(std::move(result), 1, Qt::AlignVCenter);

  holder->add(std::move(inner), 1);
  item->add(std::move(holder), 1);
  return item;
}

// The shown buckets as one list: a heading row before each bucket's entries.
struct ListItem {
  std::size_t bucket;
  std::optional<std::size_t> row;  // none: the bucket's heading
};

}  // namespace

namespace parts {

Element entry_list(const HistoryPage& page, velm::App& app,
                   const velm::WeakEntity<HistoryPage>& weak) {
  auto items = std::make_shared<std::vector<ListItem>>();
  std::optional<std::size_t> selected;
  const std::shared_ptr<const FilteredHistory> shown = page.history();
  for (std::size_t b = 0; b < shown->buckets.size(); ++b) {
    items->push_back({b, std::nullopt});
    for (std::size_t r = 0; r < shown->buckets[b].rows.size(); ++r) {
      if (page.selected() == RowPosition{b, r}) selected = items->size();
      items->push_back({b, r});
    }
  }
  const std::optional<RowPosition> chosen = page.selected();
  view::ListModel model;
  model.count = items->size();
  model.height = [items](std::size_t i) {
    return (*items)[i].row ? kEntryHeight() : kBucketHeight();
  };
  // Unique by construction: a heading by the first entry of its bucket (a label can head two
  // buckets), an entry by its id. Both stay when a new lookup comes in above them.
  model.key = [items, shown](std::size_t i) {
    const ListItem& item = (*items)[i];
    const auto& bucket = shown->buckets[item.bucket];
    if (!item.row) {
      return bucket.rows.empty() ? fmt::format("bucket-at-{}", item.bucket)
                                 : fmt::format("bucket-{}", bucket.rows.front().entry_id);
    }
    return fmt::format("entry-{}", bucket.rows[*item.row].entry_id);
  };
  // A new search or filter shows its results from the top.
  const HistoryFilter filter = page.current_filter();
  model.query = fmt::format("{}\x1f{}\x1f{}\x1f{}", static_cast<int>(filter.period), filter.search,
                            filter.source.value_or(""), filter.language.value_or(""));
  model.describe = [items, shown, chosen, &app, weak](std::size_t i) -> Element {
    const ListItem& item = (*items)[i];
    const auto& bucket = shown->buckets[item.bucket];
    if (!item.row) return bucket_header(item.bucket, bucket.label);
    const RowPosition position{item.bucket, *item.row};
    return entry_row_element(
        position, bucket.rows[*item.row], chosen == position, [&app, weak, position] {
          update_page(app, weak, [position](HistoryPage& p, HistoryPage::Cx& cx) {
            p.select_row(position, cx);
            p.open_detail(position, cx);
          });
        });
  };
  model.selected = selected;
  model.selectable = [items](std::size_t i) { return (*items)[i].row.has_value(); };
  model.on_select = [items, &app, weak](std::size_t i) {
    const RowPosition position{(*items)[i].bucket, *(*items)[i].row};
    update_page(app, weak,
                [position](HistoryPage& p, HistoryPage::Cx& cx) { p.select_row(position, cx); });
  };
  model.on_activate = [items, &app, weak](std::size_t i) {
    const RowPosition position{(*items)[i].bucket, *(*items)[i].row};
    update_page(app, weak,
                [position](HistoryPage& p, HistoryPage::Cx& cx) { p.open_detail(position, cx); });
  };
  return view::virtual_list("history-list", std::move(model));
}

}  // namespace parts

}  // namespace glimmary::ui::history_page
