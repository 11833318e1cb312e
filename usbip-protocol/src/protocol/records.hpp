// The USB/IP operation records (version 1.1.1) of the list/import exchange and the one device
// this server exports. Every integer is big-endian; text fields are zero-padded byte arrays that
// keep room for at least one terminating zero.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "protocol/descriptor_tree.hpp"
#include "protocol/wire_error.hpp"

namespace tarvellon::protocol {

inline constexpr std::uint16_t USBIP_VERSION = 0x0111;
inline constexpr std::uint16_t OP_REQ_DEVLIST = 0x8005;
inline constexpr std::uint16_t OP_REP_DEVLIST = 0x0005;
inline constexpr std::uint16_t OP_REQ_IMPORT = 0x8003;
inline constexpr std::uint16_t OP_REP_IMPORT = 0x0003;

inline constexpr std::size_t OP_HEADER_SIZE = 8;
inline constexpr std::size_t BUSID_FIELD_SIZE = 32;
inline constexpr std::size_t PATH_FIELD_SIZE = 256;
inline constexpr std::size_t DEVICE_RECORD_SIZE = 312;
inline constexpr std::size_t INTERFACE_ENTRY_SIZE = 4;
inline constexpr std::size_t IMPORT_REPLY_SIZE = OP_HEADER_SIZE + DEVICE_RECORD_SIZE;
inline constexpr std::size_t IMPORT_REQUEST_SIZE = OP_HEADER_SIZE + BUSID_FIELD_SIZE;

// The one bus id the server exports and accepts in an import.
inline constexpr std::string_view EXPORTED_BUSID = "1-1";

// OP_REP_IMPORT with status 4 and no device record: the answer to an import of another busid.
inline constexpr std::array<std::uint8_t, OP_HEADER_SIZE> IMPORT_REFUSAL = {0x01, 0x11, 0x00, 0x03,
                                                                            0x00, 0x00, 0x00, 0x04};

struct ExportedDevice {
  std::string path;
  std::string busid;
  std::uint32_t busnum = 0;
  std::uint32_t devnum = 0;
  std::uint32_t speed = 0;
  std::uint16_t idVendor = 0;
  std::uint16_t idProduct = 0;
  std::uint16_t bcdDevice = 0;
  std::uint8_t bDeviceClass = 0;
  std::uint8_t bDeviceSubClass = 0;
  std::uint8_t bDeviceProtocol = 0;
  std::uint8_t bConfigurationValue = 0;
  std::uint8_t bNumConfigurations = 0;
  std::uint8_t bNumInterfaces = 0;
  friend bool operator==(const ExportedDevice&, const ExportedDevice&) = default;
};

// The 8-byte header of every list/import request and reply.
struct OpHeader {
  std::uint16_t version = USBIP_VERSION;
  std::uint16_t code = 0;
  std::uint32_t status = 0;
  friend bool operator==(const OpHeader&, const OpHeader&) = default;
};

// The exported device: fixed path, busid "1-1", bus 1, device 2, full speed, the rest from the
// tree. Never fails.
ExportedDevice exported_device(const DescriptorTree& tree);

// The 320-byte OP_REP_IMPORT; fails only with StringTooLong on "path" or "busid".
WireResult<std::array<std::uint8_t, IMPORT_REPLY_SIZE>> encode_import_reply(
    const ExportedDevice& device);
// OP_REP_DEVLIST: header, count, then each record and its zeroed interface entries; fails with
// the first device's StringTooLong.
WireResult<std::vector<std::uint8_t>> encode_devlist_reply(std::span<const ExportedDevice> devices);

// The 312-byte device record; fails only with StringTooLong on "path" or "busid".
WireResult<std::array<std::uint8_t, DEVICE_RECORD_SIZE>> encode_device_record(
    const ExportedDevice& device);
// A device record read back (client side): text fields cut at their first zero. Never fails.
ExportedDevice decode_device_record(std::span<const std::uint8_t, DEVICE_RECORD_SIZE> record);

// Never fails.
std::array<std::uint8_t, OP_HEADER_SIZE> encode_op_header(const OpHeader& header);
// Never fails; the version is checked separately by request_version_check.
OpHeader decode_op_header(std::span<const std::uint8_t, OP_HEADER_SIZE> bytes);
// InvalidValue on "version" unless the request's version is 0x0111.
Expected<void, WireError> request_version_check(const OpHeader& header);

// The busid field of an import request: the bytes up to the first zero (all 32 without one),
// read as UTF-8 with each invalid sequence replaced by U+FFFD. Never fails.
std::string decode_busid_field(std::span<const std::uint8_t, BUSID_FIELD_SIZE> field);

// Client side: OP_REQ_DEVLIST (the header alone). Never fails.
std::array<std::uint8_t, OP_HEADER_SIZE> encode_devlist_request();
// Client side: OP_REQ_IMPORT with the busid field; fails with StringTooLong on "busid".
WireResult<std::array<std::uint8_t, IMPORT_REQUEST_SIZE>> encode_import_request(
    std::string_view busid);

using ::tarvellon::utf8_lossy;

}  // namespace tarvellon::protocol
