#include "platform/paths.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/env.hpp"

namespace tarvellon::platform {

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

std::optional<std::string> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p.string();
}

std::optional<std::string> executable_dir() {
  auto exe = executable_path();
  if (!exe) return std::nullopt;
  return std::filesystem::path(*exe).parent_path().string();
}

bool make_dirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return std::filesystem::is_directory(dir, ec);
}

}  // namespace tarvellon::platform
