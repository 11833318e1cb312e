// Hex texts the stand-in programs print in their logs and replies: the program's own helper.
#pragma once

#include "base/hex.hpp"

namespace tarvellon::tools {

using ::tarvellon::hex4;

}  // namespace tarvellon::tools
