/*
 * Keeps the session's device offers and the user's chosen pair, and renders them for the page.
 * update_device_offer merges one record into DEVICE_LIST under its lock and renders the whole list
 * with devices_json, marking the entry equal to selected_device(). It then publishes the text.
 * select_device changes SELECTED_DEVICE and wakes sessions waiting for a reconnect. The two locks
 * are never held at once.
 */
#include "runtime/offers.hpp"

#include <optional>

#include "host/json_text.hpp"

namespace tarvellon {

// Allocated and never deleted, so both objects stay usable until the process ends, whatever order
// static objects are destroyed in.
Locked<std::vector<DeviceOffer>>& DEVICE_LIST = *new Locked<std::vector<DeviceOffer>>();
Locked<DevicePair>& SELECTED_DEVICE = *new Locked<DevicePair>(DEFAULT_SELECTED_DEVICE);

std::string device_meta_line(std::string_view meta, std::uint16_t vid, std::uint16_t pid) {
  std::string out(meta);
  out += " \xC2\xB7 ";  // U+00B7 MIDDLE DOT between blanks
  out += hex4(vid);
  out += ':';
  out += hex4(pid);
  return out;
}

std::string devices_json(const std::vector<DeviceOffer>& list, DevicePair current) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const DeviceOffer& d = list[i];
    if (i != 0) out += ',';
    out += "{\"name\":";
    out += json_quote(d.name);
    out += ",\"meta\":";
    out += json_quote(device_meta_line(d.meta, d.vid, d.pid));
    out += ",\"vid\":\"";
    out += hex4(d.vid);
    out += "\",\"pid\":\"";
    out += hex4(d.pid);
    out += "\",\"inUse\":";
    out += d.in_use ? "true" : "false";
    out += ",\"current\":";
    out += (DevicePair{d.vid, d.pid} == current) ? "true" : "false";
    out += '}';
  }
  out += ']';
  return out;
}

bool update_device_offer(const SharedState& state, const device::DeviceRecord& record) {
  // Read before taking the list's lock: the two locks are never held together.
  DevicePair current = selected_device();
  DeviceOffer entry{record.name.empty() ? std::string(UNNAMED_DEVICE) : record.name, record.meta,
                    record.vendor_id, record.product_id, record.in_use};
  const bool selected = DevicePair{entry.vid, entry.pid} == current;
  std::optional<std::string> text = DEVICE_LIST.with([&](std::vector<DeviceOffer>& list) {
    bool replaced = false;
    // Counted only over the entries before a match. It matters only when nothing matched, and in
    // that case every entry was seen.
    bool selected_listed = false;
    for (DeviceOffer& d : list) {
      if (d.vid == entry.vid && d.pid == entry.pid) {
        d = entry;
        replaced = true;
        break;
      }
      selected_listed |= DevicePair{d.vid, d.pid} == current;
    }
    if (!replaced) {
      // The selected pair's entry does not count against the others' room.
      const std::size_t others = list.size() - (selected_listed ? 1 : 0);
      if (!selected && others >= DEVICE_LIST_CAP) return std::optional<std::string>();
      list.push_back(entry);
    }
    // Rendered while the lock is held, so the text matches exactly the list this update produced.
    return std::optional<std::string>(devices_json(list, current));
  });
  if (!text) return false;
  state.last_devices->set(*text);
  state.events.send(UiEvent{"devices", std::move(*text)});
  return true;
}

DevicePair selected_device() {
  return SELECTED_DEVICE.get();
}

void select_device(std::uint16_t vid, std::uint16_t pid) {
  DevicePair wanted{vid, pid};
  bool changed = SELECTED_DEVICE.with([&](DevicePair& stored) {
    if (stored == wanted) return false;
    stored = wanted;
    return true;
  });
  if (!changed) return;
  // Counter first, so a woken session sees the new value.
  RECONNECT_SEQ.fetch_add(1);
  RECONNECT_NOTIFY.notify_waiters();
}

void clear_device_offer() {
  DEVICE_LIST.set({});
}

}  // namespace tarvellon
