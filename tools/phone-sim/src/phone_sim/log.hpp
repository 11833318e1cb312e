// The simulated phone's log: one line per event on standard error, "phone-sim HH:MM:SS.mmm text".
#pragma once

#include <string>

namespace tarvellon::phonesim {

void sim_log(const std::string& text);

}  // namespace tarvellon::phonesim
