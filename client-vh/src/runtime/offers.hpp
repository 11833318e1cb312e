// The devices the server offers in the current session and the one the user chose. The offer
// list is shown to the page as the "devices" event; a new choice makes the session reconnect so
// that it claims the chosen device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/records.hpp"
#include "host/shared_state.hpp"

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

// Offers of the current session in the order their (vid, pid) first arrived; one per pair.
extern Locked<std::vector<DeviceOffer>>& DEVICE_LIST;
// The pair the user wants; memory only.
extern Locked<DevicePair>& SELECTED_DEVICE;

// Four lowercase hexadecimal digits. Never fails.
std::string hex4(std::uint16_t value);

// "{meta} · {vid}:{pid}" with both ids as hex4. Never fails.
std::string device_meta_line(std::string_view meta, std::uint16_t vid, std::uint16_t pid);

// The "devices" event text for `list`, marking the entry equal to `current`. Never fails.
std::string devices_json(const std::vector<DeviceOffer>& list, DevicePair current);

// Adds or replaces (in place) the record's entry, keeps the new text in last_devices and sends
// it as "devices". Never fails.
void update_device_offer(const SharedState& state, const device::DeviceRecord& record);

// The stored pair. Never fails.
DevicePair selected_device();

// Stores a new pair and signals a reconnect; the pair already stored changes nothing.
void select_device(std::uint16_t vid, std::uint16_t pid);

// Empties DEVICE_LIST; publishes nothing. Never fails.
void clear_device_offer();

}  // namespace tarvellon
