#include "protocol/records.hpp"

#include <algorithm>
#include <optional>

#include "protocol/byte_order.hpp"

namespace tarvellon::protocol {
namespace {

constexpr std::uint32_t kBusnum = 1;
constexpr std::uint32_t kDevnum = 2;
constexpr std::uint32_t kSpeedFull = 2;
constexpr std::string_view kPath = "/sys/devices/platform/vhci_hcd.0/usb1/1-1";

// Copies the text into a zeroed field; the text must leave room for one terminating zero.
std::optional<WireError> put_text(std::uint8_t* field, std::size_t size, std::string_view name,
                                  std::string_view text) {
  if (text.size() >= size) return WireError(StringTooLong{name, size, text.size()});
  std::copy(text.begin(), text.end(), field);
  std::fill(field + text.size(), field + size, std::uint8_t{0});
  return std::nullopt;
}

std::string get_text(std::span<const std::uint8_t> field) {
  auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  return utf8_lossy(field.subspan(0, static_cast<std::size_t>(end - field.begin())));
}

std::optional<WireError> put_device_record(std::uint8_t* out, const ExportedDevice& d) {
  if (auto e = put_text(out, PATH_FIELD_SIZE, "path", d.path)) return e;
  if (auto e = put_text(out + 256, BUSID_FIELD_SIZE, "busid", d.busid)) return e;
  bytes::put_be32(out + 288, d.busnum);
  bytes::put_be32(out + 292, d.devnum);
  bytes::put_be32(out + 296, d.speed);
  bytes::put_be16(out + 300, d.idVendor);
  bytes::put_be16(out + 302, d.idProduct);
  bytes::put_be16(out + 304, d.bcdDevice);
  out[306] = d.bDeviceClass;
  out[307] = d.bDeviceSubClass;
  out[308] = d.bDeviceProtocol;
  out[309] = d.bConfigurationValue;
  out[310] = d.bNumConfigurations;
  out[311] = d.bNumInterfaces;
  return std::nullopt;
}

void put_op_header(std::uint8_t* out, const OpHeader& h) {
  bytes::put_be16(out, h.version);
  bytes::put_be16(out + 2, h.code);
  bytes::put_be32(out + 4, h.status);
}

}  // namespace

ExportedDevice exported_device(const DescriptorTree& tree) {
  ExportedDevice d;
  d.path = std::string(kPath);
  d.busid = std::string(EXPORTED_BUSID);
  d.busnum = kBusnum;
  d.devnum = kDevnum;
  d.speed = kSpeedFull;
  d.idVendor = tree.idVendor;
  d.idProduct = tree.idProduct;
  d.bcdDevice = tree.bcdDevice;
  d.bDeviceClass = tree.bDeviceClass;
  d.bDeviceSubClass = tree.bDeviceSubClass;
  d.bDeviceProtocol = tree.bDeviceProtocol;
  d.bConfigurationValue = tree.bConfigurationValue;
  d.bNumConfigurations = tree.bNumConfigurations;
  d.bNumInterfaces = tree.bNumInterfaces;
  return d;
}

WireResult<std::array<std::uint8_t, DEVICE_RECORD_SIZE>> encode_device_record(
    const ExportedDevice& device) {
  std::array<std::uint8_t, DEVICE_RECORD_SIZE> out{};
  if (auto e = put_device_record(out.data(), device)) return *std::move(e);
  return out;
}

WireResult<std::array<std::uint8_t, IMPORT_REPLY_SIZE>> encode_import_reply(
    const ExportedDevice& device) {
  std::array<std::uint8_t, IMPORT_REPLY_SIZE> out{};
  put_op_header(out.data(), OpHeader{USBIP_VERSION, OP_REP_IMPORT, 0});
  if (auto e = put_device_record(out.data() + OP_HEADER_SIZE, device)) return *std::move(e);
  return out;
}

WireResult<std::vector<std::uint8_t>> encode_devlist_reply(
    std::span<const ExportedDevice> devices) {
  std::size_t size = OP_HEADER_SIZE + 4;
  for (const auto& d : devices)
    size += DEVICE_RECORD_SIZE + INTERFACE_ENTRY_SIZE * d.bNumInterfaces;
  std::vector<std::uint8_t> out(size, 0);
  put_op_header(out.data(), OpHeader{USBIP_VERSION, OP_REP_DEVLIST, 0});
  bytes::put_be32(out.data() + OP_HEADER_SIZE, static_cast<std::uint32_t>(devices.size()));
  std::size_t off = OP_HEADER_SIZE + 4;
  for (const auto& d : devices) {
    if (auto e = put_device_record(out.data() + off, d)) return *std::move(e);
    // Interface class, subclass and protocol are not carried: every entry stays four zeros.
    off += DEVICE_RECORD_SIZE + INTERFACE_ENTRY_SIZE * d.bNumInterfaces;
  }
  return out;
}

ExportedDevice decode_device_record(std::span<const std::uint8_t, DEVICE_RECORD_SIZE> record) {
  const std::uint8_t* r = record.data();
  ExportedDevice d;
  d.path = get_text(record.subspan(0, PATH_FIELD_SIZE));
  d.busid = get_text(record.subspan(256, BUSID_FIELD_SIZE));
  d.busnum = bytes::be32(r + 288);
  d.devnum = bytes::be32(r + 292);
  d.speed = bytes::be32(r + 296);
  d.idVendor = bytes::be16(r + 300);
  d.idProduct = bytes::be16(r + 302);
  d.bcdDevice = bytes::be16(r + 304);
  d.bDeviceClass = r[306];
  d.bDeviceSubClass = r[307];
  d.bDeviceProtocol = r[308];
  d.bConfigurationValue = r[309];
  d.bNumConfigurations = r[310];
  d.bNumInterfaces = r[311];
  return d;
}

std::array<std::uint8_t, OP_HEADER_SIZE> encode_op_header(const OpHeader& header) {
  std::array<std::uint8_t, OP_HEADER_SIZE> out{};
  put_op_header(out.data(), header);
  return out;
}

OpHeader decode_op_header(std::span<const std::uint8_t, OP_HEADER_SIZE> b) {
  return OpHeader{bytes::be16(b.data()), bytes::be16(b.data() + 2), bytes::be32(b.data() + 4)};
}

Expected<void, WireError> request_version_check(const OpHeader& header) {
  if (header.version != USBIP_VERSION) return WireError(InvalidValue{"version", header.version});
  return {};
}

std::string decode_busid_field(std::span<const std::uint8_t, BUSID_FIELD_SIZE> field) {
  return get_text(field);
}

std::array<std::uint8_t, OP_HEADER_SIZE> encode_devlist_request() {
  return encode_op_header(OpHeader{USBIP_VERSION, OP_REQ_DEVLIST, 0});
}

WireResult<std::array<std::uint8_t, IMPORT_REQUEST_SIZE>> encode_import_request(
    std::string_view busid) {
  std::array<std::uint8_t, IMPORT_REQUEST_SIZE> out{};
  put_op_header(out.data(), OpHeader{USBIP_VERSION, OP_REQ_IMPORT, 0});
  if (auto e = put_text(out.data() + OP_HEADER_SIZE, BUSID_FIELD_SIZE, "busid", busid)) {
    return *std::move(e);
  }
  return out;
}


}  // namespace tarvellon::protocol
