/*
 * Keeps a tree of Qt widgets in step with a tree of Node descriptions. Each render hands over a
 * new description; reconcile compares it with the Mounted tree of the last render, reuses the
 * widgets that match and applies the properties that differ. Handlers sit in a table attached to
 * each widget, so signals are connected once and a render swaps only the table. The virtual list
 * reconciles its rows the same way but recycles widgets between them, and the scheduler merges
 * render requests and puts them off while the surface is hidden.
 */
#include "velm-qt/view.hpp"

#include "velm-qt/velm_qt.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace velm_qt::view {

namespace {

// The property holds a plain pointer to the HandlerHolder. The holder is a child of the same
// widget, so the two go together.
constexpr const char* kHandlersProperty = "_velm_view_handlers";

class HandlerHolder final : public QObject {
 public:
  explicit HandlerHolder(QWidget& owner) : QObject(&owner) {}
  Handlers handlers;
};

HandlerHolder* holder_of(const QWidget& widget) {
  const QVariant v = widget.property(kHandlersProperty);
  return v.isValid() ? static_cast<HandlerHolder*>(v.value<void*>()) : nullptr;
}

// Safe to repeat: a second call returns the holder made by the first, so the connected signals
// keep finding the same table.
HandlerHolder& ensure_holder(QWidget& widget) {
  if (auto* h = holder_of(widget)) return *h;
  auto* made = new HandlerHolder(widget);
  widget.setProperty(kHandlersProperty, QVariant::fromValue<void*>(made));
  return *made;
}

// A handler runs from a copy: the render it causes may replace the table.
template <class F, class... A>
void fire(F Handlers::*slot, const QWidget* widget, A&&... args) {
  if (widget == nullptr) return;
  const auto* h = holder_of(*widget);
  // A missing handler is normal, since the signals are connected whether or not the description
  // sets one.
  if (h == nullptr || !(h->handlers.*slot)) return;
  auto copy = h->handlers.*slot;
  copy(std::forward<A>(args)...);
}

// Connects the signals of the Qt classes the layer knows once, at creation, to the table.
void connect_signals(QWidget& widget) {
  ensure_holder(widget);
  if (auto* b = qobject_cast<QAbstractButton*>(&widget)) {
    // The lambdas capture the widget, not the handler, and look the handler up when the signal
    // comes. That is why a new table takes effect without reconnecting.
    QObject::connect(b, &QAbstractButton::clicked, b, [b] { fire(&Handlers::click, b); });
    QObject::connect(b, &QAbstractButton::toggled, b,
                     [b](bool on) { fire(&Handlers::toggled, b, on); });
  } else if (auto* e = qobject_cast<QLineEdit*>(&widget)) {
    QObject::connect(e, &QLineEdit::textEdited, e,
                     [e](const QString& t) { fire(&Handlers::text_edited, e, t); });
  } else if (auto* c = qobject_cast<QComboBox*>(&widget)) {
    QObject::connect(c, &QComboBox::activated, c, [c](int i) { fire(&Handlers::activated, c, i); });
  }
}

// isHidden is also true for a child that has not been shown yet. The attribute tells a deliberate
// hide from that case, so place_children can show new widgets without undoing setVisible(false).
bool explicitly_hidden(const QWidget& w) {
  return w.testAttribute(Qt::WA_WState_ExplicitShowHide) && w.isHidden();
}

QString qs(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Gives the string by which a child is matched between renders: its key, else its id, else its
// position among the children of its kind that have neither. Two plain labels get positions 0 and
// 1, so the second label meets last render's second label. When recycling, only the position
// counts, because keys and ids differ from row to row. The prefix letter keeps a key from matching
// an equal id.
std::string identity(const Node& node, bool recycle,
                     std::unordered_map<std::string, int>& positions) {
  if (!recycle) {
    if (!node.key.empty()) return "k\x1f" + node.kind + "\x1f" + node.key;
    if (!node.id.empty()) return "i\x1f" + node.kind + "\x1f" + node.id;
  }
  const int n = positions[node.kind]++;
  return "p\x1f" + node.kind + "\x1f" + std::to_string(n);
}

void detach(QWidget& widget) {
  widget.hide();
  // Out of the window at once, so that nothing finds its elements any more; deleted later
  // because a button of it may be the sender of the signal being handled.
  widget.setParent(nullptr);
  widget.deleteLater();
}

// Brings layout, parents, stacking and visibility in line with `m`. The layout is rebuilt only
// when its order, a stretch or an alignment differs, so an unchanged render leaves it alone. A
// scroll area shows just the first child that has a widget.
void place_children(Mounted& m, QWidget& host) {
  if (auto* scroll = qobject_cast<QScrollArea*>(&host)) {
    QWidget* content = nullptr;
    for (auto& c : m.children) {
      if (c && c->widget) {
        content = c->widget;
        break;
      }
    }
    if (content != nullptr && scroll->widget() != content) {
      // setWidget deletes the widget it replaces; taking the old one out first leaves its lifetime
      // to the reconciler.
      if (scroll->widget() != nullptr) (void)scroll->takeWidget();
      scroll->setWidget(content);
      // A scroll area that is already visible does not show a newly set widget by itself.
      if (!explicitly_hidden(*content)) content->show();
    }
    return;
  }
  auto* layout = qobject_cast<QBoxLayout*>(host.layout());
  // The layout's items in the wanted order: each kept widget, new widget or stretch.
  std::size_t laid = 0;
  bool same = layout != nullptr;
  if (layout != nullptr) {
    for (std::size_t i = 0; i < m.children.size(); ++i) {
      if (m.overlays[i]) continue;
      // Overlays take no place in the layout, so layout positions fall behind child indexes: for
      // a, overlay, b the items are a at 0 and b at 1.
      const int at = static_cast<int>(laid++);
      if (at >= layout->count()) {
        same = false;
        break;
      }
      QLayoutItem* item = layout->itemAt(at);
      QWidget* wanted = m.children[i] ? m.children[i]->widget.data() : nullptr;
      // A child without a widget stands for a stretch and has to meet a spacer; any other child
      // has to meet its own widget.
      if (wanted != nullptr ? item->widget() != wanted : item->spacerItem() == nullptr) {
        same = false;
        break;
      }
      if (layout->stretch(at) != m.stretches[i] ||
          (wanted != nullptr && item->alignment() != m.alignments[i])) {
        same = false;
        break;
      }
    }
    // Leftover items count as a difference too: three items for two children force a rebuild.
    same = same && static_cast<int>(laid) == layout->count();
  }
  if (layout != nullptr && !same) {
    while (layout->count() > 0) delete layout->takeAt(0);
    for (std::size_t i = 0; i < m.children.size(); ++i) {
      if (m.overlays[i]) continue;
      if (!m.children[i]) {
        layout->addStretch(m.stretches[i]);
      } else if (QWidget* w = m.children[i]->widget) {
        layout->addWidget(w, m.stretches[i], m.alignments[i]);
      }
    }
  }
  for (std::size_t i = 0; i < m.children.size(); ++i) {
    if (!m.children[i]) continue;
    QWidget* w = m.children[i]->widget;
    if (w == nullptr) continue;
    // Covers what addWidget has not parented: overlays, and children of a host without a box
    // layout.
    if (w->parentWidget() != &host) w->setParent(&host);
    if (m.overlays[i]) {
      w->move(0, 0);
      // Raised in list order on each render, so a later overlay lies above an earlier one.
      w->raise();
    }
    if (w->isHidden() && !explicitly_hidden(*w)) w->show();
  }
}

// Matches the new children with the mounted ones by identity, reconciles each pair, creates what
// has no match, removes what is left over and then places the result. The children, stretches,
// alignments and overlays vectors run in parallel: index i means the same child in all four.
void reconcile_children(Mounted& m, std::vector<Child> next, RenderCounts& counts, bool recycle) {
  QWidget* host = m.widget;
  if (host == nullptr) return;
  // A widget with no described children, now or before, is left alone. Going on would clear a box
  // layout that its factory filled itself.
  if (next.empty() && m.children.empty()) return;
  std::unordered_map<std::string, int> old_positions;
  std::unordered_multimap<std::string, std::size_t> old_index;
  for (std::size_t i = 0; i < m.children.size(); ++i) {
    // A multimap, because identities can repeat. Each match is erased once used, so two old
    // children with the same key serve two new ones, and a third gets a new widget.
    if (m.children[i]) old_index.emplace(identity(*m.children[i]->desc, recycle, old_positions), i);
  }
  std::vector<std::unique_ptr<Mounted>> old = std::move(m.children);
  // A moved-from vector has no guaranteed content, so it is emptied before being filled again.
  m.children.clear();
  m.stretches.clear();
  m.alignments.clear();
  m.overlays.clear();
  std::unordered_map<std::string, int> positions;
  for (Child& child : next) {
    std::unique_ptr<Mounted> placed;
    if (child.node) {
      const std::string id = identity(*child.node, recycle, positions);
      std::unique_ptr<Mounted> before;
      if (auto it = old_index.find(id); it != old_index.end()) {
        before = std::move(old[it->second]);
        old_index.erase(it);
      }
      placed = reconcile(std::move(before), std::move(child.node), host, counts, recycle);
    }
    m.children.push_back(std::move(placed));
    m.stretches.push_back(child.stretch);
    m.alignments.push_back(child.alignment);
    m.overlays.push_back(child.overlay);
  }
  // Entries claimed above are null by now; what remains has no counterpart in the new list. It
  // goes before placing, so that the removed widgets are out of the host when the layout is
  // compared.
  for (auto& gone : old) {
    if (gone) unmount(std::move(gone), counts);
  }
  place_children(m, *host);
}

}  // namespace

// Returns a shared empty table for a widget without a holder, so the reference is valid either
// way. The next reconcile of the widget replaces the content behind it.
const Handlers& handlers_of(const QWidget& widget) {
  static const Handlers kNone;
  const auto* h = holder_of(widget);
  return h != nullptr ? h->handlers : kNone;
}

// ---- Node ----

Node& Node::set_element(std::string_view element_id, std::string_view label) {
  id = element_id;
  name = label;
  return *this;
}

Node& Node::add(Desc child, int stretch, Qt::Alignment alignment) {
  // A null child is dropped here because a Child without a node means a stretch.
  if (child) children.push_back(Child{std::move(child), stretch, alignment, false});
  return *this;
}

void Node::add_stretch(int stretch) {
  children.push_back(Child{nullptr, stretch, {}, false});
}

Node& Node::add_overlay(Desc child) {
  if (child) children.push_back(Child{std::move(child), 0, {}, true});
  return *this;
}

Node& Node::setEnabled(bool enabled) {
  return property<QWidget, bool>(
      "enabled", enabled, [](QWidget& w, const bool& v) { w.setEnabled(v); }, true);
}
Node& Node::setVisible(bool visible) {
  return property<QWidget, bool>(
      "visible", visible, [](QWidget& w, const bool& v) { w.setVisible(v); }, true);
}
Node& Node::setToolTip(const QString& tip) {
  return property<QWidget, QString>("tooltip", tip,
                                    [](QWidget& w, const QString& v) { w.setToolTip(v); });
}
Node& Node::setFixedWidth(int width) {
  return property<QWidget, int>(
      "fixed-width", width,
      [](QWidget& w, const int& v) {
        if (v >= 0) {
          w.setFixedWidth(v);
        } else {
          // A fixed width is a minimum and a maximum of equal size, so lifting it means resetting
          // both.
          w.setMinimumWidth(0);
          w.setMaximumWidth(QWIDGETSIZE_MAX);
        }
      },
      -1);
}
Node& Node::setFixedHeight(int height) {
  return property<QWidget, int>(
      "fixed-height", height,
      [](QWidget& w, const int& v) {
        if (v >= 0) {
          w.setFixedHeight(v);
        } else {
          w.setMinimumHeight(0);
          w.setMaximumHeight(QWIDGETSIZE_MAX);
        }
      },
      -1);
}
// Kept as two properties, so a change of height alone does not set the width again.
Node& Node::setFixedSize(int width, int height) {
  setFixedWidth(width);
  return setFixedHeight(height);
}
Node& Node::setMinimumWidth(int width) {
  return property<QWidget, int>("min-width", width,
                                [](QWidget& w, const int& v) { w.setMinimumWidth(v); });
}
Node& Node::setMinimumHeight(int height) {
  return property<QWidget, int>("min-height", height,
                                [](QWidget& w, const int& v) { w.setMinimumHeight(v); });
}
Node& Node::setMaximumWidth(int width) {
  return property<QWidget, int>(
      "max-width", width, [](QWidget& w, const int& v) { w.setMaximumWidth(v); }, QWIDGETSIZE_MAX);
}
Node& Node::setMaximumHeight(int height) {
  return property<QWidget, int>(
      "max-height", height, [](QWidget& w, const int& v) { w.setMaximumHeight(v); },
      QWIDGETSIZE_MAX);
}
Node& Node::setSizePolicy(QSizePolicy::Policy horizontal, QSizePolicy::Policy vertical) {
  // Both policies share one int, the horizontal one above the low eight bits: Expanding (7) with
  // Preferred (5) is 7 * 256 + 5 = 1797, and 1797 >> 8 gives 7, 1797 & 0xff gives 5.
  return property<QWidget, int>(
      "size-policy", (static_cast<int>(horizontal) << 8) | static_cast<int>(vertical),
      [](QWidget& w, const int& v) {
        w.setSizePolicy(static_cast<QSizePolicy::Policy>(v >> 8),
                        static_cast<QSizePolicy::Policy>(v & 0xff));
      },
      (static_cast<int>(QSizePolicy::Preferred) << 8) | static_cast<int>(QSizePolicy::Preferred));
}
Node& Node::setFocusPolicy(Qt::FocusPolicy policy) {
  return property<QWidget, int>(
      "focus-policy", static_cast<int>(policy),
      [](QWidget& w, const int& v) { w.setFocusPolicy(static_cast<Qt::FocusPolicy>(v)); },
      static_cast<int>(Qt::NoFocus));
}
Node& Node::setCursor(Qt::CursorShape shape) {
  return property<QWidget, int>(
      "cursor", static_cast<int>(shape),
      [](QWidget& w, const int& v) { w.setCursor(static_cast<Qt::CursorShape>(v)); },
      static_cast<int>(Qt::ArrowCursor));
}
// Only the pointer to the name is kept, so the name must be a literal or live as long as one.
Node& Node::setProperty(const char* property_name, const QVariant& value) {
  // The key lives as long as the literal naming the property.
  return property<QWidget, std::pair<const char*, QVariant>>(
      property_name, {property_name, value},
      [](QWidget& w, const std::pair<const char*, QVariant>& v) {
        // Setting an invalid QVariant removes a dynamic property, so a property that was absent
        // before can become absent again.
        if (v.first != nullptr) w.setProperty(v.first, v.second);
      },
      {property_name, QVariant()});
}
Node& Node::setStyleSheet(const QString& sheet) {
  return property<QWidget, QString>("style-sheet", sheet,
                                    [](QWidget& w, const QString& v) { w.setStyleSheet(v); });
}
Node& Node::setText(const QString& value) {
  // An input's text is the user's too: compared with what the input holds on every render.
  return state_property<QWidget, QString>(
      "text", value,
      [](QWidget& w, const QString& v) {
        // A line edit keeps its cursor and selection: its text is set only when it differs.
        if (auto* e = qobject_cast<QLineEdit*>(&w)) {
          if (e->text() != v) e->setText(v);
        } else if (auto* b = qobject_cast<QAbstractButton*>(&w)) {
          b->setText(v);
        } else if (auto* l = qobject_cast<QLabel*>(&w)) {
          l->setText(v);
        }
      },
      [](const QWidget& w, const QString& v) {
        const auto* e = qobject_cast<const QLineEdit*>(&w);
        // For a label or button the described value is taken as shown. A line edit is asked: if
        // the user typed "ab" and the description still says "a", this is false and reconcile puts
        // "a" back.
        return e == nullptr || e->text() == v;
      });
}
Node& Node::setCheckable(bool checkable) {
  return property<QAbstractButton, bool>(
      "checkable", checkable, [](QAbstractButton& b, const bool& v) { b.setCheckable(v); });
}
// Qt ignores setChecked on a button that is not checkable, so the checkable property has to be
// applied before this one.
Node& Node::setChecked(bool checked) {
  return state_property<QAbstractButton, bool>(
      "checked", checked, [](QAbstractButton& b, const bool& v) { b.setChecked(v); },
      [](const QAbstractButton& b, const bool& v) {
        // A button that is not checkable can never show true, so it counts as matching; otherwise
        // the value would be applied again on each render.
        return !b.isCheckable() || b.isChecked() == v;
      });
}
Node& Node::setPlaceholderText(const QString& value) {
  return property<QWidget, QString>("placeholder", value, [](QWidget& w, const QString& v) {
    if (auto* e = qobject_cast<QLineEdit*>(&w)) e->setPlaceholderText(v);
    if (auto* c = qobject_cast<QComboBox*>(&w)) c->setPlaceholderText(v);
  });
}
Node& Node::setReadOnly(bool read_only) {
  return property<QLineEdit, bool>("read-only", read_only,
                                   [](QLineEdit& e, const bool& v) { e.setReadOnly(v); });
}
Node& Node::setMaxLength(int length) {
  return property<QLineEdit, int>(
      "max-length", length, [](QLineEdit& e, const int& v) { e.setMaxLength(v); }, 32767);
}

// `update` runs on each reconcile of the node, after the properties and before the children, even
// when nothing has changed.
Desc custom(std::string_view kind, Node::Factory factory, Node::Update update) {
  auto node = std::make_unique<Node>(kind, std::move(factory));
  node->update = std::move(update);
  return node;
}

Desc scroll_area(std::string_view id) {
  auto node = std::make_unique<Node>("scroll-area", [] {
    auto* scroll = new QScrollArea();
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return scroll;
  });
  node->id = id;
  return node;
}

// ---- Reconciling ----

std::unique_ptr<Mounted> reconcile(std::unique_ptr<Mounted> mounted, Desc next, QWidget* parent,
                                   RenderCounts& counts, bool recycle) {
  // The old widget can't be used if Qt has already deleted it, if the kind differs or, unless
  // recycling, if the id or key differs. A recycled row may change both, as they are rewritten
  // below. Unmounting moves `mounted` away and leaves it null, which leads into the creating
  // branch.
  if (mounted &&
      (mounted->widget.isNull() || mounted->desc->kind != next->kind ||
       (!recycle && (mounted->desc->id != next->id || mounted->desc->key != next->key)))) {
    unmount(std::move(mounted), counts);
  }
  if (!mounted) {
    mounted = std::make_unique<Mounted>();
    QWidget* made = next->factory();
    ++counts.created;
    // Parented before the properties are applied, because setVisible(true) on a widget without a
    // parent would open it as a window.
    if (parent != nullptr) made->setParent(parent);
    if (!next->id.empty() || !next->name.empty()) set_element(*made, next->id, next->name);
    connect_signals(*made);
    const QSignalBlocker quiet(made);
    for (const auto& p : next->properties) {
      p->apply(*made);
      ++counts.properties_set;
    }
    if (next->focus_return && parent != nullptr) {
      // Noted only when the widget is created; unmount uses it to give the focus back.
      mounted->focus_before = parent->window()->focusWidget();
    }
    mounted->widget = made;
  } else {
    QWidget& w = *mounted->widget;
    const Node& before = *mounted->desc;
    // Set directly rather than through set_element, which skips an empty label and would leave the
    // previous one on a reused widget.
    if (before.id != next->id) w.setObjectName(qs(next->id));
    if (before.name != next->name) w.setAccessibleName(qs(next->name));
    // Setting a value is not the user's input: no handler runs for it.
    const QSignalBlocker quiet(&w);
    for (const auto& p : next->properties) {
      const Property* old = nullptr;
      for (const auto& q : before.properties) {
        if (q->key() == p->key()) {
          old = q.get();
          break;
        }
      }
      // State the widget changes itself is compared with the widget: the user may have changed
      // it since the last render without the store taking the change.
      if (old == nullptr || !p->same(*old) || !p->shown_by(w)) {
        p->apply(w);
        ++counts.properties_set;
      }
    }
    // A property that is no longer described must not linger: a tooltip set by the last render and
    // absent from this one is reset.
    for (const auto& q : before.properties) {
      const bool kept = std::any_of(next->properties.begin(), next->properties.end(),
                                    [&](const auto& p) { return p->key() == q->key(); });
      if (!kept) {
        q->reset(w);
        ++counts.properties_set;
      }
    }
  }
  QWidget& w = *mounted->widget;
  // The whole table is replaced, so a handler that is no longer described stops running.
  ensure_holder(w).handlers = std::move(next->on);
  // The description is stored below for the next comparison and should not keep handlers, or what
  // they capture, alive.
  next->on = {};
  if (next->update) {
    // The blockers above ended with their branches, so the update hook needs one of its own. It
    // silences this widget only, not its children.
    const QSignalBlocker quiet(&w);
    next->update(w);
  }
  reconcile_children(*mounted, std::move(next->children), counts, recycle);
  // The child descriptions now belong to their own Mounted entries. What is stored here serves to
  // compare kind, id, key and properties next time.
  next->children.clear();
  mounted->desc = std::move(next);
  return mounted;
}

// Builds a widget that is not reconciled again. The Mounted record ends here, while the handlers
// stay with the widget through its holder. The caller owns the result.
std::unique_ptr<QWidget> build(Desc desc) {
  RenderCounts counts;
  auto mounted = reconcile(nullptr, std::move(desc), nullptr, counts);
  return std::unique_ptr<QWidget>(mounted->widget.data());
}

// Counts one removal for the whole subtree, since the inner widgets go with their parent.
void unmount(std::unique_ptr<Mounted> mounted, RenderCounts& counts) {
  if (!mounted) return;
  ++counts.removed;
  QWidget* w = mounted->widget;
  if (w == nullptr) return;
  // The focus and the window must be read before detach, which takes the widget out of its window.
  QWidget* focused = w->window()->focusWidget();
  const bool had_focus = focused == w || w->isAncestorOf(focused);
  // Guarded pointers, because hiding and reparenting send events whose handlers could delete
  // either widget.
  QPointer<QWidget> back = mounted->focus_before;
  QPointer<QWidget> top = w->window();
  detach(*w);
  // The focus goes back where it was when the element appeared.
  if (mounted->desc && mounted->desc->focus_return && back && back->isVisible() &&
      (had_focus || (top && top->focusWidget() == nullptr))) {
    // Reached only if the removed subtree held the focus or the window has none now, so a focus
    // the user has moved elsewhere stays there.
    back->setFocus(Qt::OtherFocusReason);
  }
}

// ---- ViewRoot ----

ViewRoot::ViewRoot(QWidget& host) : host_(host) {
  // A host that already has a layout keeps it, and the view is added to that one.
  if (host.layout() == nullptr) {
    auto* layout = new QVBoxLayout(&host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
  }
}

ViewRoot::~ViewRoot() = default;

// The counts cover this render alone, because they are reset first.
void ViewRoot::render(Desc root) {
  counts_ = {};
  if (mounted_ && (mounted_->widget.isNull() || mounted_->desc->kind != root->kind ||
                   mounted_->desc->id != root->id)) {
    // Removed here rather than left to reconcile, so that `fresh` is true and the replacement gets
    // added to the layout.
    unmount(std::move(mounted_), counts_);
  }
  const bool fresh = !mounted_;
  mounted_ = reconcile(std::move(mounted_), std::move(root), &host_, counts_);
  if (fresh && mounted_->widget) {
    // reconcile only parents the widget to the host; its place in the layout and its first show
    // are settled here.
    host_.layout()->addWidget(mounted_->widget);
    mounted_->widget->show();
  }
}

// ---- The virtual list ----

class VirtualList final : public QAbstractScrollArea {
 public:
  VirtualList() {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The list itself must accept the focus, both for the arrow keys and to hold it for a row that
    // has scrolled away.
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setAutoFillBackground(false);
    verticalScrollBar()->setSingleStep(20);
  }

  // Replaces the model without losing the user's place. With the same query the first visible row
  // stays at the same height on screen; a new query starts at the top. The first model never
  // counts as a new query.
  void set_model(ListModel model) {
    const bool first = !modelled_;
    modelled_ = true;
    const bool new_query = !first && model.query != model_.query;
    // The selected key and the anchor describe the old model, so both are taken before model_ and
    // offsets_ are overwritten.
    std::optional<std::string> previous_selected;
    if (model_.selected && *model_.selected < model_.count) {
      previous_selected = key_of(*model_.selected);
    }
    const std::optional<Anchor> anchor = new_query ? std::nullopt : anchor_in_view();
    model_ = std::move(model);
    // Running sum of the heights: rows of 20, 30 and 20 give 0, 20, 50, 70. Row i spans
    // offsets_[i] to offsets_[i + 1], and the last entry is the total.
    offsets_.assign(model_.count + 1, 0);
    for (std::size_t i = 0; i < model_.count; ++i) {
      offsets_[i + 1] = offsets_[i] + row_height(i);
    }
    // Must come before setValue, which clamps to the current range.
    update_scrollbar();
    {
      // The rows are laid out once below, for the new position.
      laying_out_ = true;
      QScrollBar* bar = verticalScrollBar();
      if (new_query) {
        bar->setValue(0);
      } else if (anchor) {
        if (const auto index = index_of(anchor->key, anchor->index)) {
          // With the view at 100 and the anchor row at 90, the offset is -10. If two rows of 20
          // arrive above, the row is at 130, and 130 + 10 = 140 puts it back at -10.
          bar->setValue(offsets_[*index] - anchor->offset);
        }
      }
      laying_out_ = false;
    }
    layout_rows(true);
    // Compares keys, not indexes, so rows inserted above the selected one do not scroll the list.
    // The range test comes before key_of to keep it from being asked about a row that does not
    // exist.
    const bool selection_moved =
        model_.selected && (!previous_selected || *model_.selected >= model_.count ||
                            key_of(*model_.selected) != *previous_selected);
    if (selection_moved && *model_.selected < model_.count) {
      ensure_visible(*model_.selected);
      // The keyboard focus follows the selection while it is inside the list.
      QWidget* focused = window()->focusWidget();
      // A selection change made while the user is typing elsewhere must not pull the focus into
      // the list.
      if (focused == this || isAncestorOf(focused)) {
        for (const Row& row : rows_) {
          if (row.index == *model_.selected && row.mounted && row.mounted->widget &&
              row.mounted->widget->focusPolicy() != Qt::NoFocus) {
            row.mounted->widget->setFocus(Qt::OtherFocusReason);
          }
        }
      }
    }
  }

  std::size_t alive() const { return rows_.size(); }

  // Scrolls as little as needed: a row above the view is aligned to the top, one below to the
  // bottom. With the view at 100, 200 high, a row ending at 320 moves it to 120. An index past the
  // end is ignored.
  void ensure_visible(std::size_t index) {
    if (index >= model_.count) return;
    const int top = offsets_[index];
    const int bottom = offsets_[index + 1];
    QScrollBar* bar = verticalScrollBar();
    if (top < bar->value()) {
      bar->setValue(top);
    } else if (bottom > bar->value() + viewport()->height()) {
      bar->setValue(bottom - viewport()->height());
    }
    layout_rows(false);
  }

 protected:
  // The distances are not needed, as layout_rows places the rows from the scroll bar's value.
  void scrollContentsBy(int, int) override { layout_rows(false); }
  void resizeEvent(QResizeEvent* event) override {
    QAbstractScrollArea::resizeEvent(event);
    update_scrollbar();
    layout_rows(false);
  }
  bool viewportEvent(QEvent* event) override {
    // The viewport can change size while the list does not, for instance when the scroll bar
    // appears, and rows take their width from the viewport.
    if (event->type() == QEvent::Resize) {
      update_scrollbar();
      layout_rows(false);
    }
    return QAbstractScrollArea::viewportEvent(event);
  }
  void keyPressEvent(QKeyEvent* event) override {
    const int key = event->key();
    if ((key == Qt::Key_Up || key == Qt::Key_Down) && model_.count > 0 && model_.on_select) {
      const bool down = key == Qt::Key_Down;
      // Without a selection the start lies just outside the list, so Down tries row 0 first and Up
      // the last row. From row 1 with row 2 not selectable, Down reaches row 3.
      std::ptrdiff_t i = model_.selected ? static_cast<std::ptrdiff_t>(*model_.selected)
                                         : (down ? -1 : static_cast<std::ptrdiff_t>(model_.count));
      do {
        i += down ? 1 : -1;
      } while (i >= 0 && i < static_cast<std::ptrdiff_t>(model_.count) && model_.selectable &&
               !model_.selectable(static_cast<std::size_t>(i)));
      // Running off either end selects nothing, but the key is still accepted, so it does not
      // travel on to a parent.
      if (i >= 0 && i < static_cast<std::ptrdiff_t>(model_.count)) {
        // Called from a copy, because the handler may lead to a new model that replaces the
        // function while it runs. The list does not change the selection itself; it comes back
        // with the next model.
        auto select = model_.on_select;
        select(static_cast<std::size_t>(i));
      }
      event->accept();
      return;
    }
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && model_.selected && model_.on_activate) {
      auto activate = model_.on_activate;
      activate(*model_.selected);
      event->accept();
      return;
    }
    QAbstractScrollArea::keyPressEvent(event);
  }

 private:
  struct Row {
    // Position in the current model. The key beside it is the one layout_rows matched by, which
    // has a suffix if the model repeats it.
    std::size_t index;
    std::string key;
    std::unique_ptr<Mounted> mounted;
  };

  // Must give the same answer as long as the model stays, since offsets_ is computed once and the
  // height is asked for again when a row is placed.
  int row_height(std::size_t i) const {
    return model_.height ? model_.height(i) : model_.row_height;
  }
  // Without a key function the index is the key, so a row inserted above makes each later row look
  // like changed content, not a moved row.
  std::string key_of(std::size_t i) const { return model_.key ? model_.key(i) : std::to_string(i); }

  // The first row in view, to keep in place while rows come or go above it.
  struct Anchor {
    std::string key;
    std::size_t index;
    int offset;  // px from the top of the view to the row's top
  };
  std::optional<Anchor> anchor_in_view() const {
    const int top = verticalScrollBar()->value();
    if (top <= 0) return std::nullopt;  // at the top, new rows above show
    const Row* best = nullptr;
    // rows_ is not sorted, because reused rows come before new ones, so the lowest index is
    // searched for. Margin rows that end at or above the top are passed over.
    for (const Row& row : rows_) {
      if (row.index >= model_.count || offsets_[row.index + 1] <= top) continue;
      if (best == nullptr || row.index < best->index) best = &row;
    }
    if (best == nullptr) return std::nullopt;
    return Anchor{best->key, best->index, offsets_[best->index] - top};
  }
  // Where the row of `key` is in the current model: at `hint` when nothing moved, else found.
  std::optional<std::size_t> index_of(const std::string& key, std::size_t hint) const {
    if (hint < model_.count && key_of(hint) == key) return hint;
    for (std::size_t i = 0; i < model_.count; ++i) {
      if (key_of(i) == key) return i;
    }
    return std::nullopt;
  }

  void update_scrollbar() {
    const int total = offsets_.empty() ? 0 : offsets_.back();
    QScrollBar* bar = verticalScrollBar();
    bar->setPageStep(viewport()->height());
    // A total of 1000 in a viewport of 300 scrolls from 0 to 700; content shorter than the
    // viewport does not scroll.
    bar->setRange(0, std::max(0, total - viewport()->height()));
  }

  // Makes widgets exist for exactly the rows in view plus the margin; rows that leave are reused
  // for rows that enter. `redescribe`: the model changed, so rows that stay are reconciled too.
  void layout_rows(bool redescribe) {
    // Focus changes and row updates can lead back here. A nested run would change rows_ under the
    // loops below, so it returns at once, and whoever sets the flag elsewhere has to lay out
    // afterwards.
    if (laying_out_) return;
    laying_out_ = true;
    const int top = verticalScrollBar()->value();
    const int height = std::max(viewport()->height(), 1);
    std::size_t first = 0;
    std::size_t last = 0;  // exclusive
    if (model_.count > 0) {
      // With offsets 0, 20, 50, 70 and top 25, the first offset above 25 is at index 2, so row 1
      // holds the top edge. For a height of 20 the lower edge is 45, the first offset not below it
      // is at index 2, and rows 1 up to but not including 2 are in view. The total at the end is
      // left out of both searches.
      first = static_cast<std::size_t>(std::upper_bound(offsets_.begin(), offsets_.end() - 1, top) -
                                       offsets_.begin());
      first = first > 0 ? first - 1 : 0;
      last = static_cast<std::size_t>(
          std::lower_bound(offsets_.begin(), offsets_.end() - 1, top + height) - offsets_.begin());
      // Compared before subtracting, because an unsigned index would wrap below zero.
      first = first > static_cast<std::size_t>(kListMargin) ? first - kListMargin : 0;
      last = std::min(model_.count, last + static_cast<std::size_t>(kListMargin));
    }
    // The rows wanted, by key; a repeated key is a fault of the model, but its row is shown.
    std::unordered_map<std::string, std::size_t> wanted;
    std::vector<std::string> keys;
    keys.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) {
      std::string key = key_of(i);
      if (wanted.contains(key)) {
        warn_repeated(key);
        // The index makes the repeated key unique. Such a row loses its match when it moves and is
        // then treated as leaving and entering.
        key = fmt::format("{}\x1f#{}", key, i);
      }
      wanted.emplace(key, i);
      keys.push_back(std::move(key));
    }
    std::vector<Row> kept;
    std::vector<std::unique_ptr<Mounted>> free;
    for (Row& row : rows_) {
      auto it = wanted.find(row.key);
      if (it != wanted.end()) {
        const bool moved = row.index != it->second;
        row.index = it->second;
        // While merely scrolling, a row that stays is not described again; only its position
        // changes.
        if (redescribe || moved) {
          row.mounted =
              reconcile(std::move(row.mounted), model_.describe(row.index), viewport(), counts_,
                        /*recycle=*/true);
        }
        wanted.erase(it);
        kept.push_back(std::move(row));
      } else {
        // Done before the widget goes into the pool, where the next entering row may pick it up.
        release_focus(row);
        free.push_back(std::move(row.mounted));
      }
    }
    for (std::size_t i = first; i < last; ++i) {
      std::string& key = keys[i - first];
      // Keys of rows that stayed were erased above, so those still in the map are the rows
      // entering.
      if (!wanted.contains(key)) continue;
      std::unique_ptr<Mounted> reuse;
      if (!free.empty()) {
        reuse = std::move(free.back());
        free.pop_back();
      }
      auto mounted = reconcile(std::move(reuse), model_.describe(i), viewport(), counts_,
                               /*recycle=*/true);
      kept.push_back(Row{i, std::move(key), std::move(mounted)});
    }
    // Widgets remain in the pool when fewer rows enter than leave, as after the list shrinks.
    for (auto& gone : free) unmount(std::move(gone), counts_);
    rows_ = std::move(kept);
    // Needs the new rows_, because it looks for the remembered row there.
    take_back_focus();
    const int width = viewport()->width();
    for (Row& row : rows_) {
      QWidget* w = row.mounted ? row.mounted->widget.data() : nullptr;
      if (w == nullptr) continue;
      // Offsets count from the start of the content and the geometry from the viewport's top, so a
      // row at 50 with top 25 sits at 25.
      w->setGeometry(0, offsets_[row.index] - top, width, row_height(row.index));
      if (w->isHidden()) w->show();
    }
    laying_out_ = false;
  }

