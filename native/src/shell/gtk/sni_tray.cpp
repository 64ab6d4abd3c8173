/*
 * Publishes a tray icon as a StatusNotifierItem on the session bus and follows the
 * StatusNotifierWatcher. start() asks for the bus asynchronously. on_bus then registers the item
 * object, starts the dbusmenu server and owns a name per process and item; owning it starts a
 * watch on the watcher, whose appearance leads to RegisterStatusNotifierItem and then to a read of
 * IsStatusNotifierHostRegistered. One heap State is shared by every callback, and each call to the
 * watcher carries the generation it was made in, so answers from a departed watcher are dropped.
 * report() passes the result to on_hosted.
 */
#include "shell/gtk/sni_tray.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <atomic>

#include "common/text.h"

namespace ostrand::shell::gtk {

std::vector<std::uint8_t> argb32_network_order(const Image& image) {
  // Returns no bytes for a non-positive size or for data that is not exactly width*height*4 bytes;
  // for example, a 2x3 image needs 24 bytes.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
    return {};
  std::vector<std::uint8_t> out(image.rgba.size());
  // Each pixel's bytes R, G, B, A are rotated to A, R, G, B; for example, 10, 20, 30, 255 becomes
  // 255, 10, 20, 30.
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 3];
    out[i + 1] = image.rgba[i];
    out[i + 2] = image.rgba[i + 1];
    out[i + 3] = image.rgba[i + 2];
  }
  return out;
}

std::string dbusmenu_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // For example, "a_b" becomes "a__b"; bytes of multi-byte characters are never '_', so they
    // pass unchanged.
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

namespace {

constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* watcher_interface = "org.kde.StatusNotifierWatcher";
// A watcher that does not answer must not keep the tray without an icon for long.
constexpr int watcher_timeout_ms = 5000;

// Parsed in on_bus; the object is registered with this single interface, and item_property answers
// each property listed here by name.
constexpr const char* introspection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Compares item by item, in order, over everything build_menu uses; set_menu relies on this to
// skip a rebuild that would change nothing.
bool same_menu(const Menu& a, const Menu& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const MenuItem& x = a[i];
    const MenuItem& y = b[i];
    if (x.kind != y.kind || x.id != y.id || x.label != y.label || x.enabled != y.enabled || x.checked != y.checked)
      return false;
  }
  return true;
}

// Cancellation comes only from the destructor, so callbacks that see it must not touch State,
// which is freed right after.
bool cancelled(GError* error) { return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

// Gives each item created in the process its own suffix for its bus name.
std::atomic<unsigned> item_counter{0};

}  // namespace

// Everything the GIO and dbusmenu callbacks need. It lives behind a unique_ptr, so the address
// passed to them as user data stays fixed for the tray's life.
struct SniTray::State {
  std::string id;
  std::string title;
  Callbacks callbacks;

  std::string tooltip;
  int width = 0;
  int height = 0;
  // Empty when the image given to start() was not valid; width and height are then 0.
  std::vector<std::uint8_t> argb;
  Menu menu;
  // Stays false until build_menu runs with a server, so a set_menu that comes before the bus is
  // ready always stores the new menu.
  bool menu_built = false;

  // Passed to every bus and watcher call, so the destructor can cut off all pending answers at
  // once.
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  // Each of these ids is 0 while not set up, and the destructor releases only the ones that are
  // not 0.
  guint object_id = 0;
  guint own_id = 0;
  guint watch_id = 0;
  guint host_signal_id = 0;
  DbusmenuServer* menu_server = nullptr;
  std::string bus_name;

  // The watcher that has us now; the generation changes whenever a watcher comes or goes, so a
  // late answer from a former one changes nothing.
  std::string watcher_owner;
  unsigned generation = 0;
  // True once the current watcher has accepted the item; host_reply acts only while this holds.
  bool registered = false;

  bool hosted = false;
  bool reported = false;

  // The first call always reaches on_hosted; later calls reach it only on a change. For example,
  // false, false, true gives on_hosted(false) and then on_hosted(true).
  void report(bool now) {
    if (reported && hosted == now) return;
    reported = true;
    hosted = now;
    if (callbacks.on_hosted) callbacks.on_hosted(now);
  }

