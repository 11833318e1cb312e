#include "host/data_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/process.hpp"

namespace tarvellon {

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

DataFileRead read_data_file(const std::string& path) {
  DataFileRead out;
  // O_NONBLOCK: a FIFO put in place of the file must not hold the reader forever.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    const int err = errno;
    out.state = err == ENOENT                                     ? DataFileRead::State::missing
                : err == EMFILE || err == ENFILE || err == ENOMEM ? DataFileRead::State::busy
                                                                  : DataFileRead::State::unreadable;
    if (err != ENOENT) out.error = os_error_text(err);
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    out.state = DataFileRead::State::unreadable;
    out.error = os_error_text(errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.state = DataFileRead::State::unreadable;
    out.error = os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return out;
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.state = errno == ENOMEM ? DataFileRead::State::busy : DataFileRead::State::unreadable;
      out.error = os_error_text(errno);
      out.bytes.clear();
      return out;
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  out.state = DataFileRead::State::read;
  return out;
}

Status replace_data_file(const std::string& path, const std::string& tmp_path,
                         std::string_view bytes, mode_t mode) {
  // A leftover (or planted) temporary file is removed, never opened: unlink takes a link away
  // without touching what it points to.
  if (::unlink(tmp_path.c_str()) != 0 && errno != ENOENT) return Error(os_error_text(errno));
  platform::UniqueFd fd(
      ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return Error(os_error_text(errno));
  auto fail = [&](int err) {
    fd.reset();
    ::unlink(tmp_path.c_str());
    return Error(os_error_text(err));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // On disk before it replaces the old file, so a crash leaves the old or the new text whole.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) return Error(os_error_text(errno));
  return {};
}

Status move_data_file_aside(const std::string& path, const std::string& aside_path) {
  if (::rename(path.c_str(), aside_path.c_str()) == 0) return {};
  const int err = errno;
  // A file cannot replace a folder (or a non-empty folder anything): the older copy goes.
  if (err != EISDIR && err != ENOTDIR && err != ENOTEMPTY && err != EEXIST)
    return Error(os_error_text(err));
  std::error_code ec;
  std::filesystem::remove_all(aside_path, ec);
  if (ec) return Error(os_error_text(ec.value()));
  if (::rename(path.c_str(), aside_path.c_str()) != 0) return Error(os_error_text(errno));
  return {};
}

Result<std::string> keep_data_file_aside(const std::string& path, const std::string& aside_path) {
  for (unsigned number = 0;; ++number) {
    std::string name = number == 0 ? aside_path : aside_path + "." + std::to_string(number);
    // Fails rather than replace a name that exists, whatever it is (a link included).
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0)
      return name;
    if (errno != EEXIST) return Error(os_error_text(errno));
  }
}

}  // namespace tarvellon
