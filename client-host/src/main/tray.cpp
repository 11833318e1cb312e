// The tray as a StatusNotifierItem of our own over GDBus, with its menu served by libdbusmenu.
// Only GIO and dbusmenu: no widget, so the icon needs no display, just the session bus.
#include "main/tray.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host/log.hpp"
#include "ui/embedded.hpp"

namespace tarvellon {

namespace {

constexpr TrayTexts SPANISH_TEXTS{"Mostrar Tarvellon", "Ajustes\u2026",
                                  "Abrir carpeta de registros", "Iniciar con Windows", "Salir"};
constexpr TrayTexts ENGLISH_TEXTS{"Show Tarvellon", "Settings\u2026", "Open logs folder",
                                  "Start with Windows", "Quit"};

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* TITLE = "Tarvellon";
constexpr int ICON_SIDE = 64;
constexpr std::size_t ICON_BYTES = std::size_t{ICON_SIDE} * ICON_SIDE * 4;

// What tray hosts read of an item; the attention and overlay pictures stay empty.
constexpr const char* ITEM_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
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

// Only the interface's name: enough to ask the connection whether the menu is exported yet.
constexpr const char* MENU_PROBE_XML =
    R"xml(<node><interface name="com.canonical.dbusmenu"/></node>)xml";

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct NodeInfoUnref {
  void operator()(GDBusNodeInfo* n) const { g_dbus_node_info_unref(n); }
};
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, NodeInfoUnref>;

// Status notifier hosts take pictures as ARGB32 in network byte order; ours is stored RGBA.
GVariant* icon_pixmap(const unsigned char* rgba) {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  std::vector<std::uint8_t> argb(ICON_BYTES);
  for (std::size_t i = 0; i < ICON_BYTES; i += 4) {
    argb[i] = rgba[i + 3];
    argb[i + 1] = rgba[i];
    argb[i + 2] = rgba[i + 1];
    argb[i + 3] = rgba[i + 2];
  }
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(),
                                              sizeof(std::uint8_t));
  g_variant_builder_add(&pixmaps, "(ii@ay)", ICON_SIDE, ICON_SIDE, bytes);
  return g_variant_ref_sink(g_variant_builder_end(&pixmaps));
}

GVariant* empty_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

class SniTray final : public Tray {
 public:
  SniTray(GDBusConnection* bus, PostUserEvent post)
      : bus_(GObjectPtr<GDBusConnection>(bus)), post_(std::move(post)) {}

  ~SniTray() override {
    g_cancellable_cancel(pending_.get());
    if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
    if (own_id_ != 0) g_bus_unown_name(own_id_);
    if (registration_ != 0) g_dbus_connection_unregister_object(bus_.get(), registration_);
    for (DbusmenuMenuitem* item : children_) g_signal_handlers_disconnect_by_data(item, this);
    if (server_) g_signal_handlers_disconnect_by_data(server_.get(), this);
  }
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  Status start(std::string_view language, bool autostart_checked) {
    if (embedded::tray_icon.size != ICON_BYTES) {
      return Error("imagen del icono de " + std::to_string(embedded::tray_icon.size) +
                   " bytes en vez de " + std::to_string(ICON_BYTES));
    }
    icon_.reset(icon_pixmap(embedded::tray_icon.data));

    GError* raw = nullptr;
    node_.reset(g_dbus_node_info_new_for_xml(ITEM_XML, &raw));
    if (!node_) return Error(GErrorPtr(raw)->message);
    menu_probe_.reset(g_dbus_node_info_new_for_xml(MENU_PROBE_XML, &raw));
    if (!menu_probe_) return Error(GErrorPtr(raw)->message);
    static const GDBusInterfaceVTable vtable{
        &SniTray::on_method, &SniTray::on_get_property, nullptr, {}};
    registration_ = g_dbus_connection_register_object(
        bus_.get(), ITEM_PATH, g_dbus_node_info_lookup_interface(node_.get(), ITEM_INTERFACE),
        &vtable, this, nullptr, &raw);
    if (registration_ == 0) {
      GErrorPtr error(raw);
      return Error(std::string("exportación de ") + ITEM_PATH + ": " + error->message);
    }

    build_menu(language, autostart_checked);

    // Hosts look for items under this name; the watcher may come and go, so register whenever
    // one appears once the name is settled.
    well_known_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    own_id_ = g_bus_own_name_on_connection(bus_.get(), well_known_.c_str(),
                                           G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, &on_name_acquired,
                                           &on_name_lost, this, nullptr);
    watch_id_ =
        g_bus_watch_name_on_connection(bus_.get(), WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &on_watcher_appeared, &on_watcher_vanished, this, nullptr);
    return {};
  }

