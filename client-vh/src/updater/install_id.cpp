#include "updater/install_id.hpp"

#include <cstdint>
#include <span>
#include <string_view>

#include "noise/crypto.hpp"
#include "update/file_hash.hpp"
#include "updater/update_files.hpp"

namespace tarvellon {

namespace {

// Fixed for this program: the same machine gives the same identifier on every start, and
// another program's identifier for it cannot be linked to ours.
constexpr std::string_view INSTALL_ID_KEY = "tarvellon-puente update installation id v1";
constexpr std::size_t INSTALL_ID_BYTES = 16;

std::string_view trim_ascii_space(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::optional<std::string> installation_id(const std::string& machine_id_path) {
  std::optional<std::string> content = read_whole_file(machine_id_path);
  if (!content) return std::nullopt;
  const std::string_view id = trim_ascii_space(*content);
  if (id.empty()) return std::nullopt;
  noise::Secret32 mac = noise::hmac_sha256(bytes_of(INSTALL_ID_KEY), {bytes_of(id)});
  return hex_lower(mac.view().first(INSTALL_ID_BYTES));
}

}  // namespace tarvellon
