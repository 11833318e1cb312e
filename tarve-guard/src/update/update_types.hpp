// What an update check yields, and the fixed values of the update service's contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvellon {

// The running version; the page shows it too.
inline constexpr std::string_view APP_VERSION = "1.0.0";
// The error text of check_and_download that means "no newer version".
inline constexpr const char* UP_TO_DATE = "__al_dia__";
inline constexpr long UPDATE_HTTP_TIMEOUT_SECS = 10;
// A transfer that moves less than one byte a second for this long is abandoned, so a silent
// server cannot hold a check, a download or the exit path for good.
inline constexpr long UPDATE_STALL_SECS = 30;
// The longest a check or a re-confirmation may take from start to end: a reply that trickles in
// just fast enough to pass the stall rule would otherwise hold it (and the exit path) for days.
// A download has no such bound, since an installer may be large.
inline constexpr long UPDATE_CHECK_TIMEOUT_SECS = 60;
// The longest check reply read; a real one is a few hundred bytes.
inline constexpr std::uint64_t MAX_CHECK_REPLY_BYTES = std::uint64_t{1} << 20;
// The longest installer written when the offer gives no size.
inline constexpr std::uint64_t MAX_UNSIZED_DOWNLOAD_BYTES = std::uint64_t{2} << 30;
// One read while downloading and while hashing.
inline constexpr std::size_t DOWNLOAD_CHUNK = 65536;
// This build's name for itself in the update request.
inline constexpr const char* UPDATE_PLATFORM = "linux";

// A validated offer from the update service.
struct UpdateOffer {
  std::string version;
  std::string filename;  // a plain file name inside the updates folder
  std::string url;
  std::string sha256;  // lowercase hexadecimal
  std::optional<std::string> notes;
  std::uint64_t size = 0;  // 0: not given
  bool mandatory = false;
  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

// A downloaded installer whose digest matched its offer.
struct PendingUpdate {
  UpdateOffer offer;
  std::string installer_path;
  friend bool operator==(const PendingUpdate&, const PendingUpdate&) = default;
};

// Where the update service and the updates folder are, and the transfers' limits. Defaults: the
// address this build was configured with, the system's trusted certificates, the per-user
// updates folder, the limits above.
struct UpdateClientOptions {
  std::string base_url = default_update_base_url();
  // A file of trusted CA certificates used instead of the system's; empty: the system's.
  std::string ca_file;
  // Replaces updates_dir() when set.
  std::optional<std::string> updates_folder;
  long connect_timeout_secs = UPDATE_HTTP_TIMEOUT_SECS;
  long stall_secs = UPDATE_STALL_SECS;
  long check_timeout_secs = UPDATE_CHECK_TIMEOUT_SECS;
  std::uint64_t max_unsized_download = MAX_UNSIZED_DOWNLOAD_BYTES;

  // The service address given at build time (the TARVELLON_UPDATE_BASE_URL CMake setting).
  // Never fails.
  static std::string default_update_base_url();
};

}  // namespace tarvellon
