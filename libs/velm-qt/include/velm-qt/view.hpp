#pragma once

// The view layer: a render describes its element tree and a ViewRoot brings the live widgets to
// that description in place, so focus, the text cursor and selection, scroll positions, open
// popups and hover survive every render with no code in the pages.
//
// How a page describes its tree
//   A Node is a value: a kind (which widget class), an element id (objectName), an accessible
//   name, an optional key, properties, handlers and children. Builders (the app's element kit)
//   make nodes; `add(child, stretch, alignment)` and `add_stretch()` lay out the children of a
//   box, in the order given. A page returns its root node; the view's ViewRoot::render does the
//   rest.
//
//   auto line = row("settings-row", "Launch at login");     // kit builder: a Node
//   line->setMinimumHeight(len(64));                          // a property (Qt setter names)
//   line->add(text("Launch at login"), 1);
//   auto toggle = button("launch-toggle", "On");
//   toggle->on_click([&app, weak] { ... });                   // a handler, swapped per render
//   line->add(std::move(toggle));
//
// Matching: among siblings a child is the same element as before when its key and kind match
//   (keyed children, for list items), else its id and kind, else its kind and its position among
//   the unnamed siblings of that kind. A kept widget gets only the properties whose value changed
//   (a property that is gone goes back to its default) and the new handlers; a new kind or a new
//   identity makes a new widget; what went is removed. Give list items a key (`set_key`).
//
// Widget-owned state: a check, a select's chosen index and an input's text change on the user's
//   input before any store has seen it. They are compared with the widget, not with the last
//   description (`state_property`), so a render always leaves them as described: a click on the
//   selected chip leaves it checked, and a choice that a store refused goes back.
//
//   chip->setCheckable(true);
//   chip->setChecked(period == selected);   // checked again after any click, if still selected
//
// Signals: the widget's signals are blocked while the reconciler sets its properties and runs its
//   custom update, so setting a value never runs a handler (of the last render or this one); only
//   the user's input does.
//
// Custom nodes: `custom(kind, factory, update)` makes the widget with `factory()` once and runs
//   `update(widget)` on every render; the widget keeps any state of its own (the title bar, the
//   hotkey recorder, grips, the spinner). A custom widget whose layout is a QBoxLayout also takes
//   the node's children.
//
// The virtual list: `virtual_list(id, model)` shows `model.count` rows of known heights; only the
//   rows in view plus a small margin exist as widgets, and rows that scroll out are reused for
//   those that scroll in. Each row is described by `model.describe(index)` and reconciled like any
//   node; Up/Down move the keyboard selection (`on_select`), Enter activates (`on_activate`).
//   Keys must be unique: a repeated key still shows its row, and the list warns naming the key.
//   Rows that come or go above the view leave the rows in view where they are; a new `query` (a
//   new search or filter) shows the rows from the top. A focused row that scrolls out gives the
//   focus to the list, and takes it back when it scrolls in again while the list still has it.
//
//   model.key = [rows](std::size_t i) { return std::to_string((*rows)[i].id); };
//   model.query = fmt::format("{}\x1f{}", search, period);   // from the top when it changes
//
// Focus: widgets are kept, so the focus stays where it is. A node marked `restores_focus()`
//   remembers the focused widget when it appears and gives the focus back to it when it goes
//   (the detail sheet: the focus returns to the row that opened it).
//
// Scheduling: a RenderScheduler coalesces render requests into one render per turn of the event
//   loop and skips them while its surface is not on screen; it renders when the surface is shown.
//   Pages and dialogs alike request renders from their stores' notifications; none renders
//   inside the notification.

#include <velm/dispatcher.hpp>

#include <QPointer>
#include <QSizePolicy>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

class QAbstractScrollArea;

namespace velm_qt::view {

// ---- Properties ----

struct Property {
  virtual ~Property() = default;
  virtual std::string_view key() const = 0;
  virtual bool same(const Property& other) const = 0;
  virtual void apply(QWidget& widget) const = 0;
  virtual void reset(QWidget& widget) const = 0;
  // Whether the widget shows the value now. Only state that the widget also changes itself (see
  // Node::state_property) can differ from the last render's value; every other property is
  // taken to show it.
  virtual bool shown_by(const QWidget& widget) const {
    (void)widget;
    return true;
  }
};

template <class W, class V>
class PropertyOf final : public Property {
 public:
  using Setter = void (*)(W&, const V&);
  using Shows = bool (*)(const W&, const V&);
  PropertyOf(std::string_view key, V value, V fallback, Setter set, Shows shows = nullptr)
      : key_(key),
        value_(std::move(value)),
        fallback_(std::move(fallback)),
        set_(set),
        shows_(shows) {}
  std::string_view key() const override { return key_; }
  bool same(const Property& other) const override {
    const auto* o = dynamic_cast<const PropertyOf*>(&other);
    return o != nullptr && o->set_ == set_ && o->value_ == value_;
  }
  void apply(QWidget& widget) const override { call(widget, value_); }
  void reset(QWidget& widget) const override { call(widget, fallback_); }
  bool shown_by(const QWidget& widget) const override {
    if (shows_ == nullptr) return true;
    const auto* w = dynamic_cast<const W*>(&widget);
    return w == nullptr || shows_(*w, value_);
  }

