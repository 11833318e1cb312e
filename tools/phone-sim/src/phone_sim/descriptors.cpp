/*
 * Parses and inspects descriptor sets. Two lines of hex text become a DescriptorSet, which is
 * checked by the protocol descriptor-tree parser and against wTotalLength. load_descriptor_file
 * hands a whole file to parse_descriptor_hex and adds the path to any error, while
 * default_descriptor_set parses a built-in text once. endpoints() and has_alternate() walk the raw
 * configuration bytes the same way: byte 0 of each descriptor is its length and byte 1 its type.
 * The walk stops at a length below 2 or one running past the end.
 */
#include "phone_sim/descriptors.hpp"

#include <fstream>
#include <sstream>

#include "protocol/descriptor_tree.hpp"

namespace tarvellon::phonesim {

namespace {

// Returns -1 for anything that is not a hex digit, upper or lower case.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Blank-separated hex bytes; nothing when a token is not exactly two hex digits.
std::optional<Bytes> parse_hex_line(std::string_view line) {
  // A blank line gives an empty result, not an error. Carriage returns count as blanks, so CRLF
  // text parses; "0a1b" or "0a 1" fails.
  Bytes out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size()) break;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j - i != 2) return std::nullopt;
    const int hi = hex_digit(line[i]);
    const int lo = hex_digit(line[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    i = j;
  }
  return out;
}

}  // namespace

Bytes DescriptorSet::blob() const {
  Bytes out = device;
  out.insert(out.end(), config.begin(), config.end());
  return out;
}

// idVendor sits at bytes 8..9, little-endian; parsing guarantees the 18 bytes this needs.
std::uint16_t DescriptorSet::vendor_id() const {
  return static_cast<std::uint16_t>(device[8] | (device[9] << 8));
}

std::uint16_t DescriptorSet::product_id() const {
  return static_cast<std::uint16_t>(device[10] | (device[11] << 8));
}

// Each interface descriptor (type 4) sets the interface and alternate that the following endpoint
// descriptors (type 5) inherit; endpoints before any interface get 0 and 0.
std::vector<EndpointInfo> DescriptorSet::endpoints() const {
  std::vector<EndpointInfo> out;
  std::uint8_t iface = 0, alt = 0;
  for (std::size_t at = 0; at + 2 <= config.size();) {
    const std::size_t len = config[at];
    if (len < 2 || at + len > config.size()) break;
    const std::uint8_t type = config[at + 1];
    if (type == 4 && len >= 9) {
      iface = config[at + 2];
      alt = config[at + 3];
    } else if (type == 5 && len >= 7) {
      out.push_back({config[at + 2], config[at + 3],
                     static_cast<std::uint16_t>(config[at + 4] | (config[at + 5] << 8)),
                     config[at + 6], iface, alt});
    }
    at += len;
  }
  return out;
}

bool DescriptorSet::has_alternate(std::uint8_t interface, std::uint8_t alternate) const {
  for (std::size_t at = 0; at + 2 <= config.size();) {
    const std::size_t len = config[at];
    if (len < 2 || at + len > config.size()) break;
    if (config[at + 1] == 4 && len >= 9 && config[at + 2] == interface &&
        config[at + 3] == alternate)
      return true;
    at += len;
  }
  return false;
}

Result<DescriptorSet> parse_descriptor_hex(std::string_view text) {
  std::vector<Bytes> lines;
  std::size_t line_no = 0;
  // Blank lines are skipped but still counted, so error line numbers match the text from 1. A last
  // line without a line feed is still read.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++line_no;
    auto bytes = parse_hex_line(line);
    if (!bytes) return Error("line " + std::to_string(line_no) + ": not hex");
    if (!bytes->empty()) lines.push_back(std::move(*bytes));
  }
  if (lines.size() != 2 || lines[0].size() != DEVICE_DESCRIPTOR_LEN)
    return Error("expected two lines of hex bytes");
  DescriptorSet set{std::move(lines[0]), std::move(lines[1])};
  auto tree = protocol::parse_descriptor_tree(set.blob());
  if (!tree) return Error(protocol::wire_error_text(tree.error())).context("descriptor tree");
  // wTotalLength is bytes 2..3 of the configuration set, little-endian.
  const std::size_t total = static_cast<std::size_t>(set.config[2] | (set.config[3] << 8));
  if (total != set.config.size())
    return Error("configuration set length differs from wTotalLength");
  return set;
}

Result<DescriptorSet> load_descriptor_file(const std::string& path) {
  // Binary mode passes carriage returns through, and parse_hex_line skips them.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(path + ": cannot read");
  std::ostringstream text;
  text << in.rdbuf();
  return parse_descriptor_hex(text.str()).context(path);
}

const DescriptorSet& default_descriptor_set() {
  // testdata/gip/045e_02ea.hex; a unit test keeps the two equal.
  static const DescriptorSet set = [] {
    auto parsed = parse_descriptor_hex(
        "12 01 00 02 ff 47 d0 40 5e 04 ea 02 08 04 01 02 03 01\n"
        "09 02 60 00 03 01 00 a0 fa 09 04 00 00 02 ff 47 d0 00 07 05 02 03 40 00 04 07 05 82 03 40 "
        "00 04 09 04 01 00 00 ff 47 d0 00 09 04 01 01 02 ff 47 d0 00 07 05 03 01 e4 00 01 07 05 83 "
        "01 40 00 01 09 04 02 00 00 ff 47 d0 00 09 04 02 01 02 ff 47 d0 00 07 05 04 02 40 00 00 07 "
        "05 84 02 40 00 00\n");
    return std::move(parsed).value();
  }();
  return set;
}

// For example, {0x0a, 0xff} gives "0a ff".
std::string hex_bytes(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace tarvellon::phonesim
