// The Lookup page's dictionary picker: the dialog that adds an installed dictionary to the
// lookup, with its search, its matches and the way to the Dictionary tab.

#include "ui/pages/lookup/lookup_page.hpp"

#include "util/unicode_text.hpp"

#include <gm-log/log.hpp>
#include <velm-qt/velm_qt.hpp>

#include <QBoxLayout>
#include <QDialog>
#include <QLineEdit>
#include <QTimer>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace glimmary::ui::lookup_page {

namespace {

constexpr std::string_view kTarget = "glimmary_desktop::ui::lookup_page";

using settings::store::SettingsStore;

// One match of the picker; the selected one is marked as the list's current row.
Element picker_row(const dictionary_picker::DictionaryPickerItem& item, bool selected,
                   std::function<void()> on_confirm) {
  auto box =
      clickable(Qt::Horizontal, fmt::format("installed-dictionary-option-{}", id_slug(item.id)),
                fmt::format("Add dictionary {}; {}", item.title, item.language_pair_label),
                std::move(on_confirm));
  box->gap(len(12)).padding(len(8), len(6), len(8), len(6));
  box->align(Qt::AlignVCenter);
  box->radius(theme_radius());
  if (selected) box->background(theme_color("accent.background"));
  auto books = icon(AppIcon::Books);
  books->set_size(len(16)).set_color(theme_color("muted.foreground"));
  box->add(std::move(books));
  auto texts = column();
  texts->gap(len(4));
  // A zero minimum lets the column shrink below its text width, so long titles elide instead of
  // widening the row.
  texts->setMinimumWidth(0);
  texts->add(text(item.title, {.weight = 500, .elide = true}));
  texts->add(text(item.language_pair_label, muted({.size_px = 12.25, .elide = true})));
  box->add(std::move(texts), 1);
  return box;
}

// The picker's dialog holds the view its content is reconciled into.
class PickerDialog final : public QDialog {
 public:
  // The view is built on the dialog before the constructor body runs, and the body relies on a
  // layout being there by then.
  explicit PickerDialog(QWidget* parent) : QDialog(parent), view_(*this) {
    layout()->setContentsMargins(len(16), len(16), len(16), len(16));
  }
  view::ViewRoot& content() { return view_; }

 private:
  view::ViewRoot view_;
};

}  // namespace

Element picker_empty_state(std::string_view text_value) {
  auto box = column("picker-empty-state", text_value);
  box->padding(len(16));
  box->add(text(text_value, muted({.line_height = 1.35})));
  return box;
}

// Fills the delegate first and builds the dialog from it afterwards. The available items are
// worked out once per opening; later searches and redraws use that same list.
void LookupPage::open_dictionary_picker(QWidget* parent, velm::Context<LookupPage>& cx) {
  velm::App& app = cx.app();
  const auto selected = app.read(settings_).settings().selected_dictionary_ids;
  const auto model = dictionary_page::library_rows(app, dictionaries_, settings_);
  picker_.items = dictionary_picker::available_dictionaries(model.rows, selected);
  // The remembered query is cleared together with the delegate's search. If it kept the last text,
  // typing that text again would look like no change to search_picker and leave the list
  // unfiltered.
  picker_query_.clear();
  picker_.search("");
  gm_log::info(kTarget, "Dictionary picker opened",
               {{"operation", "dictionary_picker_open"},
                {"selected_count", static_cast<std::uint64_t>(selected.size())}});

  // Closes a dialog left from an earlier opening, since dialog_ can track only one.
  close_picker();
  auto* dialog = new PickerDialog(parent);
  // Closing also destroys the dialog, and the QPointer in dialog_ then turns null by itself, even
  // when the user closes the window directly.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(QStringLiteral("Add dictionary"));
  dialog->setModal(true);
  dialog->setFixedWidth(len(14 * 40));
  // Must be set before the refresh, which finds the dialog through dialog_ and returns early when
  // it is null.
  dialog_ = dialog;
  refresh_picker_dialog(cx);
  // The search field takes the keyboard once the dialog is up.
  if (auto* search = velm_qt::find_element(*dialog, "lookup-dictionary-picker-search")) {
    QPointer<QWidget> focus = search;
    // A zero timer fires when control is back in the event loop, after open() below. The field is
    // also the timer's context object, so nothing runs if it is destroyed first.
    QTimer::singleShot(0, focus, [focus] {
      if (focus) focus->setFocus();
    });
  }
  // open() returns at once, whereas exec() would run a nested event loop inside this call.
  dialog->open();
  cx.notify();
}

