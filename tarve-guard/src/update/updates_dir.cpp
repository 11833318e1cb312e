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

}  // namespace tarvellon
