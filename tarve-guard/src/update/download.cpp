// check_and_download: reuse, resume or fetch the offered installer and prove it by its digest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "update/check.hpp"
#include "update/file_hash.hpp"
#include "update/https_get.hpp"
#include "update/updates_dir.hpp"
#include "update/version.hpp"

namespace tarvellon {

namespace {

constexpr const char* BAD_FILE_NAME =
    "nombre de fichero de la actualización no válido: debe ser un nombre simple, sin carpetas";

Error system_error_text(int err) {
  return Error(std::system_category().message(err));
}

// The installer file being written, opened for appending (resume) or truncated. It never grows
// past the offered size, or without one past `max_unsized`, so a longer body cannot fill the disk.
class InstallerFile : public BodySink {
 public:
  InstallerFile(std::string path, std::uint64_t offered_size, std::uint64_t max_unsized)
      : path_(std::move(path)),
        sized_(offered_size != 0),
        size_limit_(sized_ ? offered_size : max_unsized) {}
  InstallerFile(const InstallerFile&) = delete;
  InstallerFile& operator=(const InstallerFile&) = delete;
  ~InstallerFile() override { close(); }

  Status open_append(std::uint64_t current_length) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd_ < 0) return system_error_text(errno);
    resuming_ = true;
    length_ = current_length;
    return {};
  }
  Status open_truncated() {
    close();
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return system_error_text(errno);
    length_ = 0;
    return {};
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // A server that answers a range request with the whole file: start again from byte 0.
  Status begin(long status) override {
    if (resuming_ && status == 200) return open_truncated();
    return {};
  }

  Result<bool> write(std::span<const char> bytes) override {
    bool more = true;
    const std::uint64_t room = size_limit_ - std::min(length_, size_limit_);
    if (bytes.size() > room) {
      if (!sized_) {
        too_long_ = true;
        return body_too_long(size_limit_);
      }
      // What was kept fails its digest unless it is the offered installer.
      bytes = bytes.first(static_cast<std::size_t>(room));
      more = false;
    }
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return system_error_text(errno);
      if (n == 0) return Error("failed to write whole buffer");
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      length_ += static_cast<std::uint64_t>(n);
    }
    return more;
  }

  // Whether the body ran past the limit of an installer of unknown size.
  [[nodiscard]] bool too_long() const { return too_long_; }

 private:
  std::string path_;
  bool sized_;
  std::uint64_t size_limit_;
  bool too_long_ = false;
  int fd_ = -1;
  bool resuming_ = false;
  std::uint64_t length_ = 0;
};

std::uint64_t current_length(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

Result<PendingUpdate> check_and_download(const std::string& install_id,
                                         const UpdateClientOptions& options) {
  auto checked = check_update(install_id, options);
  if (!checked) return std::move(checked).error();
  if (!*checked) return Error(UP_TO_DATE);
  UpdateOffer offer = std::move(**checked);
  if (!is_newer_version(offer.version, APP_VERSION)) return Error(UP_TO_DATE);
  // The name is joined to our folder: anything but a plain name could point elsewhere, and an
  // installer under one of the folder's own names would be overwritten by that file.
  if (!is_installer_file_name(offer.filename)) return Error(BAD_FILE_NAME);

  const std::string dir = updates_dir(options);
  {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error(ec.message());
  }
  const std::string target = dir + "/" + offer.filename;

  if (::access(target.c_str(), F_OK) == 0) {
    auto digest = file_sha256_hex(target);
    if (digest && *digest == offer.sha256) {
      return PendingUpdate{std::move(offer), target};
    }
  }

  const std::uint64_t have = current_length(target);
  const bool resume = offer.size != 0 && have != 0 && have < offer.size;
  InstallerFile file(target, offer.size, options.max_unsized_download);
  if (Status s = resume ? file.open_append(have) : file.open_truncated(); !s) {
    return std::move(s).error();
  }
  // Only the stall rule bounds a download: a large installer on a slow line may take long.
  if (Status s = https_get(offer.url, options, resume ? std::optional(have) : std::nullopt,
                           /*time_limit_secs=*/0, file);
      !s) {
    // What was written stays for the next attempt, unless it ran past the limit.
    if (file.too_long()) {
      file.close();
      std::remove(target.c_str());
    }
    return std::move(s).error();
  }
  file.close();

  auto digest = file_sha256_hex(target);
  if (!digest) return std::move(digest).error();
  if (*digest != offer.sha256) {
    std::remove(target.c_str());
    return Error("sha256 no coincide: esperado " + offer.sha256 + ", obtenido " + *digest);
  }
  return PendingUpdate{std::move(offer), target};
}

}  // namespace tarvellon
