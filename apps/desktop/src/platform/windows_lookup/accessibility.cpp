#include "platform/windows_lookup/accessibility.hpp"

#include <gm-log/log.hpp>

#include <atk-bridge.h>
#include <atk/atk.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace glimmary::platform::windows_lookup::accessibility {

namespace {

constexpr std::string_view kTarget = "glimmary_desktop::platform::windows_lookup::accessibility";

// ---- The accessible object: one type for panels, texts and buttons ----

struct GmAccessible {
  AtkObject parent;
  char* text;           // owned; texts and buttons
  int action;           // the button's index, or -1
  GPtrArray* children;  // owned references
};
struct GmAccessibleClass {
  AtkObjectClass parent_class;
};

void gm_accessible_text_init(AtkTextIface* iface);
void gm_accessible_action_init(AtkActionIface* iface);

G_DEFINE_TYPE_WITH_CODE(GmAccessible, gm_accessible, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_TEXT, gm_accessible_text_init)
                            G_IMPLEMENT_INTERFACE(ATK_TYPE_ACTION, gm_accessible_action_init))

GmAccessible* as_node(gpointer object) {
  return G_TYPE_CHECK_INSTANCE_CAST(object, gm_accessible_get_type(), GmAccessible);
}

void gm_accessible_init(GmAccessible* self) {
  self->text = nullptr;
  self->action = -1;
  self->children = g_ptr_array_new_with_free_func(g_object_unref);
}

void gm_accessible_finalize(GObject* object) {
  GmAccessible* self = as_node(object);
  g_free(self->text);
  g_ptr_array_unref(self->children);
  G_OBJECT_CLASS(gm_accessible_parent_class)->finalize(object);
}

gint gm_accessible_n_children(AtkObject* object) {
  return static_cast<gint>(as_node(object)->children->len);
}

AtkObject* gm_accessible_ref_child(AtkObject* object, gint i) {
  GmAccessible* self = as_node(object);
  if (i < 0 || static_cast<guint>(i) >= self->children->len) return nullptr;
  return ATK_OBJECT(g_object_ref(g_ptr_array_index(self->children, i)));
}

AtkStateSet* gm_accessible_ref_state_set(AtkObject* object) {
  AtkStateSet* states = ATK_OBJECT_CLASS(gm_accessible_parent_class)->ref_state_set(object);
  atk_state_set_add_state(states, ATK_STATE_VISIBLE);
  atk_state_set_add_state(states, ATK_STATE_SHOWING);
  atk_state_set_add_state(states, ATK_STATE_ENABLED);
  atk_state_set_add_state(states, ATK_STATE_SENSITIVE);
  return states;
}

void gm_accessible_class_init(GmAccessibleClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = gm_accessible_finalize;
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->get_n_children = gm_accessible_n_children;
  atk->ref_child = gm_accessible_ref_child;
  atk->ref_state_set = gm_accessible_ref_state_set;
}

// AtkText: the characters between two character offsets (-1: to the end).
gchar* text_get_text(AtkText* text, gint start, gint end) {
  const char* all = as_node(text)->text ? as_node(text)->text : "";
  const glong count = g_utf8_strlen(all, -1);
  if (end < 0 || end > count) end = static_cast<gint>(count);
  if (start < 0) start = 0;
  if (start >= end) return g_strdup("");
  const char* from = g_utf8_offset_to_pointer(all, start);
  const char* to = g_utf8_offset_to_pointer(all, end);
  return g_strndup(from, static_cast<gsize>(to - from));
}
gint text_character_count(AtkText* text) {
  const char* all = as_node(text)->text;
  return all ? static_cast<gint>(g_utf8_strlen(all, -1)) : 0;
}
gunichar text_character_at(AtkText* text, gint offset) {
  const char* all = as_node(text)->text;
  if (all == nullptr || offset < 0 || offset >= text_character_count(text)) return 0;
  return g_utf8_get_char(g_utf8_offset_to_pointer(all, offset));
}
gint text_caret_offset(AtkText*) {
  return -1;
}

void gm_accessible_text_init(AtkTextIface* iface) {
  iface->get_text = text_get_text;
  iface->get_character_count = text_character_count;
  iface->get_character_at_offset = text_character_at;
  iface->get_caret_offset = text_caret_offset;
}

// ---- The bridge's thread ----

}  // namespace

struct Bridge::State {
  std::thread thread;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  AtkObject* root = nullptr;  // the application
  xcb_connection_t* connection = nullptr;
  xcb_atom_t press = XCB_ATOM_NONE;
  std::uint32_t window = 0;
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<bool> started;
};

