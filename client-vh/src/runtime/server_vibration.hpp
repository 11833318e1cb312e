// Vibration requested by the server: the steps of a request, their playing on the haptics task
// and the reports that tell the server how each step went.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <vector>

#include "host/shared_state.hpp"
#include "runtime/commands.hpp"
#include "runtime/gip_rumble.hpp"
#include "runtime/haptics_link.hpp"

namespace tarvellon {

// Result codes of a vibration report.
inline constexpr std::int32_t VIBRATION_PLAYED = 0;          // completed with status >= 0
inline constexpr std::int32_t VIBRATION_REPLACED = 1;        // a newer hold replaced it
inline constexpr std::int32_t VIBRATION_NO_PATH = -1;        // foreign token, or injection failed
inline constexpr std::int32_t VIBRATION_REFUSED = -2;        // negative completion status
inline constexpr std::int32_t VIBRATION_NO_COMPLETION = -3;  // nothing within 2 s

struct VibrationStep {
  MotorLevels levels;
  std::uint16_t ms;
  friend bool operator==(const VibrationStep&, const VibrationStep&) = default;
};

// Mode 1: the request's levels for 0 ms. Any other mode: repeat + 1 times the levels for on_ms
// then silence for off_ms, the last silence lasting 0 ms.
std::vector<VibrationStep> server_vibration_steps(const HapticRequest& request);

// The report code for what became of one packet.
std::int32_t vibration_result(const InjectOutcome& outcome);

// Sends one MSG_VIBRATION_REPORT carrying `token`. A write error is logged
// ("0x42 (#id) no enviado: ...") and otherwise ignored.
asio::awaitable<void> send_vibration_report(ServerMessageSink& server, std::uint32_t token,
                                            std::uint32_t request_id, std::int32_t result,
                                            const MotorLevels& levels, std::uint8_t step,
                                            bool last);

// Plays one request to its end on the haptics task, with that task's packet counter `seq`;
// every outcome goes to the server as reports and to the log. A request for another token than
// `token` is refused without a packet.
asio::awaitable<void> play_server_vibration(const HapticRequest& request, std::uint32_t token,
                                            HapticsLink& link, const EventBus::Sender& events,
                                            GipSequence& seq);

}  // namespace tarvellon