  void relabel(std::string_view language) override {
    const TrayTexts& texts = tray_texts(language);
    const std::array<std::string_view, 5> labels{texts.show, texts.settings, texts.logs,
                                                 texts.autostart, texts.quit};
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const std::string label(labels[i]);
      dbusmenu_menuitem_property_set(items_[i], DBUSMENU_MENUITEM_PROP_LABEL, label.c_str());
    }
  }

  void set_autostart_checked(bool checked) override {
    dbusmenu_menuitem_property_set_int(items_[AUTOSTART], DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                       checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                               : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  }

  void flush(std::chrono::milliseconds limit) override {
    // The connection's own flush has no time limit, and a bus that stopped reading must not hold
    // the end: it runs on a thread of its own, which the end may leave behind.
    auto flushed = std::make_shared<std::promise<void>>();
    std::future<void> done = flushed->get_future();
    GObjectPtr<GDBusConnection> bus(G_DBUS_CONNECTION(g_object_ref(bus_.get())));
    try {
      std::thread([bus = std::move(bus), flushed] {
        g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
        flushed->set_value();
      }).detach();
    } catch (const std::system_error&) {
      return;  // no thread to spare: the end goes on without waiting
    }
    done.wait_for(limit);
  }

 private:
  enum Item : std::size_t { SHOW, SETTINGS, LOGS, AUTOSTART, QUIT };

  void build_menu(std::string_view language, bool autostart_checked) {
    root_.reset(dbusmenu_menuitem_new());
    for (DbusmenuMenuitem*& item : items_) item = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(items_[AUTOSTART], DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                   DBUSMENU_MENUITEM_TOGGLE_CHECK);
    DbusmenuMenuitem* separator = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(separator, DBUSMENU_MENUITEM_PROP_TYPE,
                                   DBUSMENU_CLIENT_TYPES_SEPARATOR);
    children_ = {items_[SHOW],      items_[SETTINGS], items_[LOGS],
                 items_[AUTOSTART], separator,        items_[QUIT]};
    for (DbusmenuMenuitem* child : children_) {
      // The root holds the only reference from here on.
      dbusmenu_menuitem_child_append(root_.get(), child);
      g_object_unref(child);
      g_signal_connect(child, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(&SniTray::on_item_activated), this);
    }
    relabel(language);
    set_autostart_checked(autostart_checked);
    server_.reset(dbusmenu_server_new(MENU_PATH));
    // The server exports the menu once its own bus lookup completes, and says so with this
    // signal; hosts read the menu as soon as the icon registers, so registering waits for it.
    g_signal_connect(server_.get(), DBUSMENU_SERVER_SIGNAL_LAYOUT_UPDATED,
                     G_CALLBACK(&SniTray::on_layout_updated), this);
    dbusmenu_server_set_root(server_.get(), root_.get());
  }

  // Whether something already serves the menu interface at the menu's path on our connection.
  bool menu_exported() const {
    GError* raw = nullptr;
    const guint probe = g_dbus_connection_register_object(
        bus_.get(), MENU_PATH, g_dbus_node_info_lookup_interface(menu_probe_.get(), MENU_INTERFACE),
        nullptr, nullptr, nullptr, &raw);
    if (probe != 0) {
      g_dbus_connection_unregister_object(bus_.get(), probe);
      return false;
    }
    GErrorPtr error(raw);
    return g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_EXISTS);
  }

  // The clicked item's event, checked in the order quit, show, settings, logs, autostart; any
  // other item gives the empty event, which the event loop ignores.
  std::string event_of(const DbusmenuMenuitem* item) const {
    if (item == items_[QUIT]) return "tray-exit";
    if (item == items_[SHOW]) return "tray-show";
    if (item == items_[SETTINGS]) return "tray-settings";
    if (item == items_[LOGS]) return "tray-logs";
    if (item == items_[AUTOSTART]) return "tray-autostart";
    return "";
  }