  // A row leaving the view with the keyboard focus in it gives the focus to the list, so that
  // the widget, reused for another row, does not carry the focus to another entry.
  void release_focus(const Row& row) {
    QWidget* w = row.mounted ? row.mounted->widget.data() : nullptr;
    if (w == nullptr) return;
    QWidget* focused = window()->focusWidget();
    if (focused != w && !w->isAncestorOf(focused)) return;
    focus_key_ = row.key;
    setFocus(Qt::OtherFocusReason);
  }
  // The row that had the focus takes it back when it is in view again and the list still has it.
  void take_back_focus() {
    if (!focus_key_) return;
    // The user has moved on to another widget, so the memory is dropped and scrolling back won't
    // take the focus from it.
    if (window()->focusWidget() != this) {
      focus_key_.reset();
      return;
    }
    for (const Row& row : rows_) {
      if (row.key != *focus_key_) continue;
      QWidget* w = row.mounted ? row.mounted->widget.data() : nullptr;
      if (w == nullptr || w->focusPolicy() == Qt::NoFocus) return;
      focus_key_.reset();
      // The row's own widget gets the focus, even if a child of it had it before.
      w->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
  void warn_repeated(const std::string& key) {
    // Once per key and list: a model that repeats a key does so on every layout.
    if (!warned_.insert(key).second) return;
    qWarning("virtual list \"%s\": the row key \"%s\" repeats; each row needs a key of its own",
             qPrintable(objectName()), qPrintable(qs(key)));
  }

  ListModel model_;
  bool modelled_ = false;
  std::vector<int> offsets_{0};
  std::vector<Row> rows_;
  RenderCounts counts_;
  bool laying_out_ = false;
  std::optional<std::string> focus_key_;
  std::unordered_set<std::string> warned_;
};

Desc virtual_list(std::string_view id, ListModel model) {
  auto shared = std::make_shared<ListModel>(std::move(model));
  auto node = custom(
      "virtual-list", [] { return new VirtualList(); },
      [shared](QWidget& w) {
        // The model is moved out, which works because reconcile runs the update once per
        // description; each render has to bring a new one.
        if (auto* list = dynamic_cast<VirtualList*>(&w)) list->set_model(std::move(*shared));
      });
  node->id = id;
  return node;
}

VirtualList* as_virtual_list(QWidget* widget) {
  return dynamic_cast<VirtualList*>(widget);
}

// Counts the rows that have widgets, margin included, not the rows of the model. Any other kind of
// widget gives 0.
std::size_t list_rows_alive(const QWidget& list) {
  const auto* l = dynamic_cast<const VirtualList*>(&list);
  return l != nullptr ? l->alive() : 0;
}

void list_scroll_to(QWidget& list, std::size_t index) {
  if (auto* l = dynamic_cast<VirtualList*>(&list)) l->ensure_visible(index);
}

// ---- Render scheduling ----

struct RenderScheduler::State : std::enable_shared_from_this<RenderScheduler::State> {
  // Shared ownership lets posted calls and the watcher hold weak references and notice when the
  // scheduler is gone. The dispatcher is held by reference and must outlive the state.
  State(velm::Dispatcher& d, QWidget& s, std::function<void()> r)
      : dispatcher(d), surface(&s), render(std::move(r)) {}
  velm::Dispatcher& dispatcher;
  QPointer<QWidget> surface;
  std::function<void()> render;
  bool posted = false;
  // Set when a render is skipped because the surface is hidden, cleared by the next one that runs.
  bool stale = false;
  bool rendering = false;
  std::size_t renders = 0;
  std::size_t skipped = 0;
  QObject* watcher = nullptr;

  void run() {
    if (surface.isNull()) return;
    // Nothing is drawn for a hidden surface; the mark left here makes the ShowWatcher ask for a
    // render once it is shown.
    if (!surface->isVisible()) {
      stale = true;
      ++skipped;
      return;
    }
    stale = false;
    ++renders;
    rendering = true;
    render();
    rendering = false;
  }
  void request() {
    // Requests merge: ten of them before the dispatcher gets to run lead to one render.
    if (posted) return;
    posted = true;
    dispatcher.post([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        // Cleared before running, so a request made during the render posts another one instead of
        // being lost.
        self->posted = false;
        self->run();
      }
    });
  }
};

namespace {

// Renders a stale view when its surface is shown again.
class ShowWatcher final : public QObject {
 public:
  ShowWatcher(QWidget& surface, std::weak_ptr<RenderScheduler::State> state)
      : QObject(&surface), state_(std::move(state)) {
    surface.installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override;

 private:
  std::weak_ptr<RenderScheduler::State> state_;
};

}  // namespace

}  // namespace velm_qt::view

namespace velm_qt::view {
namespace {
bool ShowWatcher::eventFilter(QObject*, QEvent* event) {
  if (event->type() == QEvent::Show) {
    // Goes through request, so it merges with a render already posted.
    if (auto s = state_.lock(); s && s->stale) s->request();
  }
  // The event is only observed; returning false passes it on to the surface.
  return false;
}
}  // namespace

RenderScheduler::RenderScheduler(velm::Dispatcher& dispatcher, QWidget& surface,
                                 std::function<void()> render)
    : state_(std::make_shared<State>(dispatcher, surface, std::move(render))) {
  // Created after state_, to which it keeps a weak reference. The surface is its Qt parent.
  state_->watcher = new ShowWatcher(surface, state_);
}

RenderScheduler::~RenderScheduler() {
  // If the surface is gone it has deleted the watcher with it, so the raw pointer is used only
  // while the surface exists.
  if (state_->surface && state_->watcher) delete state_->watcher;
}

void RenderScheduler::request() {
  state_->request();
}
// Runs at once, past the dispatcher. A hidden surface is still skipped, and a render already
// posted still follows.
void RenderScheduler::render_now() {
  state_->run();
}
bool RenderScheduler::stale() const {
  return state_->stale;
}
std::size_t RenderScheduler::renders() const {
  return state_->renders;
}
std::size_t RenderScheduler::skipped() const {
  return state_->skipped;
}

}  // namespace velm_qt::view