  // Builds a new value on each call: an array with one (width, height, bytes) entry, or an empty
  // array when there is no image.
  GVariant* pixmaps() const {
    if (argb.empty()) return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    GVariant* one = g_variant_new("(ii@ay)", width, height, bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
  }

  // Before the object is registered no signal is sent; hosts that read the properties later get
  // the current values from State.
  void emit(const char* signal) {
    if (bus && object_id) g_dbus_connection_emit_signal(bus, nullptr, item_path, item_interface, signal, nullptr, nullptr);
  }

  void build_menu();
  void on_bus(GDBusConnection* connection);
  void watch_watcher();
  void register_with_watcher();
  void ask_for_host();
};

// ---------------------------------------------------------------------------------------------
// The item's object

namespace {

// One handler for every method of the interface, chosen by name; the x, y and delta arguments are
// not read.
void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* s = static_cast<SniTray::State*>(data);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // Answered first: what a click starts may take a while, and the host should not wait for it.
  const std::string name = method;
  if (name == "Activate") {
    if (s->callbacks.on_activate) s->callbacks.on_activate();
  } else if (name == "SecondaryActivate") {
    if (s->callbacks.on_secondary_activate) s->callbacks.on_secondary_activate();
  } else if (name == "ContextMenu") {
    if (s->callbacks.on_context_menu) s->callbacks.on_context_menu();
  }
  // Scroll: the tray has nothing to scroll through.
}

// Every value is built from State at each read, so a setter only has to store the new value and
// emit a signal. Category, status, icon names and the overlay and attention pixmaps have fixed
// answers.
GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                        GError** error, gpointer data) {
  auto* s = static_cast<SniTray::State*>(data);
  const std::string name = property;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(s->id.c_str());
  if (name == "Title") return g_variant_new_string(s->title.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconName" || name == "IconThemePath" || name == "OverlayIconName" || name == "AttentionIconName" ||
      name == "AttentionMovieName")
    return g_variant_new_string("");
  if (name == "IconPixmap") return s->pixmaps();
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  // The fields are icon name, pixmaps, title and description; the tooltip text goes in the title
  // field, next to the item's own icon.
  if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", s->pixmaps(), s->tooltip.c_str(), "");
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  // The path at which on_bus starts the dbusmenu server.
  if (name == "Menu") return g_variant_new_object_path(menu_path);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// No setter is given, as every property is read-only.
const GDBusInterfaceVTable item_vtable{item_method, item_property, nullptr, {}};

// ---------------------------------------------------------------------------------------------
// The menu

struct MenuEntry {
  // Data for one item's activation handler; delete_entry frees it when the handler goes away
  // together with its item.
  SniTray::State* state;
  std::string id;
  // Copied when the menu is built; a later change reaches the host only through a rebuild.
  bool enabled;
};

void delete_entry(gpointer data, GClosure*) { delete static_cast<MenuEntry*>(data); }

void on_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
  auto* entry = static_cast<MenuEntry*>(data);
  // A host may send a click for an item it shows greyed out; the toolkit menu would not.
  if (!entry->enabled) return;
  if (entry->state->callbacks.on_menu_item) entry->state->callbacks.on_menu_item(entry->id);
}

}  // namespace

// Does nothing before on_bus creates the server; on_bus then builds from the stored menu.
// Separators get only their type and no click handler.
void SniTray::State::build_menu() {
  if (!menu_server) return;
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const MenuItem& entry : menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (entry.kind == MenuItem::Kind::separator) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      std::string label = dbusmenu_label(decode_utf8_lossy(entry.label));
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label.c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
      if (entry.kind == MenuItem::Kind::check) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
        dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                           entry.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                         : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
      }
      g_signal_connect_data(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
                            new MenuEntry{this, entry.id, entry.enabled}, delete_entry, GConnectFlags(0));
    }
    dbusmenu_menuitem_child_append(root, item);
    // The root keeps its own reference to the child, so this one is dropped at once.
    g_object_unref(item);
  }
  // The whole tree is replaced, as the toolkit menu is rebuilt at each popup: the host sees a
  // new layout and drops the old items, whose clicks then reach nothing.
  dbusmenu_server_set_root(menu_server, root);
  g_object_unref(root);
  menu_built = true;
}

// ---------------------------------------------------------------------------------------------
// Bus, name and watcher

