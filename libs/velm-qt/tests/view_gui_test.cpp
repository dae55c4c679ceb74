// The view layer's reconciler, virtual list and render scheduler on real widgets (offscreen).

#include "velm-qt/velm_qt.hpp"
#include "velm-qt/view.hpp"
#include "velm/testing.hpp"

#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace velm_qt::view {
namespace {

// Gives each test a shown window and a view root that renders into it. The root is declared after
// the window and so is destroyed before it, while the window it refers to still exists.
class View : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "view_gui_test";
    static char* argv[] = {name, nullptr};
    // An application that already exists is reused, since Qt allows only one per process. The new
    // one is never deleted, so it outlives the windows of all tests.
    if (QApplication::instance() == nullptr) new QApplication(argc, argv);
  }
  void SetUp() override {
    // The size matters to the virtual list tests: 300 px of height have room for ten rows of 30
    // px.
    window.resize(400, 300);
    window.show();
  }
  QWidget* find(std::string_view id) { return velm_qt::find_element(window, id); }
  QWidget window;
  ViewRoot root{window};
};

// Describes a plain widget with a vertical layout. The lambda is what makes the real widget, so
// calling column() alone creates nothing on screen.
Desc column(std::string_view id = {}) {
  auto node = std::make_unique<Node>("column", [] {
    auto* w = new QWidget();
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    return w;
  });
  node->id = id;
  return node;
}
Desc label(std::string_view id, const QString& shown) {
  auto node = widget<QLabel>("label");
  node->set_element(id).setText(shown);
  return node;
}
// Uses the key three times: "x" gives the key "x", the text "x" and the id "item-x". The
// reconciler can match by key while the tests look the widget up by id.
Desc keyed(std::string key) {
  auto node = label("item-" + key, QString::fromStdString(key));
  node->set_key(key);
  return node;
}
// Reads the order from the layout, because the order of a widget's child objects need not follow
// what is shown. Items without a widget, such as spacers, are skipped. The widget must have a
// layout.
std::vector<std::string> layout_ids(QWidget& w) {
  std::vector<std::string> ids;
  for (int i = 0; i < w.layout()->count(); ++i) {
    if (QWidget* c = w.layout()->itemAt(i)->widget()) ids.push_back(c->objectName().toStdString());
  }
  return ids;
}

