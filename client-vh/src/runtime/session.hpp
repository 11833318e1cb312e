// One session with the server, from the connect to its end: the offer, the chosen device's
// descriptors, the local USB/IP server, the driver's attach, and for each import the claim and
// the attachment. After the driver lets go the device is attached again on the same listener
// and claimed on a fresh link with the same token.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "device/records.hpp"
#include "protocol/wire_error.hpp"
#include "runtime/state.hpp"

namespace tarvellon {

// "0x" and lowercase hexadecimal digits without leading zeros ("0x0" for zero). Never fails.
std::string hex_token(std::uint32_t value);

// The "meta" event text for the chosen record, the selected pair and the server's name (the
// address when the name is empty). Never fails.
std::string meta_json(const device::DeviceRecord& record, std::uint16_t vid, std::uint16_t pid,
                      std::string_view server_name, std::string_view address);

// "{meta} {name} ({vid}:{pid})", the text the status lists for an offered device. Never fails.
std::string offered_text(const device::DeviceRecord& record);

// The descriptor parser's error under the context "árbol de descriptores". Never fails.
Error descriptor_tree_context(const protocol::WireError& error);

// The exported device's descriptor blob from a decompressed descriptor dump: what follows its
// head, clipped to the device and configuration descriptors; nothing when the dump is shorter
// than its head. Never fails.
std::optional<std::span<const std::uint8_t>> descriptor_blob(std::span<const std::uint8_t> dump);

// Runs one session to its end. Success: a reconnect was requested. Errors: the connect's, a
// send's or read's, "registro de dispositivo ilegible", "volcado de descriptores ilegible",
// "árbol de descriptores: ...", the listener's, "claim: ...", "sesión con el servidor terminada".
asio::awaitable<Status> run_session(SharedState state, std::string address, std::string client_name,
                                    std::uint16_t usbip_port);

}  // namespace tarvellon