void LookupPage::close_picker() {
  if (dialog_) {
    QDialog* dialog = dialog_.data();
    // Cleared before close(), so a confirm or a second close_picker that arrives while the dialog
    // is closing finds nothing open and does nothing.
    dialog_.clear();
    dialog->close();
  }
}

void LookupPage::search_picker(std::string_view text_value) {
  const std::string trimmed(util::unicode_text::trim_white_space(text_value));
  // Adding only outer white space, as in "ko" to "ko ", is no new search and leaves the matches
  // and the selected row alone.
  if (trimmed == picker_query_) return;
  picker_query_ = trimmed;
  picker_.search(trimmed);
}

void LookupPage::confirm_picker_row(std::size_t row_index, velm::Context<LookupPage>& cx) {
  // A click may also activate the row: only the first confirm of an open dialog counts.
  if (!dialog_) return;
  if (row_index < picker_.matches.size()) {
    // Copies the id, so it stays valid even if the matches change while the command runs.
    const std::string id = picker_.matches[row_index].id;
    command(cx.app(), [&](SettingsStore& s) {
      return dictionary_picker::DictionaryPickerDelegate::confirm(s, id);
    });
  }
  // Runs for an out-of-range row too: the dialog closes and no dictionary is added.
  close_picker();
  cx.notify();
}

