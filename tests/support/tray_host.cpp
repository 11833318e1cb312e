/*
 * Plays the desktop side of the StatusNotifierItem protocol on a D-Bus bus of the test's own.
 * PrivateBus spawns a dbus-daemon and reads back its address. TrayHost connects there, exports the
 * watcher, takes its well-known name and counts menu signals. Every wait runs through pump_until
 * on the default GLib main context, so an item served on the same thread still answers. Reads and
 * clicks go to the last registered item, so a registration must come first.
 */
#include "support/tray_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace tarvellon::test {

namespace {

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";
constexpr const char* PROPERTIES_INTERFACE = "org.freedesktop.DBus.Properties";

// Parsed in the constructor; on_method answers both declared methods but only
// RegisterStatusNotifierItem changes state, and on_get_property serves the three properties.
constexpr const char* WATCHER_XML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

std::shared_ptr<GVariant> adopt(GVariant* v) {
  return std::shared_ptr<GVariant>(g_variant_ref_sink(v), g_variant_unref);
}

// &s borrows a pointer into dict, so the text is copied into the returned string while dict is
// still alive; a key that is missing or holds no string yields fallback.
std::string string_of(GVariant* dict, const char* key, const char* fallback) {
  const gchar* value = nullptr;
  if (g_variant_lookup(dict, key, "&s", &value)) return value;
  return fallback;
}

// One (ia{sv}av) layout node's own entry, with the dbusmenu protocol's defaults for what the
// server left out.
MenuEntry entry_of(GVariant* node) {
  MenuEntry entry;
  GVariant* props = nullptr;
  // Child 0 is the entry's id and child 1 its property dictionary; the entry's own children in
  // child 2 are not read.
  g_variant_get_child(node, 0, "i", &entry.id);
  g_variant_get_child(node, 1, "@a{sv}", &props);
  entry.type = string_of(props, "type", "standard");
  entry.label = string_of(props, "label", "");
  entry.toggle_type = string_of(props, "toggle-type", "");
  gint32 state = -1;
  if (g_variant_lookup(props, "toggle-state", "i", &state)) entry.toggle_state = state;
  gboolean flag = TRUE;
  if (g_variant_lookup(props, "enabled", "b", &flag)) entry.enabled = flag != FALSE;
  flag = TRUE;
  if (g_variant_lookup(props, "visible", "b", &flag)) entry.visible = flag != FALSE;
  // @a{sv} handed out a reference of its own, released once every field has been copied out.
  g_variant_unref(props);
  return entry;
}

}  // namespace

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  bool timed_out = false;
  // The timer only raises timed_out; it is what wakes the blocking iteration below when nothing
  // else arrives before limit.
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(
      timer,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out, nullptr);
  g_source_attach(timer, nullptr);
  while (!done() && !timed_out) g_main_context_iteration(nullptr, TRUE);
  // The callback holds the address of the local timed_out, so the timer is destroyed before
  // returning in case it has not fired yet.
  g_source_destroy(timer);
  g_source_unref(timer);
  return done();
}

void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

PrivateBus::PrivateBus() {
  int out[2];
  // O_CLOEXEC keeps both ends out of the daemon except the copy that dup2 places on its standard
  // output.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char arg0[] = "dbus-daemon", arg1[] = "--session", arg2[] = "--nofork",
       arg3[] = "--print-address=1";
  char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
  const int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end is closed so that read sees end of file if the daemon exits
  // without printing.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    pid_ = -1;
    throw std::runtime_error("dbus-daemon: " + std::string(strerror(rc)));
  }
  // The daemon prints its address once it listens.
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  char c = 0;
  // One byte at a time until the newline, each wait bounded to 5 s; a time-out, end of file or
  // read error stops early and leaves line without its newline.
  while (line.find('\n') == std::string::npos && poll(&p, 1, 5000) == 1 &&
         read(out[0], &c, 1) == 1) {
    line += c;
  }
  close(out[0]);
  if (line.empty() || line.back() != '\n') {
    // Without a full line the daemon is stopped and reaped before throwing, because a destructor
    // does not run for a constructor that throws.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("dbus-daemon printed no address");
  }
  line.pop_back();
  address_ = line;
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

