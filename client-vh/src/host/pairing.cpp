/*
 * Hands the pending pairing code to and from the shared page state's slot; taking it empties the
 * slot.
 */
#include "host/pairing.hpp"

#include <utility>

namespace tarvellon {

void set_pairing_code(const SharedPageState& state, std::string code) {
  state.pairing_code->set(std::move(code));
}

std::optional<std::string> take_pairing_code(const SharedPageState& state) {
  return state.pairing_code->take();
}

}  // namespace tarvellon
