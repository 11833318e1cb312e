// The protocol layer keeps its errors typed (callers match on them and print their debug forms);
// they become `tarvellon::Error` texts at the edge.
#pragma once

#include "base/error.hpp"

namespace tarvellon::protocol {
using ::tarvellon::Expected;
}  // namespace tarvellon::protocol