TrayHost::TrayHost(const std::string& bus_address) {
  GError* error = nullptr;
  // These flags make it a regular client of the bus, which authenticates, sends Hello and receives
  // a unique name.
  bus_.reset(g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!bus_) {
    std::string text = error->message;
    g_error_free(error);
    throw std::runtime_error("tray host connection: " + text);
  }
  node_ = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
  // Static because GIO keeps the vtable's address for as long as the object stays registered.
  static const GDBusInterfaceVTable vtable{
      &TrayHost::on_method, &TrayHost::on_get_property, nullptr, {}};
  registration_ = g_dbus_connection_register_object(
      bus_.get(), WATCHER_PATH, g_dbus_node_info_lookup_interface(node_, WATCHER_NAME), &vtable,
      this, nullptr, nullptr);
  // Null sender, path and member match every signal on the dbusmenu interface from any process;
  // on_menu_signal picks the two it counts.
  menu_subscription_ = g_dbus_connection_signal_subscribe(
      bus_.get(), nullptr, MENU_INTERFACE, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      &TrayHost::on_menu_signal, this, nullptr);
  // DO_NOT_QUEUE makes a name already owned by another connection end in the lost callback at once
  // instead of waiting in the queue.
  own_id_ = g_bus_own_name_on_connection(
      bus_.get(), WATCHER_NAME, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer self) {
        static_cast<TrayHost*>(self)->name_state_ = 1;
      },
      [](GDBusConnection*, const gchar*, gpointer self) {
        static_cast<TrayHost*>(self)->name_state_ = -1;
      },
      this, nullptr);
  // Pumps for up to 5 s until one of the two callbacks answers; a failed registration, no answer
  // or a refused name all throw.
  if (registration_ == 0 || !pump_until([this] { return name_state_ != 0; }) || name_state_ != 1) {
    throw std::runtime_error("tray host could not become the watcher");
  }
}

TrayHost::~TrayHost() {
  // Name, subscription and object are released while the connection is still open, and node_ last
  // because the registration used interface data from it.
  if (own_id_ != 0) g_bus_unown_name(own_id_);
  if (menu_subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), menu_subscription_);
  if (registration_ != 0) g_dbus_connection_unregister_object(bus_.get(), registration_);
  g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
  if (node_ != nullptr) g_dbus_node_info_unref(node_);
}

void TrayHost::on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                         const gchar* method, GVariant* parameters,
                         GDBusMethodInvocation* invocation, gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // Example: ":1.7" is kept as the bus name with path /StatusNotifierItem, while "/org/x/Item"
    // is taken as the path, with the caller's unique name as the bus name.
    g_variant_get(parameters, "(&s)", &service);
    // Items name either their bus name (object at the usual path) or their object path.
    if (service[0] == '/') {
      host->item_bus_name_ = sender;
      host->item_path_ = service;
    } else {
      host->item_bus_name_ = service;
      host->item_path_ = "/StatusNotifierItem";
    }
    // Each call overwrites the item fields, so only the last registration is kept while the count
    // still rises.
    ++host->registrations_;
    // Bus name followed by path, for example ":1.7/StatusNotifierItem", the same form
    // on_get_property lists.
    const std::string id = host->item_bus_name_ + host->item_path_;
    g_dbus_connection_emit_signal(host->bus_.get(), nullptr, WATCHER_PATH, WATCHER_NAME,
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", id.c_str()),
                                  nullptr);
  }
  // Every method call gets an empty reply, RegisterStatusNotifierHost included, so callers never
  // wait on it.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* TrayHost::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* name, GError** error, gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    if (host->registrations_ > 0) {
      const std::string id = host->item_bus_name_ + host->item_path_;
      g_variant_builder_add(&items, "s", id.c_str());
    }
    return g_variant_builder_end(&items);
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", name);
  return nullptr;
}

void TrayHost::on_menu_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* signal, GVariant*, gpointer self) {
  if (g_strcmp0(signal, "LayoutUpdated") == 0 || g_strcmp0(signal, "ItemsPropertiesUpdated") == 0) {
    ++static_cast<TrayHost*>(self)->menu_signals_;
  }
}

bool TrayHost::wait_for_registrations(int count, std::chrono::milliseconds limit) {
  return pump_until([&] { return registrations_ >= count; }, limit);
}

Result<std::shared_ptr<GVariant>> TrayHost::call(const std::string& destination,
                                                 const std::string& path, const char* interface,
                                                 const char* method, GVariant* parameters,
                                                 const char* reply_type) {
  struct Outcome {
    bool done = false;
    GVariant* reply = nullptr;
    GError* error = nullptr;
  } outcome;
  // The callback writes into the local outcome; a floating parameters is consumed by the call, and
  // a reply that does not match reply_type comes back as an error.
  g_dbus_connection_call(
      bus_.get(), destination.c_str(), path.c_str(), interface, method, parameters,
      reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        out->reply = g_dbus_connection_call_finish(reinterpret_cast<GDBusConnection*>(source),
                                                   result, &out->error);
        out->done = true;
      },
      &outcome);
  // The call's own time-out ends the wait when nobody answers.
  pump_until([&] { return outcome.done; }, std::chrono::seconds(10));
  // Reached only when the 10 s wait ended before even the call's 5 s time-out was reported.
  if (!outcome.done) return Error(std::string(method) + ": no reply");
  if (outcome.error != nullptr) {
    std::string text = std::string(method) + ": " + outcome.error->message;
    g_error_free(outcome.error);
    return Error(text);
  }
  return std::shared_ptr<GVariant>(outcome.reply, g_variant_unref);
}

Result<bool> TrayHost::host_registered_property() {
  // Asks the watcher for its own property through the bus, so on_get_property answers while call
  // pumps this same thread.
  auto reply = call(WATCHER_NAME, WATCHER_PATH, PROPERTIES_INTERFACE, "Get",
                    g_variant_new("(ss)", WATCHER_NAME, "IsStatusNotifierHostRegistered"), "(v)");
  if (!reply) return std::move(reply).error();
  GVariant* value = nullptr;
  g_variant_get(reply->get(), "(v)", &value);
  auto owned = adopt(value);
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return Error("not a boolean");
  return g_variant_get_boolean(value) != FALSE;
}