namespace {

// The one bridge of the process: ATK asks this for the application's root. Written by the
// bridge's thread, read there and by the thread that starts it.
std::atomic<Bridge::State*> g_bridge = nullptr;

AtkObject* util_root() {
  Bridge::State* bridge = g_bridge;
  return bridge ? bridge->root : nullptr;
}
const gchar* util_toolkit_name() {
  return "Glimmary";
}
const gchar* util_toolkit_version() {
  return "1";
}

gint action_count(AtkAction* action) {
  return as_node(action)->action >= 0 ? 1 : 0;
}
const gchar* action_name(AtkAction* action, gint i) {
  return i == 0 && as_node(action)->action >= 0 ? "click" : nullptr;
}
// Runs on the bridge's thread: the press goes to the popup window as a client message.
gboolean action_do(AtkAction* action, gint i) {
  GmAccessible* self = as_node(action);
  Bridge::State* bridge = g_bridge;
  if (i != 0 || self->action < 0 || bridge == nullptr || bridge->window == 0) return FALSE;
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = bridge->window;
  event.type = bridge->press;
  event.data.data32[0] = static_cast<std::uint32_t>(self->action);
  xcb_send_event(bridge->connection, 0, bridge->window, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(bridge->connection);
  return TRUE;
}

}  // namespace

namespace {
void gm_accessible_action_init(AtkActionIface* iface) {
  iface->get_n_actions = action_count;
  iface->get_name = action_name;
  iface->do_action = action_do;
}

AtkObject* build(const Node& node, AtkObject* parent) {
  auto* object = static_cast<GmAccessible*>(g_object_new(gm_accessible_get_type(), nullptr));
  AtkObject* atk = ATK_OBJECT(object);
  atk_object_initialize(atk, nullptr);
  switch (node.role) {
    case Node::Role::Panel:
      atk_object_set_role(atk, ATK_ROLE_PANEL);
      break;
    case Node::Role::Text:
      atk_object_set_role(atk, ATK_ROLE_STATIC);
      object->text = g_strdup(node.text.c_str());
      break;
    case Node::Role::Button:
      atk_object_set_role(atk, ATK_ROLE_PUSH_BUTTON);
      object->text = g_strdup(node.name.c_str());
      object->action = static_cast<int>(node.index);
      break;
  }
  atk_object_set_name(atk, node.name.c_str());
  atk_object_set_parent(atk, parent);
  for (const Node& child : node.children) g_ptr_array_add(object->children, build(child, atk));
  return atk;
}

// Replaces the application's children (on the bridge's thread).
void replace_children(GmAccessible* root, const Node* tree) {
  AtkObject* atk = ATK_OBJECT(root);
  while (root->children->len > 0) {
    const guint last = root->children->len - 1;
    gpointer child = g_ptr_array_index(root->children, last);
    g_signal_emit_by_name(atk, "children-changed::remove", last, child);
    g_ptr_array_remove_index(root->children, last);
  }
  if (tree == nullptr) return;
  AtkObject* child = build(*tree, atk);
  g_ptr_array_add(root->children, child);
  g_signal_emit_by_name(atk, "children-changed::add", 0, child);
}

struct Shown {
  std::uint32_t window;
  std::optional<Node> tree;
};

gboolean apply_shown(gpointer data) {
  const auto* shown = static_cast<const Shown*>(data);
  Bridge::State* bridge = g_bridge;
  if (bridge == nullptr) return G_SOURCE_REMOVE;
  bridge->window = shown->window;
  replace_children(as_node(bridge->root), shown->tree ? &*shown->tree : nullptr);
  return G_SOURCE_REMOVE;
}

void drop_shown(gpointer data) {
  delete static_cast<Shown*>(data);
}

bool bus_announced() {
  if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS"); address && *address) return true;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool found = false;
  if (xcb_connection_has_error(c) == 0) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const char name[] = "AT_SPI_BUS";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr);
    if (atom != nullptr && atom->atom != XCB_ATOM_NONE) {
      auto* property = xcb_get_property_reply(
          c, xcb_get_property(c, 0, root, atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
      found = property != nullptr && xcb_get_property_value_length(property) > 0;
      std::free(property);
    }
    std::free(atom);
  }
  xcb_disconnect(c);
  return found;
}

void append_text(const elements::Element& e, Node& into) {
  // One text per line: the headword, each sense and each example read on their own.
  const std::string all = elements::plain_text(e.runs);
  std::size_t at = 0;
  while (at <= all.size()) {
    const std::size_t end = std::min(all.find('\n', at), all.size());
    if (end > at)
      into.children.push_back(
          {Node::Role::Text, all.substr(at, end - at), all.substr(at, end - at), 0, {}});
    at = end + 1;
  }
}

void describe_into(const elements::Element& e, Node& into,
                   std::vector<LookupOverlayAction>& actions) {
  if (!e.visible) return;
  using elements::Kind;
  if (e.kind == Kind::Text) {
    if (!e.runs.empty()) append_text(e, into);
    return;
  }
  if (e.kind == Kind::Button) {
    if (!e.action) return;
    const std::string label = elements::plain_text(e.runs);
    into.children.push_back(
        {Node::Role::Button, label, label, static_cast<std::uint32_t>(actions.size()), {}});
    actions.push_back(*e.action);
    return;
  }
  Node* target = &into;
  if (e.name == "ai-panel") {
    target = &into.children.emplace_back(Node{Node::Role::Panel, "AI Context", {}, 0, {}});
  } else if (e.name.starts_with("section-") && e.kind == Kind::Stack) {
    // A dictionary's section, named by its title (its caption).
    std::string title;
    if (const auto* caption = elements::find(e, e.name + "-caption")) {
      title = elements::plain_text(caption->runs);
    }
    target = &into.children.emplace_back(Node{Node::Role::Panel, title, {}, 0, {}});
  }
  for (const auto& child : e.children) describe_into(*child, *target, actions);
}

}  // namespace

Node describe(const elements::Element& root, std::vector<LookupOverlayAction>& actions) {
  actions.clear();
  Node body{Node::Role::Panel, "Glimmary lookup", {}, 0, {}};
  Node& results = body.children.emplace_back(Node{Node::Role::Panel, "Lookup results", {}, 0, {}});
  describe_into(root, results, actions);
  return body;
}

std::unique_ptr<Bridge> Bridge::start() {
  if (g_bridge.load() != nullptr || !bus_announced()) return nullptr;
  auto state = std::make_shared<State>();
  state->thread = std::thread([s = state.get()] {
    s->context = g_main_context_new();
    g_main_context_push_thread_default(s->context);
    s->connection = xcb_connect(nullptr, nullptr);
    const char name[] = "_GLIMMARY_ACCESSIBLE_PRESS";
    static_assert(sizeof name - 1 == kPressMessage.size());
    if (auto* atom = xcb_intern_atom_reply(
            s->connection, xcb_intern_atom(s->connection, 0, sizeof name - 1, name), nullptr)) {
      s->press = atom->atom;
      std::free(atom);
    }
    AtkUtilClass* util = ATK_UTIL_CLASS(g_type_class_ref(ATK_TYPE_UTIL));
    util->get_root = util_root;
    util->get_toolkit_name = util_toolkit_name;
    util->get_toolkit_version = util_toolkit_version;
    s->root = ATK_OBJECT(g_object_new(gm_accessible_get_type(), nullptr));
    atk_object_initialize(s->root, nullptr);
    atk_object_set_role(s->root, ATK_ROLE_APPLICATION);
    atk_object_set_name(s->root, "Glimmary");
    g_bridge = s;
    const bool ok = atk_bridge_adaptor_init(nullptr, nullptr) == 0;
    if (ok) {
      atk_bridge_set_event_context(s->context);
      s->loop = g_main_loop_new(s->context, FALSE);
    }
    {
      std::lock_guard lock(s->mutex);
      s->started = ok;
    }
    s->ready.notify_all();
    if (ok) {
      g_main_loop_run(s->loop);
      atk_bridge_adaptor_cleanup();
      g_main_loop_unref(s->loop);
    }
    g_bridge = nullptr;
    replace_children(as_node(s->root), nullptr);
    g_object_unref(s->root);
    xcb_disconnect(s->connection);
    g_main_context_pop_thread_default(s->context);
    g_main_context_unref(s->context);
  });
  std::unique_lock lock(state->mutex);
  state->ready.wait(lock, [&] { return state->started.has_value(); });
  if (!*state->started) {
    lock.unlock();
    state->thread.join();
    gm_log::warn(kTarget, "The native lookup popup is not accessible: the bridge did not start",
                 {{"operation", "winui_accessibility"}});
    return nullptr;
  }
  gm_log::info(kTarget, "Native lookup popup is accessible",
               {{"operation", "winui_accessibility"}});
  return std::unique_ptr<Bridge>(new Bridge(std::move(state)));
}

Bridge::~Bridge() {
  g_main_context_invoke(
      state_->context,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  state_->thread.join();
}

void Bridge::show(std::uint32_t window, Node tree) {
  g_main_context_invoke_full(state_->context, G_PRIORITY_DEFAULT, apply_shown,
                             new Shown{window, std::move(tree)}, drop_shown);
}

void Bridge::hide() {
  g_main_context_invoke_full(state_->context, G_PRIORITY_DEFAULT, apply_shown,
                             new Shown{0, std::nullopt}, drop_shown);
}

}  // namespace glimmary::platform::windows_lookup::accessibility
