#include "updater/update_install.hpp"

namespace tarvellon {

// Nothing is downloaded yet in this build, so there is never an update to hand over.
void apply_pending_update_at_exit() {}

}  // namespace tarvellon