Result<std::vector<std::string>> TrayHost::registered_items_property() {
  auto reply = call(WATCHER_NAME, WATCHER_PATH, PROPERTIES_INTERFACE, "Get",
                    g_variant_new("(ss)", WATCHER_NAME, "RegisteredStatusNotifierItems"), "(v)");
  if (!reply) return std::move(reply).error();
  GVariant* value = nullptr;
  g_variant_get(reply->get(), "(v)", &value);
  auto owned = adopt(value);
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) return Error("not a list");
  std::vector<std::string> items;
  gsize n = 0;
  // The array is allocated but its strings point into value, so they are copied first and only the
  // array is freed, with value kept alive by owned until return.
  const gchar** strings = g_variant_get_strv(value, &n);
  for (gsize i = 0; i < n; ++i) items.emplace_back(strings[i]);
  g_free(static_cast<gpointer>(strings));
  return items;
}

Result<ItemView> TrayHost::read_item() {
  // Needs a prior registration: item_bus_name_ and item_path_ come from the last one.
  auto reply = call(item_bus_name_, item_path_, PROPERTIES_INTERFACE, "GetAll",
                    g_variant_new("(s)", ITEM_INTERFACE), "(a{sv})");
  if (!reply) return std::move(reply).error();
  GVariant* dict = nullptr;
  g_variant_get(reply->get(), "(@a{sv})", &dict);
  auto owned = adopt(dict);
  ItemView view;
  view.category = string_of(dict, "Category", "");
  view.id = string_of(dict, "Id", "");
  view.title = string_of(dict, "Title", "");
  view.status = string_of(dict, "Status", "");
  gboolean is_menu = TRUE;
  if (g_variant_lookup(dict, "ItemIsMenu", "b", &is_menu)) view.item_is_menu = is_menu != FALSE;
  const gchar* menu = nullptr;
  if (g_variant_lookup(dict, "Menu", "&o", &menu)) view.menu_path = menu;
  // The type check makes a ToolTip of another shape count as missing; child 2 of (icon name,
  // pixmaps, title, text) is the title.
  GVariant* tooltip = g_variant_lookup_value(dict, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"));
  if (tooltip == nullptr) return Error("ToolTip missing or of the wrong type");
  const gchar* tooltip_title = nullptr;
  g_variant_get_child(tooltip, 2, "&s", &tooltip_title);
  view.tooltip_title = tooltip_title;
  g_variant_unref(tooltip);
  GVariant* pixmaps = g_variant_lookup_value(dict, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  if (pixmaps == nullptr) return Error("IconPixmap missing or of the wrong type");
  // Only the first pixmap is read; an empty array leaves width and height at zero and the bytes
  // empty.
  if (g_variant_n_children(pixmaps) > 0) {
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &view.icon_width, &view.icon_height, &bytes);
    gsize n = 0;
    const auto* data = static_cast<const std::uint8_t*>(
        g_variant_get_fixed_array(bytes, &n, sizeof(std::uint8_t)));
    view.icon_argb.assign(data, data + n);
    g_variant_unref(bytes);
  }
  g_variant_unref(pixmaps);
  return view;
}

Result<std::vector<MenuEntry>> TrayHost::read_menu() {
  auto item = read_item();
  if (!item) return std::move(item).error();
  const char* names[] = {nullptr};
  // Parent 0 and depth -1 ask for the whole tree, and names is an empty list, which asks for all
  // properties; only the top level is kept below.
  auto reply = call(item_bus_name_, item->menu_path, MENU_INTERFACE, "GetLayout",
                    g_variant_new("(ii^as)", 0, -1, names), "(u(ia{sv}av))");
  if (!reply) return std::move(reply).error();
  // Child 1 of (u(ia{sv}av)) is the root node, and its child 2 is the av of top-level entries,
  // each wrapped in a variant.
  GVariant* root = g_variant_get_child_value(reply->get(), 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<MenuEntry> entries;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* node = g_variant_get_variant(boxed);
    entries.push_back(entry_of(node));
    g_variant_unref(node);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return entries;
}

Status TrayHost::click(std::int32_t id) {
  auto item = read_item();
  if (!item) return std::move(item).error();
  // Event takes the id, the event name, a data variant and a timestamp; no reply type is given, so
  // any reply counts as success.
  auto reply = call(item_bus_name_, item->menu_path, MENU_INTERFACE, "Event",
                    g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (!reply) return std::move(reply).error();
  return {};
}

Status TrayHost::activate() {
  return call_item("Activate", g_variant_new("(ii)", 0, 0));
}

Status TrayHost::call_item(const char* method, GVariant* parameters) {
  auto reply = call(item_bus_name_, item_path_, ITEM_INTERFACE, method, parameters, nullptr);
  if (!reply) return std::move(reply).error();
  return {};
}

}  // namespace tarvellon::test
