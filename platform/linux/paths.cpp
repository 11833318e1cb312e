/*
 * Finds where per-user data and the program's own files live, and creates folders. The data root
 * comes from environment variables, and the program folder is placed under it. The executable's
 * path is read from the /proc/self/exe link. make_private_dir creates a folder that only its owner
 * may use, and builds any missing parents with make_dirs.
 */
#include "platform/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/env.hpp"

namespace tarvellon::platform {

// The first source that env_nonempty yields wins; for example, with only HOME=/home/u set the
// result is /home/u/.local/share.
std::optional<std::string> local_app_data() {
  if (auto v = env_nonempty("LOCALAPPDATA")) return v;
  if (auto v = env_nonempty("XDG_DATA_HOME")) return v;
  if (auto home = env_nonempty("HOME")) return *home + "/.local/share";
  return std::nullopt;
}

std::optional<std::string> program_data_dir() {
  auto root = local_app_data();
  if (!root) return std::nullopt;
  return *root + "/Tarvellon";
}

std::optional<std::string> linked_executable_path(const std::string& exe_link) {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink(exe_link, ec).string();
  if (ec) return std::nullopt;
  constexpr std::string_view deleted = " (deleted)";
  if (!path.ends_with(deleted)) return path;
  // A file really named so is the running one itself; the kernel's mark names another file or
  // none.
  struct stat running {};
  struct stat named {};
  // A matching device and inode mean that the suffix is part of the running file's real name, so
  // it is kept.
  if (::stat(exe_link.c_str(), &running) == 0 && ::stat(path.c_str(), &named) == 0 &&
      running.st_dev == named.st_dev && running.st_ino == named.st_ino) {
    return path;
  }
  // For example, "/opt/app (deleted)" becomes "/opt/app".
  path.resize(path.size() - deleted.size());
  return path;
}

std::optional<std::string> executable_path() {
  return linked_executable_path("/proc/self/exe");
}

std::optional<std::string> executable_dir() {
  auto exe = executable_path();
  if (!exe) return std::nullopt;
  return std::filesystem::path(*exe).parent_path().string();
}

bool make_dirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Success is judged by is_directory, so a folder that already exists still counts.
  return std::filesystem::is_directory(dir, ec);
}

bool make_private_dir(const std::string& dir) {
  // The common case, an existing folder, costs one failed mkdir and one stat.
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  // ENOENT means a parent folder is missing: the parents are built with default modes, then mkdir
  // is tried again.
  if (errno == ENOENT) {
    const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
    if (parent.empty() || !make_dirs(parent.string())) return false;
    if (::mkdir(dir.c_str(), 0700) == 0) return true;
  }
  if (errno != EEXIST) return false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // An existing folder that is open to group or others is narrowed to 0700.
  if ((st.st_mode & 077) != 0) (void)::chmod(dir.c_str(), 0700);
  return true;
}

}  // namespace tarvellon::platform