namespace {

// The watch starts only once the name is ours, because the watcher is given that name when the
// item registers.
void name_acquired(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<SniTray::State*>(data)->watch_watcher();
}

void name_lost(GDBusConnection*, const gchar*, gpointer data) {
  auto* s = static_cast<SniTray::State*>(data);
  // Without its name no watcher can reach the item: the toolkit icon has to stand in.
  if (s->watch_id) {
    g_bus_unwatch_name(s->watch_id);
    s->watch_id = 0;
  }
  // Raising the generation makes any answer still on its way from the watcher change nothing.
  ++s->generation;
  s->watcher_owner.clear();
  s->registered = false;
  s->report(false);
}

// Also runs when the watcher is already present as the watch begins. Calls go to the owner's
// unique name, so each reply comes from this one watcher.
void watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  auto* s = static_cast<SniTray::State*>(data);
  ++s->generation;
  s->watcher_owner = owner;
  s->registered = false;
  s->register_with_watcher();
}

void watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* s = static_cast<SniTray::State*>(data);
  ++s->generation;
  s->watcher_owner.clear();
  s->registered = false;
  s->report(false);
}

// Listens to any signal from the watcher's path and interface, but acts only on host changes. A
// registered item asks again whether a host is there; other signals are ignored.
void host_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                  gpointer data) {
  auto* s = static_cast<SniTray::State*>(data);
  const std::string name = signal;
  if (name != "StatusNotifierHostRegistered" && name != "StatusNotifierHostUnregistered") return;
  if (s->registered)
    s->ask_for_host();
  else if (!s->watcher_owner.empty())
    s->register_with_watcher();  // a watcher that refused the item may take it once a host is there
}

// An answer to one of our calls to the watcher, tied to the watcher that was asked.
struct Pending {
  // Made on the heap for each call and freed by its reply callback, whatever the result.
  SniTray::State* state;
  unsigned generation;
};

// The reply's content is not checked: any reply counts as acceptance. A failed registration
// reports false and keeps the watch, so host_changed can retry later.
void registered_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) g_variant_unref(reply);
  // On cancellation State may already be gone, so only the error and pending are freed.
  if (!cancelled(error)) {
    SniTray::State* s = pending->state;
    // For example, a call made at generation 3 whose watcher then vanished, raising the generation
    // to 4, is dropped here.
    if (pending->generation == s->generation) {
      if (error) {
        s->report(false);
      } else {
        s->registered = true;
        s->ask_for_host();
      }
    }
  }
  if (error) g_error_free(error);
  delete pending;
}

void host_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!cancelled(error)) {
    SniTray::State* s = pending->state;
    if (pending->generation == s->generation && s->registered) {
      // A watcher that took the item but cannot say whether a host shows it is trusted to.
      bool host = true;
      if (reply) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        // A value that is missing or not a boolean leaves host true.
        if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(value);
        if (value) g_variant_unref(value);
      }
      s->report(host);
    }
  }
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
  delete pending;
}

// Without a session bus, false is reported, so on_hosted still runs once after start().
void bus_ready(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (cancelled(error)) {
    g_error_free(error);
    return;
  }
  auto* s = static_cast<SniTray::State*>(data);
  if (!bus) {
    g_error_free(error);
    s->report(false);
    return;
  }
  s->on_bus(bus);
}

}  // namespace

// Keeps the connection reference from g_bus_get_finish until the destructor. The item object and
// menu are set up before the name is requested, so they exist by the time a watcher learns the
// name.
void SniTray::State::on_bus(GDBusConnection* connection) {
  bus = connection;
  node = g_dbus_node_info_new_for_xml(introspection, nullptr);
  // interfaces[0] is the only interface in the introspection XML.
  object_id = node ? g_dbus_connection_register_object(bus, item_path, node->interfaces[0], &item_vtable, this,
                                                       nullptr, nullptr)
                   : 0;
  if (!object_id) {
    // Another item of this process holds the path.
    report(false);
    return;
  }
  menu_server = dbusmenu_server_new(menu_path);
  build_menu();
  // For example, the first item of process 4242 asks for "org.kde.StatusNotifierItem-4242-1".
  bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++item_counter);
  host_signal_id = g_dbus_connection_signal_subscribe(bus, watcher_name, watcher_interface, nullptr, watcher_path,
                                                      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, host_changed, this, nullptr);
  // With DO_NOT_QUEUE, a name already taken leads to name_lost rather than a wait in the queue.
  own_id = g_bus_own_name_on_connection(bus, bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, name_acquired,
                                        name_lost, this, nullptr);
}

