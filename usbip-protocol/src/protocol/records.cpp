/*
 * Builds and reads the big-endian USB/IP operation messages: operation headers, device records,
 * import requests and replies, and device list replies. exported_device turns a validated
 * DescriptorTree into the ExportedDevice these encoders write, filling bus position, speed and
 * sysfs path with fixed values. Encoders that carry texts return a WireError when a text leaves no
 * room for its terminating zero. Decoders take fixed-size spans and cannot fail.
 */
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

// Where each field starts in a device record (big-endian).
constexpr std::size_t kPathAt = 0;
// Worked offsets: path and busid fill 0..287, then busnum is at 288, devnum at 292, speed at 296,
// and the ids at 300, 302 and 304. Six single bytes follow at 306..311, so the record is 312
// bytes, as the assert checks.
constexpr std::size_t kBusidAt = kPathAt + PATH_FIELD_SIZE;
constexpr std::size_t kBusnumAt = kBusidAt + BUSID_FIELD_SIZE;
constexpr std::size_t kDevnumAt = kBusnumAt + 4;
constexpr std::size_t kSpeedAt = kDevnumAt + 4;
constexpr std::size_t kIdVendorAt = kSpeedAt + 4;
constexpr std::size_t kIdProductAt = kIdVendorAt + 2;
constexpr std::size_t kBcdDeviceAt = kIdProductAt + 2;
constexpr std::size_t kDeviceClassAt = kBcdDeviceAt + 2;
constexpr std::size_t kDeviceSubClassAt = kDeviceClassAt + 1;
constexpr std::size_t kDeviceProtocolAt = kDeviceSubClassAt + 1;
constexpr std::size_t kConfigurationValueAt = kDeviceProtocolAt + 1;
constexpr std::size_t kNumConfigurationsAt = kConfigurationValueAt + 1;
constexpr std::size_t kNumInterfacesAt = kNumConfigurationsAt + 1;
static_assert(kBusnumAt == 288 && kNumInterfacesAt + 1 == DEVICE_RECORD_SIZE);

// Where each field starts in an operation header (big-endian).
constexpr std::size_t kOpVersionAt = 0;
constexpr std::size_t kOpCodeAt = 2;
constexpr std::size_t kOpStatusAt = 4;
// A device list reply: the number of devices follows the operation header.
constexpr std::size_t kDevlistCountLen = 4;

// Copies the text into a zeroed field; the text must leave room for one terminating zero.
std::optional<WireError> put_text(std::uint8_t* field, std::size_t size, std::string_view name,
                                  std::string_view text) {
  // The text must be strictly shorter than the field: with size 32, 31 bytes fit with one zero
  // after them, while 32 bytes fail.
  if (text.size() >= size) return WireError(StringTooLong{name, size, text.size()});
  std::copy(text.begin(), text.end(), field);
  // The rest of the field is zeroed here, so callers need not pass a zeroed buffer.
  std::fill(field + text.size(), field + size, std::uint8_t{0});
  return std::nullopt;
}

std::string get_text(std::span<const std::uint8_t> field) {
  auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  // Reads up to the first zero byte, or the whole field when there is none, as lossy UTF-8.
  return utf8_lossy(field.subspan(0, static_cast<std::size_t>(end - field.begin())));
}

// Stops at the first text that does not fit; bytes already written stay in out, but each caller
// then returns the error instead of out.
std::optional<WireError> put_device_record(std::uint8_t* out, const ExportedDevice& d) {
  if (auto e = put_text(out + kPathAt, PATH_FIELD_SIZE, "path", d.path)) return e;
  if (auto e = put_text(out + kBusidAt, BUSID_FIELD_SIZE, "busid", d.busid)) return e;
  bytes::put_be32(out + kBusnumAt, d.busnum);
  bytes::put_be32(out + kDevnumAt, d.devnum);
  bytes::put_be32(out + kSpeedAt, d.speed);
  bytes::put_be16(out + kIdVendorAt, d.idVendor);
  bytes::put_be16(out + kIdProductAt, d.idProduct);
  bytes::put_be16(out + kBcdDeviceAt, d.bcdDevice);
  out[kDeviceClassAt] = d.bDeviceClass;
  out[kDeviceSubClassAt] = d.bDeviceSubClass;
  out[kDeviceProtocolAt] = d.bDeviceProtocol;
  out[kConfigurationValueAt] = d.bConfigurationValue;
  out[kNumConfigurationsAt] = d.bNumConfigurations;
  out[kNumInterfacesAt] = d.bNumInterfaces;
  return std::nullopt;
}

void put_op_header(std::uint8_t* out, const OpHeader& h) {
  bytes::put_be16(out + kOpVersionAt, h.version);
  bytes::put_be16(out + kOpCodeAt, h.code);
  bytes::put_be32(out + kOpStatusAt, h.status);
}

}  // namespace

