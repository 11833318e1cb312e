#include "update/updates_dir.hpp"

#include "platform/paths.hpp"

namespace tarvellon {

std::string updates_dir() {
  const std::string base = platform::program_data_dir().value_or("./Tarvellon");
  return base + "/updates";
}

std::string updates_dir(const UpdateClientOptions& options) {
  return options.updates_folder ? *options.updates_folder : updates_dir();
}

bool is_installer_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The state file is written just before the installer starts: an installer under its name
  // would be overwritten with it.
  if (name == UPDATE_STATE_FILE || name == INSTALL_LOG_FILE) return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace tarvellon
