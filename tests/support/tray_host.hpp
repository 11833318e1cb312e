// What a desktop's tray host does, for tests: a private session bus, a StatusNotifierWatcher that
// items register with, and reading and clicking an item and its dbusmenu. It talks only over the
// bus, so it works as well against an item in another process.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tarvellon::test {

// Runs the calling thread's default main context until `done` holds or `limit` has passed;
// returns whether `done` held.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

// Runs the default main context for `span`, whatever happens.
void pump_for(std::chrono::milliseconds span);

// A session bus of the test's own: a dbus-daemon started here and stopped on destruction.
// Throws std::runtime_error when the daemon cannot be started.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// One entry of an exported menu, as GetLayout shows it (protocol defaults filled in).
struct MenuEntry {
  std::int32_t id = 0;
  std::string type;  // "standard" or "separator"
  std::string label;
  std::string toggle_type;  // "" when it is no check or radio item
  std::int32_t toggle_state = -1;
  bool enabled = true;
  bool visible = true;
};

// An item's properties as a host reads them.
struct ItemView {
  std::string category;
  std::string id;
  std::string title;
  std::string status;
  std::string tooltip_title;
  std::int32_t icon_width = 0;
  std::int32_t icon_height = 0;
  std::vector<std::uint8_t> icon_argb;  // the first picture's bytes
  bool item_is_menu = true;
  std::string menu_path;
};

// A tray host on its own connection to the bus at `bus_address`: owns
// org.kde.StatusNotifierWatcher and keeps what items register. Every call pumps the default
// main context while it waits, so an item served on the same thread answers.
class TrayHost {
 public:
  // Throws std::runtime_error when it cannot connect or take the watcher's name.
  explicit TrayHost(const std::string& bus_address);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // Waits until `count` registrations have arrived; false on time-out.
  bool wait_for_registrations(int count = 1,
                              std::chrono::milliseconds limit = std::chrono::seconds(5));
  int registrations() const { return registrations_; }
  // The last registered item's bus name and object path.
  const std::string& item_bus_name() const { return item_bus_name_; }
  const std::string& item_path() const { return item_path_; }

  // The watcher's own properties, read back over the bus as items read them.
  Result<bool> host_registered_property();
  Result<std::vector<std::string>> registered_items_property();

  // Error: the bus error's text, or a reply of the wrong shape.
  Result<ItemView> read_item();
  // The menu's top-level entries in order. Error: as read_item.
  Result<std::vector<MenuEntry>> read_menu();
  // Signals the menu sent since this host was made (LayoutUpdated, ItemsPropertiesUpdated).
  int menu_signals() const { return menu_signals_; }
  // A click on menu entry `id` (Event "clicked"). Error: as read_item.
  Status click(std::int32_t id);
  // A left click on the icon (Activate). Error: as read_item.
  Status activate();
  // Any other method of the item: "ContextMenu", "SecondaryActivate" (ii) or "Scroll" (is).
  // Error: as read_item.
  Status call_item(const char* method, GVariant* parameters);

 private:
  struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
  };
  // Calls a method and pumps until the reply arrives. Error: the bus error's text.
  Result<std::shared_ptr<GVariant>> call(const std::string& destination, const std::string& path,
                                         const char* interface, const char* method,
                                         GVariant* parameters, const char* reply_type);

  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError** error, gpointer self);
  static void on_menu_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant*, gpointer self);

  std::unique_ptr<GDBusConnection, Unref> bus_;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  guint own_id_ = 0;
  guint menu_subscription_ = 0;
  int name_state_ = 0;  // 0 pending, 1 owned, -1 refused
  int registrations_ = 0;
  int menu_signals_ = 0;
  std::string item_bus_name_;
  std::string item_path_;
};

}  // namespace tarvellon::test