 private:
  void call(QWidget& widget, const V& v) const {
    if (auto* w = dynamic_cast<W*>(&widget)) set_(*w, v);
  }
  std::string_view key_;
  V value_;
  V fallback_;
  Setter set_;
  Shows shows_;
};

// ---- Handlers ----

// The handler table of a live widget. Widgets connect their signals once, at creation, to
// `fire`; each render replaces the table's functions.
struct Handlers {
  std::function<void()> click;
  std::function<void(const QString&)> text_edited;
  std::function<void(int)> activated;
  std::function<void(bool)> toggled;
  std::vector<std::function<void()>> menu;  // one per menu item
};
// The table of `widget` (empty when it has none).
const Handlers& handlers_of(const QWidget& widget);

// ---- Nodes ----

struct Node;
using Desc = std::unique_ptr<Node>;

struct Child {
  Desc node;  // null: a stretch item of the layout
  int stretch = 0;
  Qt::Alignment alignment = {};
  bool overlay = false;  // placed on the parent at (0, 0), outside its layout
};

struct Node {
  using Factory = std::function<QWidget*()>;
  using Update = std::function<void(QWidget&)>;

  Node(std::string_view kind, Factory factory) : kind(kind), factory(std::move(factory)) {}
  virtual ~Node() = default;

  std::string kind;
  std::string id;
  std::string name;
  std::string key;
  Factory factory;
  Update update;  // custom nodes: run on every render
  std::vector<std::unique_ptr<Property>> properties;
  Handlers on;
  std::vector<Child> children;
  bool focus_return = false;

  Node& set_element(std::string_view element_id, std::string_view label = {});
  Node& set_key(std::string key_value) {
    key = std::move(key_value);
    return *this;
  }
  Node& restores_focus() {
    focus_return = true;
    return *this;
  }

  Node& add(Desc child, int stretch = 0, Qt::Alignment alignment = {});
  void add_stretch(int stretch = 1);
  // A child drawn over the node's top-left corner, outside its layout (the tab marker).
  Node& add_overlay(Desc child);

  // A property: `set(widget, value)` runs when the value differs from the last render's, and
  // `set(widget, fallback)` when a later render leaves the property out.
  template <class W, class V>
  Node& property(std::string_view property_key, V value, void (*set)(W&, const V&),
                 V fallback = V{}) {
    for (auto& p : properties) {
      if (p->key() == property_key) {
        p = std::make_unique<PropertyOf<W, V>>(property_key, std::move(value), std::move(fallback),
                                               set);
        return *this;
      }
    }
    properties.push_back(std::make_unique<PropertyOf<W, V>>(property_key, std::move(value),
                                                            std::move(fallback), set));
    return *this;
  }

  // A property of state that the widget also changes itself, on the user's input (a button's
  // check, a select's chosen index, an input's text): `shows(widget, value)` tells whether the
  // widget shows the value, and every render sets it when it does not, whatever the last render
  // said. So a click or a choice that the store did not take is put back at the next render.
  template <class W, class V>
  Node& state_property(std::string_view property_key, V value, void (*set)(W&, const V&),
                       bool (*shows)(const W&, const V&), V fallback = V{}) {
    auto made = std::make_unique<PropertyOf<W, V>>(property_key, std::move(value),
                                                   std::move(fallback), set, shows);
    for (auto& p : properties) {
      if (p->key() == property_key) {
        p = std::move(made);
        return *this;
      }
    }
    properties.push_back(std::move(made));
    return *this;
  }

  // Handlers.
  Node& on_click(std::function<void()> f) {
    on.click = std::move(f);
    return *this;
  }
  Node& on_text_edited(std::function<void(const QString&)> f) {
    on.text_edited = std::move(f);
    return *this;
  }
  Node& on_activated(std::function<void(int)> f) {
    on.activated = std::move(f);
    return *this;
  }
  Node& on_toggled(std::function<void(bool)> f) {
    on.toggled = std::move(f);
    return *this;
  }