ExportedDevice exported_device(const DescriptorTree& tree) {
  ExportedDevice d;
  d.path = std::string(kPath);
  d.busid = std::string(EXPORTED_BUSID);
  // Bus number, device number, speed and path are the same for every exported device; only the
  // descriptor fields vary.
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
  // Status 0; the device record follows the header directly.
  put_op_header(out.data(), OpHeader{USBIP_VERSION, OP_REP_IMPORT, 0});
  if (auto e = put_device_record(out.data() + OP_HEADER_SIZE, device)) return *std::move(e);
  return out;
}

WireResult<std::vector<std::uint8_t>> encode_devlist_reply(
    std::span<const ExportedDevice> devices) {
  std::size_t size = OP_HEADER_SIZE + kDevlistCountLen;
  // Each device takes its record plus one interface entry per bNumInterfaces. For example, two
  // devices with 1 and 3 interfaces need header + 4 + 2 × 312 + 4 × INTERFACE_ENTRY_SIZE bytes.
  for (const auto& d : devices)
    size += DEVICE_RECORD_SIZE + INTERFACE_ENTRY_SIZE * d.bNumInterfaces;
  std::vector<std::uint8_t> out(size, 0);
  put_op_header(out.data(), OpHeader{USBIP_VERSION, OP_REP_DEVLIST, 0});
  bytes::put_be32(out.data() + OP_HEADER_SIZE, static_cast<std::uint32_t>(devices.size()));
  std::size_t off = OP_HEADER_SIZE + kDevlistCountLen;
  for (const auto& d : devices) {
    // A text that does not fit fails the whole reply; no partial list is returned.
    if (auto e = put_device_record(out.data() + off, d)) return *std::move(e);
    // Interface class, subclass and protocol are not carried: every entry stays four zeros.
    off += DEVICE_RECORD_SIZE + INTERFACE_ENTRY_SIZE * d.bNumInterfaces;
  }
  return out;
}

// The fixed-extent span guarantees DEVICE_RECORD_SIZE bytes, so every offset read below is in
// range.
ExportedDevice decode_device_record(std::span<const std::uint8_t, DEVICE_RECORD_SIZE> record) {
  const std::uint8_t* r = record.data();
  ExportedDevice d;
  d.path = get_text(record.subspan(kPathAt, PATH_FIELD_SIZE));
  d.busid = get_text(record.subspan(kBusidAt, BUSID_FIELD_SIZE));
  d.busnum = bytes::be32(r + kBusnumAt);
  d.devnum = bytes::be32(r + kDevnumAt);
  d.speed = bytes::be32(r + kSpeedAt);
  d.idVendor = bytes::be16(r + kIdVendorAt);
  d.idProduct = bytes::be16(r + kIdProductAt);
  d.bcdDevice = bytes::be16(r + kBcdDeviceAt);
  d.bDeviceClass = r[kDeviceClassAt];
  d.bDeviceSubClass = r[kDeviceSubClassAt];
  d.bDeviceProtocol = r[kDeviceProtocolAt];
  d.bConfigurationValue = r[kConfigurationValueAt];
  d.bNumConfigurations = r[kNumConfigurationsAt];
  d.bNumInterfaces = r[kNumInterfacesAt];
  return d;
}

std::array<std::uint8_t, OP_HEADER_SIZE> encode_op_header(const OpHeader& header) {
  std::array<std::uint8_t, OP_HEADER_SIZE> out{};
  put_op_header(out.data(), header);
  return out;
}

OpHeader decode_op_header(std::span<const std::uint8_t, OP_HEADER_SIZE> b) {
  return OpHeader{bytes::be16(b.data() + kOpVersionAt), bytes::be16(b.data() + kOpCodeAt),
                  bytes::be32(b.data() + kOpStatusAt)};
}

Expected<void, WireError> request_version_check(const OpHeader& header) {
  // Only the version is checked; code and status are left to the caller.
  if (header.version != USBIP_VERSION) return WireError(InvalidValue{"version", header.version});
  return {};
}

std::string decode_busid_field(std::span<const std::uint8_t, BUSID_FIELD_SIZE> field) {
  return get_text(field);
}

std::array<std::uint8_t, OP_HEADER_SIZE> encode_devlist_request() {
  // A device list request is a bare header with status 0.
  return encode_op_header(OpHeader{USBIP_VERSION, OP_REQ_DEVLIST, 0});
}

WireResult<std::array<std::uint8_t, IMPORT_REQUEST_SIZE>> encode_import_request(
    std::string_view busid) {
  std::array<std::uint8_t, IMPORT_REQUEST_SIZE> out{};
  put_op_header(out.data(), OpHeader{USBIP_VERSION, OP_REQ_IMPORT, 0});
  // A busid that leaves no room for its terminator fails before any request is returned.
  if (auto e = put_text(out.data() + OP_HEADER_SIZE, BUSID_FIELD_SIZE, "busid", busid)) {
    return *std::move(e);
  }
  return out;
}

}  // namespace tarvellon::protocol
