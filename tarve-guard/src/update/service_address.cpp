// The only file built with the configured service address.
#include "update/update_types.hpp"

#ifndef TARVELLON_UPDATE_BASE_URL
#error "TARVELLON_UPDATE_BASE_URL must be set by the build"
#endif

namespace tarvellon {

std::string UpdateClientOptions::default_update_base_url() {
  return TARVELLON_UPDATE_BASE_URL;
}

}  // namespace tarvellon