void SniTray::State::watch_watcher() {
  // name_lost clears watch_id, so a name gained again starts a fresh watch.
  if (watch_id) return;
  watch_id = g_bus_watch_name_on_connection(bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE, watcher_appeared,
                                            watcher_vanished, this, nullptr);
}

void SniTray::State::register_with_watcher() {
  // Passes the item's bus name to the watcher; no reply type is given, so the reply is not
  // type-checked.
  g_dbus_connection_call(bus, watcher_owner.c_str(), watcher_path, watcher_interface, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         watcher_timeout_ms, cancellable, registered_reply, new Pending{this, generation});
}

void SniTray::State::ask_for_host() {
  // Reads the watcher's property through the standard Properties interface; the answer arrives
  // wrapped as a variant.
  g_dbus_connection_call(bus, watcher_owner.c_str(), watcher_path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", watcher_interface, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, watcher_timeout_ms, cancellable, host_reply,
                         new Pending{this, generation});
}

// ---------------------------------------------------------------------------------------------
// The public face

SniTray::SniTray(std::string id, std::string title, Callbacks callbacks) : state_(std::make_unique<State>()) {
  state_->id = decode_utf8_lossy(id);
  state_->title = decode_utf8_lossy(title);
  state_->callbacks = std::move(callbacks);
}

// Cancels first, so that pending callbacks see the cancellation and leave State alone. The rest is
// released in roughly the reverse order of on_bus, and State itself goes after the body, with the
// unique_ptr.
SniTray::~SniTray() {
  State& s = *state_;
  g_cancellable_cancel(s.cancellable);
  if (s.watch_id) g_bus_unwatch_name(s.watch_id);
  if (s.own_id) g_bus_unown_name(s.own_id);
  if (s.bus && s.host_signal_id) g_dbus_connection_signal_unsubscribe(s.bus, s.host_signal_id);
  if (s.bus && s.object_id) g_dbus_connection_unregister_object(s.bus, s.object_id);
  if (s.menu_server) g_object_unref(s.menu_server);
  if (s.node) g_dbus_node_info_unref(s.node);
  if (s.bus) g_object_unref(s.bus);
  g_object_unref(s.cancellable);
}

void SniTray::start(const std::string& tooltip, const Image& image, const Menu& menu) {
  state_->tooltip = decode_utf8_lossy(tooltip);
  // An image that is not valid leaves the item with no pixmap and a size of 0x0.
  state_->argb = argb32_network_order(image);
  state_->width = state_->argb.empty() ? 0 : image.width;
  state_->height = state_->argb.empty() ? 0 : image.height;
  state_->menu = menu;
  g_bus_get(G_BUS_TYPE_SESSION, state_->cancellable, bus_ready, state_.get());
}

void SniTray::set_tooltip(const std::string& text) {
  std::string valid = decode_utf8_lossy(text);
  // Unchanged text sends no signal.
  if (valid == state_->tooltip) return;
  state_->tooltip = std::move(valid);
  state_->emit("NewToolTip");
}

void SniTray::set_image(const Image& image) {
  std::vector<std::uint8_t> argb = argb32_network_order(image);
  // Unlike start(), an image that is not valid is ignored here, and the current icon stays.
  if (argb.empty()) return;
  if (argb == state_->argb && image.width == state_->width && image.height == state_->height) return;
  state_->argb = std::move(argb);
  state_->width = image.width;
  state_->height = image.height;
  state_->emit("NewIcon");
  state_->emit("NewToolTip");  // the tool tip shows the icon too
}

void SniTray::set_menu(const Menu& menu) {
  // A menu stored before the first build is always stored again; after the first build, an
  // identical menu skips the rebuild.
  if (state_->menu_built && same_menu(menu, state_->menu)) return;
  state_->menu = menu;
  state_->build_menu();
}

// False until a report(true).
bool SniTray::hosted() const { return state_->hosted; }

}  // namespace ostrand::shell::gtk
