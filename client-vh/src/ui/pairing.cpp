/*
 * Passes the pairing code into and out of the shared state's pairing_code holder.
 */
#include "ui/pairing.hpp"

#include <utility>

namespace tarvellon {

void set_pairing_code(const SharedState& state, std::string code) {
  state.pairing_code->set(std::move(code));
}

std::optional<std::string> take_pairing_code(const SharedState& state) {
  return state.pairing_code->take();
}

}  // namespace tarvellon