// One table: each case renders `first`, notes the widgets, renders `second` and checks what
// stayed, changed, moved, went or was made anew.
TEST_F(View, TheReconcilerKeepsChangesMovesRemovesAndReplacesOnlyWhatItMust) {
  struct Case {
    const char* name;
    std::function<Desc()> first;
    std::function<Desc()> second;
    std::function<void(View&, const std::vector<QWidget*>&, const RenderCounts&)> check;
  };
  // Returns a function that holds its own copy of the keys and builds a new list at each call,
  // since a description is handed over to the render that uses it.
  const auto three = [](std::vector<std::string> keys) {
    return [keys] {
      auto list = column("list");
      for (const auto& k : keys) list->add(keyed(k));
      return list;
    };
  };
  const Case cases[] = {
      {"kept",
       [] {
         auto c = column("root");
         c->add(label("a", "A"));
         return c;
       },
       [] {
         auto c = column("root");
         c->add(label("a", "A"));
         return c;
       },
       [](View& v, const std::vector<QWidget*>& before, const RenderCounts& counts) {
         EXPECT_EQ(v.find("a"), before.at(0));
         EXPECT_EQ(counts.created, 0u);
         // An equal description must not touch the widget at all, not even to set the same text
         // again.
         EXPECT_EQ(counts.properties_set, 0u);
       }},
      {"changed property",
       [] {
         auto c = column("root");
         c->add(label("a", "A"));
         return c;
       },
       [] {
         auto c = column("root");
         c->add(label("a", "B"));
         return c;
       },
       [](View& v, const std::vector<QWidget*>& before, const RenderCounts& counts) {
         ASSERT_EQ(v.find("a"), before.at(0));
         EXPECT_EQ(static_cast<QLabel*>(v.find("a"))->text(), "B");
         EXPECT_EQ(counts.created, 0u);
         // The id is the same in both descriptions, so the text is the single property that is
         // set.
         EXPECT_EQ(counts.properties_set, 1u);
       }},
      {"reordered keyed children", three({"x", "y", "z"}), three({"z", "x", "y"}),
       [](View& v, const std::vector<QWidget*>& before, const RenderCounts& counts) {
         EXPECT_EQ(v.find("item-x"), before.at(0));
         EXPECT_EQ(v.find("item-y"), before.at(1));
         EXPECT_EQ(v.find("item-z"), before.at(2));
         EXPECT_EQ(counts.created, 0u);
         // The widgets are the same three as before, so the move shows only in the order of the
         // layout.
         EXPECT_EQ(layout_ids(*v.find("list")),
                   (std::vector<std::string>{"item-z", "item-x", "item-y"}));
       }},
      {"removed", three({"x", "y", "z"}), three({"x", "z"}),
       [](View& v, const std::vector<QWidget*>& before, const RenderCounts& counts) {
         EXPECT_EQ(v.find("item-y"), nullptr);
         EXPECT_EQ(v.find("item-x"), before.at(0));
         // This tells matching by key from matching by place: by place, the second widget, which
         // was y, would have been turned into z and the third one removed.
         EXPECT_EQ(v.find("item-z"), before.at(2));
         EXPECT_EQ(counts.removed, 1u);
         EXPECT_EQ(counts.created, 0u);
       }},
      {"replaced kind",
       [] {
         auto c = column("root");
         c->add(label("a", "A"));
         return c;
       },
       [] {
         auto c = column("root");
         // Id and text are those of the label before it, and only the kind differs. A QLabel
         // cannot become a QPushButton, so one widget is removed and another made.
         auto b = widget<QPushButton>("button");
         b->set_element("a").setText("A");
         c->add(std::move(b));
         return c;
       },
       [](View& v, const std::vector<QWidget*>&, const RenderCounts& counts) {
         EXPECT_NE(qobject_cast<QPushButton*>(v.find("a")), nullptr);
         EXPECT_EQ(counts.created, 1u);
         EXPECT_EQ(counts.removed, 1u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewRoot fresh(window);
    fresh.render(c.first());
    std::vector<QWidget*> before;
    // The checks index this list, so the order of the ids is fixed: a case with "a" finds it at 0,
    // and the keyed cases find x, y and z at 0, 1 and 2. Ids that a case does not use are skipped.
    for (const char* id : {"a", "item-x", "item-y", "item-z"}) {
      if (QWidget* w = find(id)) before.push_back(w);
    }
    fresh.render(c.second());
    // The counts are those of the second render alone; otherwise the widgets made by the first
    // would show up in created.
    c.check(*this, before, fresh.last_counts());
    // All cases share the window of the fixture. Rendering an empty column removes this case's
    // widgets, so the next case cannot find them by the same ids.
    fresh.render(column("gone"));
  }
}

TEST_F(View, FocusTextCursorSelectionAndScrollSurviveARenderThatChangesTheirSiblings) {
  // The input is described the same way each time, while the note next to it and the number of
  // rows in the scroll area vary.
  const auto describe = [](int rows, const QString& note) {
    auto c = column("root");
    auto edit = widget<QLineEdit>("line-edit");
    edit->set_element("search").setText("hello world");
    c->add(std::move(edit));
    c->add(label("note", note));
    auto scroll = scroll_area("scroll");
    auto content = column("content");
    for (int i = 0; i < rows; ++i) content->add(keyed(std::to_string(i)));
    scroll->add(std::move(content));
    c->add(std::move(scroll), 1);
    return c;
  };
  root.render(describe(60, "one"));
  // Lets the layout run, so that the scroll area knows the height of its content before it is
  // scrolled.
  QApplication::processEvents();
  auto* edit = static_cast<QLineEdit*>(find("search"));
  edit->setFocus();
  edit->setSelection(2, 3);
  auto* scroll = static_cast<QScrollArea*>(find("scroll"));
  QApplication::processEvents();
  scroll->verticalScrollBar()->setValue(120);
  // A scroll bar clamps its value to its range. This makes sure that the content is tall enough
  // for 120, without which the comparison after the second render would mean nothing.
  ASSERT_EQ(scroll->verticalScrollBar()->value(), 120);

  root.render(describe(61, "two"));
  QApplication::processEvents();
  EXPECT_EQ(find("search"), edit);
  EXPECT_EQ(window.focusWidget(), edit);
  // setSelection(2, 3) starts at 2 and takes three characters, "llo" in "hello world".
  // QLineEdit::setText drops the selection, so its survival shows that the equal text was not set
  // again.
  EXPECT_EQ(edit->selectionStart(), 2);
  EXPECT_EQ(edit->selectedText(), "llo");
  EXPECT_EQ(find("scroll"), scroll);
  EXPECT_EQ(scroll->verticalScrollBar()->value(), 120);
  EXPECT_EQ(static_cast<QLabel*>(find("note"))->text(), "two");
}

TEST_F(View, HandlersAreSwappedOnTheKeptWidget) {
  int clicked = 0;
  const auto describe = [&](int add) {
    auto c = column("root");
    auto b = widget<QPushButton>("button");
    b->set_element("go").setText("Go");
    // Each description has its own copy of add, so the sum tells which handlers ran.
    b->on_click([&clicked, add] { clicked += add; });
    c->add(std::move(b));
    return c;
  };
  root.render(describe(1));
  auto* b = static_cast<QPushButton*>(find("go"));
  b->click();
  root.render(describe(10));
  EXPECT_EQ(find("go"), b);
  b->click();
  // One click under each handler gives 1 + 10 = 11. With the old handler still connected it would
  // be 12, and with the new one never connected 2.
  EXPECT_EQ(clicked, 11);
}

TEST_F(View, AnElementThatRestoresFocusGivesItBackWhenItGoes) {
  const auto describe = [](bool sheet) {
    auto c = column("root");
    auto b = widget<QPushButton>("button");
    b->set_element("opener").setText("Open");
    c->add(std::move(b));
    if (sheet) {
      auto s = column("sheet");
      // Marks the sheet, so that the focus goes back to its earlier holder when the sheet is
      // removed.
      s->restores_focus();
      auto close = widget<QPushButton>("button");
      close->set_element("close").setText("Close");
      s->add(std::move(close));
      c->add(std::move(s));
    }
    return c;
  };
  root.render(describe(false));
  find("opener")->setFocus();
  // The opener has the focus at the moment the sheet appears, and that is the widget to return to.
  // The focus only moves into the sheet on the next line.
  root.render(describe(true));
  find("close")->setFocus();
  ASSERT_EQ(window.focusWidget(), find("close"));
  // The button with the focus goes away together with the sheet, while the opener is kept by the
  // render and can take the focus again.
  root.render(describe(false));
  EXPECT_EQ(window.focusWidget(), find("opener"));
}

TEST_F(View, TheVirtualListMakesOnlyTheRowsInViewAndReusesThemWhileScrolling) {
  std::vector<std::size_t> selected;
  const auto describe = [&](std::size_t count, std::optional<std::size_t> chosen) {
    auto c = column("root");
    ListModel model;
    model.count = count;
    model.row_height = 30;
    // The key belongs to the entry and not to the widget, which is free to show another entry
    // later.
    model.key = [](std::size_t i) { return std::to_string(i); };
    model.describe = [](std::size_t i) {
      auto row = widget<QLabel>("label");
      row->set_element("row-" + std::to_string(i)).setText(QString::number(i));
      return row;
    };
    model.selected = chosen;
    model.on_select = [&selected](std::size_t i) { selected.push_back(i); };
    c->add(virtual_list("list", std::move(model)), 1);
    return c;
  };
  root.render(describe(5000, std::nullopt));
  QApplication::processEvents();
  QWidget* list = find("list");
  ASSERT_NE(list, nullptr);
  const std::size_t alive = list_rows_alive(*list);
  EXPECT_GT(alive, 0u);
  EXPECT_LT(alive, 30u);  // a 300 px window shows about ten 30 px rows
  EXPECT_NE(find("row-0"), nullptr);
  EXPECT_EQ(find("row-100"), nullptr);

  QWidget* some_row = find("row-1");
  list_scroll_to(*list, 2500);
  const std::size_t middle = list_rows_alive(*list);
  // At the top, spare rows can lie only below the view, but in the middle they lie on both sides.
  // The limit therefore allows one more margin, and one row that is cut by the edge.
  EXPECT_LE(middle, alive + kListMargin + 1);
  list_scroll_to(*list, 4000);
  EXPECT_EQ(list_rows_alive(*list), middle);  // flat however far down
  // Back to the middle, so that row 2500 is in view for the key press further down.
  list_scroll_to(*list, 2500);
  EXPECT_NE(find("row-2500"), nullptr);
  EXPECT_EQ(find("row-1"), nullptr);
  // The widget that showed row 1 now shows another row.
  bool reused = false;
  // Only the pointers are compared. The reused widget has taken the id of its new row, so a search
  // for "row-1" cannot find it.
  for (auto* w : list->findChildren<QLabel*>()) reused = reused || w == some_row;
  EXPECT_TRUE(reused);

  // Down from the selected row asks for the next one.
  root.render(describe(5000, 2500));
  QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
  // The key goes to the list itself. The list does not move the selection on its own: it reports
  // 2501 through on_select, and the owner would have to describe that as selected.
  QApplication::sendEvent(list, &down);
  EXPECT_EQ(selected, std::vector<std::size_t>{2501});
}

// What the user changed on a widget and no store took goes back at the next render, whatever
// the last description said: the check of a button or a check box, a select's index, an input's
// text. Without the comparison with the widget, each of these keeps the user's value.
TEST_F(View, StateTheWidgetChangesItselfIsPutBackByTheNextRender) {
  // Each case gives a description, a change as the user would make it, and a test of whether the
  // widget still shows what was described.
  struct Case {
    const char* name;
    std::function<Desc()> describe;
    std::function<void(QWidget&)> user;
    std::function<bool(QWidget&)> as_described;
  };
  const Case cases[] = {
      {"chip clicked while selected",
       [] {
         auto b = widget<QPushButton>("button");
         b->set_element("w").setText("All");
         b->setCheckable(true);
         b->setChecked(true);
         return b;
       },
       [](QWidget& w) { static_cast<QPushButton&>(w).click(); },
       [](QWidget& w) { return static_cast<QPushButton&>(w).isChecked(); }},
      {"check box",
       [] {
         auto b = widget<QCheckBox>("check-box");
         b->set_element("w").setText("Attach");
         b->setChecked(false);
         return b;
       },
       [](QWidget& w) { static_cast<QCheckBox&>(w).click(); },
       [](QWidget& w) { return !static_cast<QCheckBox&>(w).isChecked(); }},
      {"select",
       [] {
         auto c = widget<QComboBox>("combo-box");
         c->set_element("w");
         // The entries have to be there before the index is set, as a combo box without entries
         // cannot take index 1. For this reason "items" comes before "chosen".
         c->property<QComboBox, int>("items", 3, [](QComboBox& box, const int& n) {
           for (int i = 0; i < n; ++i) box.addItem(QString::number(i));
         });
         // Besides the setter, a state property has a comparison with the widget's present value.
         // It notices the user's change even though the described value is 1 in both renders.
         c->state_property<QComboBox, int>(
             "chosen", 1, [](QComboBox& box, const int& v) { box.setCurrentIndex(v); },
             [](const QComboBox& box, const int& v) { return box.currentIndex() == v; }, -1);
         return c;
       },
       [](QWidget& w) { static_cast<QComboBox&>(w).setCurrentIndex(2); },
       [](QWidget& w) { return static_cast<QComboBox&>(w).currentIndex() == 1; }},
      {"input",
       [] {
         auto e = widget<QLineEdit>("line-edit");
         e->set_element("w").setText("stored");
         return e;
       },
       [](QWidget& w) { static_cast<QLineEdit&>(w).setText("typed"); },
       [](QWidget& w) { return static_cast<QLineEdit&>(w).text() == "stored"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewRoot fresh(window);
    const auto describe = [&] {
      auto col = column("root");
      col->add(c.describe());
      return col;
    };
    fresh.render(describe());
    QWidget* w = find("w");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(c.as_described(*w));
    c.user(*w);
    // Proves that the user's step did change the widget; otherwise the check after the next render
    // would pass without anything having been put back.
    ASSERT_FALSE(c.as_described(*w));
    fresh.render(describe());
    // The state has to be restored on the same widget, not by making a new one.
    EXPECT_EQ(find("w"), w);
    EXPECT_TRUE(c.as_described(*w));
    fresh.render(column("gone"));
  }
}

// Setting a property is not the user's input: a check set by a render runs no handler, neither
// the last render's (inside the store's own update) nor this one's; a click still runs this one's.
TEST_F(View, SettingAPropertyRunsNoHandler) {
  std::vector<std::string> ran;
  const auto describe = [&](bool checked, std::string render) {
    auto c = column("root");
    auto b = widget<QPushButton>("button");
    b->set_element("switch").setText("AI Context");
    b->setCheckable(true);
    b->setChecked(checked);
    // Each handler carries the name of its render, so an entry in ran tells both that a handler
    // ran and which one.
    b->on_toggled([&ran, render](bool on) { ran.push_back(render + (on ? " on" : " off")); });
    c->add(std::move(b));
    return c;
  };
  root.render(describe(false, "first"));
  // QAbstractButton emits toggled for setChecked from code as well. If the signal got through
  // here, "first on" or "second on" would be recorded.
  root.render(describe(true, "second"));
  root.render(describe(false, "third"));
  EXPECT_TRUE(ran.empty()) << ran.front();
  static_cast<QPushButton*>(find("switch"))->click();
  // The third render left the switch off, so the click turns it on. Exactly one entry means that
  // the handlers of the earlier renders are gone.
  EXPECT_EQ(ran, std::vector<std::string>{"third on"});
}

// Collects Qt's messages for as long as it lives and then puts the previous handler back. Two of
// these must not overlap, because they share one list, which the constructor empties.
class Warnings {
 public:
  Warnings() {
    seen().clear();
    previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
      seen().push_back(m.toStdString());
    });
  }
  ~Warnings() { qInstallMessageHandler(previous_); }
  static std::vector<std::string>& seen() {
    // Qt takes a plain function as message handler, so the lambda can capture nothing; the
    // messages go to this static list instead.
    static std::vector<std::string> messages;
    return messages;
  }

 private:
  QtMessageHandler previous_;
};

Desc keyed_list(std::vector<std::string> keys, std::string query = {}, int row_height = 30) {
  auto c = column("root");
  // The two functions of the model are called after this one has returned, so they share ownership
  // of the keys. From here on keys is moved from, and the count is read from the shared list.
  auto shared = std::make_shared<std::vector<std::string>>(std::move(keys));
  ListModel model;
  model.count = shared->size();
  model.row_height = row_height;
  model.key = [shared](std::size_t i) { return (*shared)[i]; };
  model.describe = [shared](std::size_t i) {
    auto row = widget<QPushButton>("button");
    row->set_element("row-" + (*shared)[i]).setText(QString::fromStdString((*shared)[i]));
    // Lets a row hold the keyboard focus, which the test of a focused row that scrolls out depends
    // on.
    row->setFocusPolicy(Qt::StrongFocus);
    return row;
  };
  model.query = std::move(query);
  c->add(virtual_list("list", std::move(model)), 1);
  return c;
}

// A heading label that heads two buckets gives two rows with one key: both rows are shown, and
// the list says which key repeats.
TEST_F(View, TheVirtualListShowsRowsWhoseKeysRepeatAndNamesTheKey) {
  // Has to be in place before the render, as the warning may come during it.
  Warnings warnings;
  root.render(keyed_list({"This week", "Today", "Yesterday", "This week", "Mar 5"}));
  QApplication::processEvents();
  std::vector<std::string> shown;
  for (auto* b : find("list")->findChildren<QPushButton*>()) {
    // Widgets that the list keeps without showing them do not count as rows.
    if (b->isVisible()) shown.push_back(b->text().toStdString());
  }
  // The order of the child widgets says nothing about the order of the rows, so both sides are
  // compared sorted.
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown,
            (std::vector<std::string>{"Mar 5", "This week", "This week", "Today", "Yesterday"}));
  std::vector<std::string> repeats;
  for (const auto& m : Warnings::seen()) {
    if (m.find("repeats") != std::string::npos) repeats.push_back(m);
  }
  // One warning for the repeated key, not one per row that has it.
  ASSERT_EQ(repeats.size(), 1u);
  EXPECT_NE(repeats.front().find("\"This week\""), std::string::npos) << repeats.front();
}

// The end is not included: numbered(200, 203) gives "200", "201" and "202".
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> keys;
  for (int i = from; i < to; ++i) keys.push_back(std::to_string(i));
  return keys;
}

// Rows that come in above the view leave the rows in view where they are; at the top, the new
// row shows; a new query shows the rows from the top.
TEST_F(View, TheVirtualListKeepsTheRowsInViewAndStartsANewQueryAtTheTop) {
  root.render(keyed_list(numbered(0, 200), "q"));
  QApplication::processEvents();
  QWidget* list = find("list");
  ASSERT_NE(as_virtual_list(list), nullptr);
  QScrollBar* bar = dynamic_cast<QAbstractScrollArea*>(list)->verticalScrollBar();
  list_scroll_to(*list, 120);
  QWidget* reading = find("row-110");
  ASSERT_NE(reading, nullptr);
  // The position is taken relative to the list, so it is where the reader sees the row, whatever
  // the scroll value is.
  const QPoint at = reading->mapTo(list, QPoint(0, 0));

  auto more = numbered(200, 203);
  // Puts the newest first, so the list then reads 202, 201, 200, 0, 1 and so on.
  std::reverse(more.begin(), more.end());
  auto with_new = more;
  for (auto& k : numbered(0, 200)) with_new.push_back(k);
  root.render(keyed_list(with_new, "q"));
  QApplication::processEvents();
  ASSERT_NE(find("row-110"), nullptr);
  // Row "110" has moved from index 110 to 113. To keep it in place, the list has to scroll on by 3
  // * 30 = 90 px.
  EXPECT_EQ(find("row-110")->mapTo(list, QPoint(0, 0)), at);

  // The keys are the same as before and only the query differs, so the jump to the top comes from
  // the query alone.
  root.render(keyed_list(with_new, "q2"));
  QApplication::processEvents();
  EXPECT_EQ(bar->value(), 0);
  EXPECT_NE(find("row-202"), nullptr);

  // At the top, a new row takes the first place.
  with_new.insert(with_new.begin(), "203");
  root.render(keyed_list(with_new, "q2"));
  QApplication::processEvents();
  // At the top the rows in view are not held in place: otherwise the value would go to 30 and the
  // new row would lie just above the view.
  EXPECT_EQ(bar->value(), 0);
  ASSERT_NE(find("row-203"), nullptr);
  EXPECT_EQ(find("row-203")->mapTo(list, QPoint(0, 0)).y(), 0);
}

// A focused row that scrolls out does not carry the focus to the entry its widget shows next: the
// list holds the focus, and the row takes it back when it is in view again.
TEST_F(View, AFocusedRowThatScrollsOutLeavesTheFocusWithTheList) {
  // Qt gives the keyboard focus only to widgets of the active window.
  QApplication::setActiveWindow(&window);
  root.render(keyed_list(numbered(0, 1000)));
  QApplication::processEvents();
  QWidget* list = find("list");
  ASSERT_NE(as_virtual_list(list), nullptr);
  QWidget* row = find("row-1");
  ASSERT_NE(row, nullptr);
  row->setFocus();
  ASSERT_EQ(window.focusWidget(), row);
  list_scroll_to(*list, 500);
  QApplication::processEvents();
  EXPECT_EQ(find("row-1"), nullptr);
  // The widget of row 1 may now show another entry. If it had kept the focus, a key press would
  // act on a row the user never chose.
  EXPECT_EQ(window.focusWidget(), list);
  list_scroll_to(*list, 0);
  QApplication::processEvents();
  ASSERT_NE(find("row-1"), nullptr);
  // The row is looked up again by its id, because another widget may show it this time.
  EXPECT_EQ(window.focusWidget(), find("row-1"));
}

TEST_F(View, RendersAreCoalescedPerTurnAndSkippedWhileTheSurfaceIsHidden) {
  // This dispatcher runs posted work only when the test says so, which makes the turns of the loop
  // explicit.
  auto dispatcher = std::make_shared<velm::TestDispatcher>();
  int renders = 0;
  RenderScheduler scheduler(*dispatcher, window, [&] { ++renders; });
  scheduler.request();
  scheduler.request();
  scheduler.request();
  dispatcher->run_until_parked();
  // Three requests before the work is run give a single render.
  EXPECT_EQ(renders, 1);

  window.hide();
  scheduler.request();
  dispatcher->run_until_parked();
  EXPECT_EQ(renders, 1);
  // A request while the window is hidden is not lost: it renders nothing, but is remembered as
  // stale.
  EXPECT_TRUE(scheduler.stale());
  // No new request follows; showing the window is enough to make up for the render that was put
  // off, and it happens once.
  window.show();
  dispatcher->run_until_parked();
  EXPECT_EQ(renders, 2);
  EXPECT_FALSE(scheduler.stale());
}

}  // namespace
}  // namespace velm_qt::view