// Describes the whole content again from the delegate's items, matches and selected row. It runs
// on opening, after a text change and after a selection change, so those must be updated before
// the call.
void LookupPage::refresh_picker_dialog(velm::Context<LookupPage>& cx) {
  auto* dialog = dynamic_cast<PickerDialog*>(dialog_.data());
  if (dialog == nullptr) return;
  velm::App& app = cx.app();
  // The callbacks belong to the dialog's widgets and may outlive the page, so they hold a weak
  // handle and do nothing to the page once it is gone.
  const auto weak = cx.weak_entity();
  const auto confirm = [&app, weak](std::size_t r) {
    if (auto page = weak.upgrade()) {
      app.update(*page,
                 [r](LookupPage& p, velm::Context<LookupPage>& c) { p.confirm_picker_row(r, c); });
    }
  };

  auto content = column("lookup-dictionary-picker", "Add dictionary");
  content->gap(len(12));
  // Tests the items, not the matches: no items means there is nothing to add, while a search
  // without matches keeps its field and is handled below.
  if (picker_.items.empty()) {
    auto all = column("lookup-dictionary-picker-all-selected",
                      "All installed dictionaries are already selected.");
    all->padding(len(16));
    all->add(
        text("All installed dictionaries are already selected.", muted({.line_height = 1.35})));
    content->add(std::move(all));
  } else {
    // Made once: the field keeps its text, cursor and focus while the results below it change.
    // It follows every change of its text (typed or set), and Enter adds the selected match.
    auto search = view::custom("picker-search", [&app, weak]() -> QWidget* {
      auto* edit = new QLineEdit();
      edit->setPlaceholderText(QStringLiteral("Search installed dictionaries..."));
      QObject::connect(edit, &QLineEdit::textChanged, edit, [&app, weak](const QString& t) {
        auto page = weak.upgrade();
        if (!page) return;
        app.update(*page, [&](LookupPage& p, velm::Context<LookupPage>& c) {
          // Searches first, since the refresh on the next line draws the matches this leaves
          // behind.
          p.search_picker(t.toStdString());
          p.refresh_picker_dialog(c);
        });
      });
      QObject::connect(edit, &QLineEdit::returnPressed, edit, [&app, weak] {
        auto page = weak.upgrade();
        if (!page) return;
        app.update(*page, [](LookupPage& p, velm::Context<LookupPage>& c) {
          if (p.picker_.selected_row) {
            p.confirm_picker_row(*p.picker_.selected_row, c);
          } else {
            // With no selected row, Enter closes the dialog without adding anything.
            p.close_picker();
          }
        });
      });
      return edit;
    });
    // open_dictionary_picker looks the field up by this id to give it the focus, so the two
    // strings must stay equal.
    search->set_element("lookup-dictionary-picker-search", "Search installed dictionaries...");
    content->add(std::move(search));

    // The results sit between the search field and the browse row.
    if (picker_.matches.empty()) {
      auto holder = column("lookup-dictionary-picker-results");
      holder->add(picker_empty_state("No matching installed dictionaries"));
      content->add(std::move(holder));
    } else {
      // The list's callbacks share one snapshot, so their indexes keep pointing at the rows that
      // were drawn even after a search replaces picker_.matches.
      auto matches = std::make_shared<const std::vector<dictionary_picker::DictionaryPickerItem>>(
          picker_.matches);
      view::ListModel model;
      model.count = matches->size();
      model.row_height = len(48);
      // Keyed by dictionary id, since a row's index shifts as the search narrows the list.
      model.key = [matches](std::size_t i) { return (*matches)[i].id; };
      model.selected = picker_.selected_row;
      // The selection is captured by value, so a change shows only after another refresh. An empty
      // selection equals no index, and then no row is highlighted.
      model.describe = [matches, selected = picker_.selected_row, confirm](std::size_t i) {
        return picker_row((*matches)[i], selected == i, [confirm, i] { confirm(i); });
      };
      model.on_select = [&app, weak](std::size_t i) {
        auto page = weak.upgrade();
        if (!page) return;
        app.update(*page, [i](LookupPage& p, velm::Context<LookupPage>& c) {
          p.picker_.selected_row = i;
          p.refresh_picker_dialog(c);
        });
      };
      model.on_activate = confirm;
      // Read before the model is moved into the list. If len leaves sizes as they are, 3 rows take
      // 144, while 7 rows would take 336 and are held to 320, with the rest reached by scrolling.
      const int rows_height = static_cast<int>(matches->size()) * model.row_height;
      auto list = view::virtual_list("lookup-dictionary-picker-results", std::move(model));
      list->set_element("lookup-dictionary-picker-results", "Installed dictionaries");
      list->setFixedHeight(std::min(rows_height, len(320)));
      content->add(std::move(list));
    }
  }

  auto browse_row = row("lookup-browse-dictionaries-row");
  browse_row->gap(len(12)).padding(0, len(12), 0, 0);
  browse_row->border(theme_color("border"), kTop);
  browse_row->align(Qt::AlignVCenter);
  auto need = text("Need another dictionary?", muted());
  need->setMinimumWidth(0);
  browse_row->add(std::move(need), 1);
  auto browse = button("lookup-browse-dictionaries", "Browse dictionaries", {}, {}, "outline");
  // The dialog can outlive the page, so the button keeps its own guarded pointer and can still
  // close the window when there is no page to emit the event.
  browse->on_click([&app, weak, self = QPointer<QDialog>(dialog)] {
    if (auto page = weak.upgrade()) {
      app.update(*page, [](LookupPage& p, velm::Context<LookupPage>& c) {
        c.emit(BrowseDictionariesRequested{});
        p.close_picker();
      });
    } else if (self) {
      self->close();
    }
  });
  browse_row->add(std::move(browse));
  content->add(std::move(browse_row));
  dialog->content().render(std::move(content));
}

}  // namespace glimmary::ui::lookup_page