  // The widget setters the pages use, under Qt's own names, as properties.
  Node& setEnabled(bool enabled);
  Node& setVisible(bool visible);
  Node& setToolTip(const QString& tip);
  Node& setFixedWidth(int w);
  Node& setFixedHeight(int h);
  Node& setFixedSize(int w, int h);
  Node& setMinimumWidth(int w);
  Node& setMinimumHeight(int h);
  Node& setMaximumWidth(int w);
  Node& setMaximumHeight(int h);
  Node& setSizePolicy(QSizePolicy::Policy horizontal, QSizePolicy::Policy vertical);
  Node& setFocusPolicy(Qt::FocusPolicy policy);
  Node& setCursor(Qt::CursorShape shape);
  Node& setProperty(const char* name, const QVariant& value);
  Node& setStyleSheet(const QString& sheet);
  // Buttons, labels and line edits.
  Node& setText(const QString& text);
  Node& setCheckable(bool checkable);
  Node& setChecked(bool checked);
  Node& setPlaceholderText(const QString& text);
  Node& setReadOnly(bool read_only);
  Node& setMaxLength(int length);
};

// A node of a plain widget class W (default-constructed).
template <class W>
Desc widget(std::string_view kind) {
  return std::make_unique<Node>(kind, [] { return new W(); });
}
// A custom node: `factory()` once, `update(widget)` on every render.
Desc custom(std::string_view kind, Node::Factory factory, Node::Update update = {});
// A scroll area whose one child is its content; its scroll position survives renders.
Desc scroll_area(std::string_view id = {});

// ---- Reconciling ----

// A node as mounted: its last description (without children) and its live widget.
struct Mounted {
  Desc desc;
  QPointer<QWidget> widget;
  std::vector<std::unique_ptr<Mounted>> children;  // null entries: stretch items
  std::vector<int> stretches;
  std::vector<Qt::Alignment> alignments;
  std::vector<bool> overlays;
  QPointer<QWidget> focus_before;  // restores_focus: the focused widget when it appeared
};

// What a render did, for tests and benchmarks.
struct RenderCounts {
  std::size_t created = 0;
  std::size_t removed = 0;
  std::size_t properties_set = 0;
};

class ViewRoot {
 public:
  // The root widget is placed in `host`'s layout (a QVBoxLayout is made when it has none).
  explicit ViewRoot(QWidget& host);
  ~ViewRoot();
  ViewRoot(const ViewRoot&) = delete;
  ViewRoot& operator=(const ViewRoot&) = delete;

  void render(Desc root);
  QWidget* root_widget() const { return mounted_ ? mounted_->widget.data() : nullptr; }
  const RenderCounts& last_counts() const { return counts_; }

 private:
  QWidget& host_;
  std::unique_ptr<Mounted> mounted_;
  RenderCounts counts_;
};

// Brings `mounted` (null: nothing yet) to `next` under `parent`; answers the mounted node, whose
// widget may be new (the caller places it). With `recycle`, the root matches whatever its id.
std::unique_ptr<Mounted> reconcile(std::unique_ptr<Mounted> mounted, Desc next, QWidget* parent,
                                   RenderCounts& counts, bool recycle = false);
// The widgets of a description, made once and kept by nobody but the caller (tests, drag
// previews, and widgets placed in trees built at once); handlers work as in a mounted tree.
std::unique_ptr<QWidget> build(Desc desc);
// Removes a mounted tree's widgets (later, so that a handler's sender may finish).
void unmount(std::unique_ptr<Mounted> mounted, RenderCounts& counts);

// ---- The virtual list ----

struct ListModel {
  std::size_t count = 0;
  std::function<int(std::size_t)> height;  // px; null: every row is `row_height`
  int row_height = 40;
  std::function<std::string(std::size_t)> key;
  std::function<Desc(std::size_t)> describe;
  std::optional<std::size_t> selected;
  std::function<void(std::size_t)> on_select;    // Up/Down
  std::function<void(std::size_t)> on_activate;  // Enter
  // Rows that take part in the keyboard selection (null: all).
  std::function<bool(std::size_t)> selectable;
  // What the rows answer (a search with its filters): a new one scrolls the list to the top.
  std::string query;
};

// The rows kept beyond the view, above and below.
inline constexpr int kListMargin = 4;

// Description of a virtual list: kind "virtual-list", a VirtualList widget.
Desc virtual_list(std::string_view id, ListModel model);

// The live list (also usable directly).
class VirtualList;
VirtualList* as_virtual_list(QWidget* widget);
std::size_t list_rows_alive(const QWidget& list);
void list_scroll_to(QWidget& list, std::size_t index);

// ---- Render scheduling ----

class RenderScheduler {
 public:
  // `render()` draws the view on `surface`; requests run on `dispatcher`'s main queue.
  RenderScheduler(velm::Dispatcher& dispatcher, QWidget& surface, std::function<void()> render);
  ~RenderScheduler();
  RenderScheduler(const RenderScheduler&) = delete;
  RenderScheduler& operator=(const RenderScheduler&) = delete;

  // Asks for a render at the next turn of the loop; many requests in one turn make one render.
  void request();
  // Renders now when on screen (else marks the view stale).
  void render_now();
  bool stale() const;
  std::size_t renders() const;
  std::size_t skipped() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velm_qt::view
