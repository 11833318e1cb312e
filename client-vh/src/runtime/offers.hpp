// The devices the server offers in the current session and the one the user chose. The offer
// list is shown to the page as the "devices" event; a new choice makes the session reconnect so
// that it claims the chosen device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "device/records.hpp"
#include "runtime/state.hpp"

namespace tarvellon {

// What the page shows when a device record carries no name.
inline constexpr const char* UNNAMED_DEVICE = "Dispositivo";

struct DevicePair {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  friend bool operator==(const DevicePair&, const DevicePair&) = default;
};

// The device every start of the program selects.
inline constexpr DevicePair DEFAULT_SELECTED_DEVICE{0x3285, 0x0689};

struct DeviceOffer {
  std::string name;  // the record's name, or UNNAMED_DEVICE when it is empty
  std::string meta;  // the record's description, unchanged
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  bool in_use = false;
  friend bool operator==(const DeviceOffer&, const DeviceOffer&) = default;
};

// A phone offers the controllers plugged into it: a handful. Records of further pairs are not
// listed (the selected pair always finds a place beyond these), so a phone that sends thousands
// of distinct records costs a short list per record, not a growing one.
inline constexpr std::size_t DEVICE_LIST_CAP = 16;

// Offers of the current session in the order their (vid, pid) first arrived; one per pair; at
// most DEVICE_LIST_CAP entries besides the selected pair's.
extern Locked<std::vector<DeviceOffer>>& DEVICE_LIST;
// The pair the user wants; memory only.
extern Locked<DevicePair>& SELECTED_DEVICE;

// "{meta} · {vid}:{pid}" with both ids as hex4. Never fails.
std::string device_meta_line(std::string_view meta, std::uint16_t vid, std::uint16_t pid);

// The "devices" event text for `list`, marking the entry equal to `current`. Never fails.
std::string devices_json(const std::vector<DeviceOffer>& list, DevicePair current);

// Replaces the record's entry in place, or appends it while the list has room (the selected
// pair always has room), keeps the new text in last_devices and sends it as "devices"; a record
// of a new pair that finds no room changes and sends nothing. Returns whether the list took the
// record. Never fails.
bool update_device_offer(const SharedState& state, const device::DeviceRecord& record);

// The stored pair. Never fails.
DevicePair selected_device();

// Stores a new pair and signals a reconnect; the pair already stored changes nothing.
void select_device(std::uint16_t vid, std::uint16_t pid);

// Empties DEVICE_LIST; publishes nothing. Never fails.
void clear_device_offer();

}  // namespace tarvellon