  void register_with_watcher() {
    if (!name_settled_ || !watcher_present_ || !menu_ready_) return;
    // Without our well-known name the unique one still identifies us.
    const char* service =
        name_owned_ ? well_known_.c_str() : g_dbus_connection_get_unique_name(bus_.get());
    // A refused registration leaves the icon waiting for the next watcher; nothing to report.
    g_dbus_connection_call(bus_.get(), WATCHER_NAME, WATCHER_PATH, WATCHER_NAME,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", service), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, pending_.get(), &on_registered, nullptr);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer) {
    GError* raw = nullptr;
    GVariant* reply =
        g_dbus_connection_call_finish(reinterpret_cast<GDBusConnection*>(source), result, &raw);
    if (reply != nullptr) g_variant_unref(reply);
    if (raw != nullptr) g_error_free(raw);
  }

  static void on_layout_updated(DbusmenuServer*, guint, gint, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    if (tray->menu_ready_ || !tray->menu_exported()) return;
    tray->menu_ready_ = true;
    tray->register_with_watcher();
  }

  static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    tray->post_(tray->event_of(item));
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    tray->name_settled_ = true;
    tray->name_owned_ = true;
    tray->register_with_watcher();
  }

  static void on_name_lost(GDBusConnection*, const gchar*, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    const bool was_settled = tray->name_settled_;
    tray->name_settled_ = true;
    tray->name_owned_ = false;
    if (!was_settled) tray->register_with_watcher();
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    tray->watcher_present_ = true;
    if (tray->host_notice_ == HostNotice::missing) {
      tray->host_notice_ = HostNotice::found;
      app_log("icono de bandeja: apareció una bandeja; el icono se muestra en ella");
    }
    tray->register_with_watcher();
  }

  // Also called at once when there is no watcher to begin with.
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    tray->watcher_present_ = false;
    // Without a tray a window hidden to it has no way back but a second start: said once.
    if (tray->host_notice_ == HostNotice::none) {
      tray->host_notice_ = HostNotice::missing;
      app_log(
          "icono de bandeja: no hay bandeja en este escritorio; la ventana se recupera abriendo el "
          "programa de nuevo");
    }
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                        gpointer self) {
    // A left click; the host opens the exported menu itself for the other buttons.
    if (g_strcmp0(method, "Activate") == 0) static_cast<SniTray*>(self)->post_("tray-show");
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError** error, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    const std::string_view property(name);
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id" || property == "Title") return g_variant_new_string(TITLE);
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "IconName" || property == "OverlayIconName" ||
        property == "AttentionIconName") {
      return g_variant_new_string("");
    }
    if (property == "IconPixmap") return g_variant_ref(tray->icon_.get());
    if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") {
      return empty_pixmaps();
    }
    if (property == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), TITLE, "");
    }
    if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (property == "Menu") return g_variant_new_object_path(MENU_PATH);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", name);
    return nullptr;
  }

  GObjectPtr<GDBusConnection> bus_;
  PostUserEvent post_;
  GObjectPtr<GCancellable> pending_{g_cancellable_new()};
  NodeInfoPtr node_;
  NodeInfoPtr menu_probe_;
  GVariantPtr icon_;
  guint registration_ = 0;
  guint own_id_ = 0;
  guint watch_id_ = 0;
  std::string well_known_;
  bool name_settled_ = false;
  bool name_owned_ = false;
  bool watcher_present_ = false;
  bool menu_ready_ = false;
  // What the log said about the tray host: nothing yet, that there is none, that one appeared.
  enum class HostNotice { none, missing, found } host_notice_ = HostNotice::none;
  GObjectPtr<DbusmenuMenuitem> root_;
  std::array<DbusmenuMenuitem*, 5> items_{};  // owned by root_
  std::vector<DbusmenuMenuitem*> children_;   // items_ with the separator, in menu order
  GObjectPtr<DbusmenuServer> server_;
};

}  // namespace

const TrayTexts& tray_texts(std::string_view language) {
  return language == "en" ? ENGLISH_TEXTS : SPANISH_TEXTS;
}

Result<std::unique_ptr<Tray>> create_tray(std::string_view language, bool autostart_checked,
                                          PostUserEvent post) {
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  if (bus == nullptr) {
    GErrorPtr error(raw);
    return Error(std::string("bus de sesión: ") + error->message);
  }
  auto tray = std::make_unique<SniTray>(bus, std::move(post));
  if (Status started = tray->start(language, autostart_checked); !started) {
    return std::move(started).error();
  }
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace tarvellon
