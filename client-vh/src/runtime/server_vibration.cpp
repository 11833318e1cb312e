/*
 * Turns a server's vibration request into a list of timed steps and plays them one rumble packet
 * at a time through the haptics link's injector, telling the server how each step went.
 * play_server_vibration first refuses a request whose token differs from the claimed one with a
 * single NO_PATH report and no packet. Otherwise, for each step, it builds a rumble packet with
 * the task's next sequence number, waits for its completion, maps the outcome to a report code,
 * reports it and sleeps for the step's duration. The first step that does not play ends the
 * request, and its report is marked last.
 */
#include "runtime/server_vibration.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "host/log.hpp"
#include "wire/messages.hpp"

namespace tarvellon {
namespace {

// Formats the token as lowercase hex with a 0x prefix for the log, e.g. 6699 gives 0x1a2b; 16
// bytes hold the longest 32-bit value, 0xffffffff, and its terminator.
std::string hex_token(std::uint32_t token) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(token));
  return buf;
}

std::string levels_list(const MotorLevels& levels) {
  std::string out = "[";
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(levels[i]);
  }
  return out + "]";
}

}  // namespace

std::vector<VibrationStep> server_vibration_steps(const HapticRequest& request) {
  if (request.mode == 1) return {VibrationStep{request.levels, 0}};
  std::vector<VibrationStep> steps;
  // With repeat 2, on_ms 100 and off_ms 50, this gives six steps: levels for 100, silence for 50,
  // levels for 100, silence for 50, levels for 100, silence for 0.
  const unsigned repetitions = static_cast<unsigned>(request.repeat) + 1;
  steps.reserve(repetitions * 2);
  for (unsigned j = 0; j < repetitions; ++j) {
    steps.push_back(VibrationStep{request.levels, request.on_ms});
    // The final silence lasts 0 ms, so the player stops the motors without a trailing pause.
    const bool last = j + 1 == repetitions;
    steps.push_back(VibrationStep{MotorLevels{}, last ? std::uint16_t{0} : request.off_ms});
  }
  return steps;
}

std::int32_t vibration_result(const InjectOutcome& outcome) {
  switch (outcome.kind) {
    case InjectOutcome::Kind::failed:
      return VIBRATION_NO_PATH;
    case InjectOutcome::Kind::no_completion:
      return VIBRATION_NO_COMPLETION;
    case InjectOutcome::Kind::completed:
      return outcome.status < 0 ? VIBRATION_REFUSED : VIBRATION_PLAYED;
  }
  // Reached only if kind holds a value outside the enumerators; it is reported as no path.
  return VIBRATION_NO_PATH;
}

asio::awaitable<void> send_vibration_report(ServerMessageSink& server, std::uint32_t token,
                                            std::uint32_t request_id, std::int32_t result,
                                            const MotorLevels& levels, std::uint8_t step,
                                            bool last) {
  wire::VibrationReport report;
  report.token = token;
  report.request_id = request_id;
  report.result = result;
  report.levels = levels;
  report.step = step;
  report.last = last;
  std::vector<std::uint8_t> body = wire::build_vibration_report(report);
  Status written = co_await server.write_message(std::move(body));
  if (!written)
    peer_log("0x42 no enviado",
             "0x42 (#" + std::to_string(request_id) + ") no enviado: " + written.error().text());
}

asio::awaitable<void> play_server_vibration(const HapticRequest& request, std::uint32_t token,
                                            HapticsLink& link, const EventBus::Sender& events,
                                            GipSequence& seq) {
  const std::string id = std::to_string(request.id);
  if (request.token != token) {
    peer_log("0x41 sin camino", "0x41 #" + id + " para el token " + hex_token(request.token) +
                                    ", pero el reclamado es " + hex_token(token) + ": sin camino");
    const MotorLevels silent{};
    co_await send_vibration_report(*link.server, token, request.id, VIBRATION_NO_PATH, silent, 0,
                                   true);
    co_return;
  }

  // Only the low four bits of the mask reach the rumble packet and the log.
  const auto mask = static_cast<std::uint8_t>(request.mask & 0x0F);
  const std::vector<VibrationStep> steps = server_vibration_steps(request);
  peer_log("vibración pedida", "vibración pedida por el servidor (#" + id + ", modo " +
                                   std::to_string(request.mode) + ", máscara " + mask_text(mask) +
                                   ", niveles " + levels_list(request.levels) + ")");

  for (std::size_t i = 0; i < steps.size(); ++i) {
    const VibrationStep& step = steps[i];
    const GipRumble packet = build_gip_rumble(seq.next(), mask, step.levels);
    InjectOutcome outcome =
        co_await inject_and_wait(*link.injector, packet, PATTERN_COMPLETION_WAIT);
    const std::int32_t result = vibration_result(outcome);
    if (result == VIBRATION_PLAYED) publish_haptic(events, step.levels);

    // A step that failed is also the last one the server hears of, because the loop returns right
    // after reporting it.
    const bool last = result != VIBRATION_PLAYED || i + 1 == steps.size();
    // Step numbers count modulo 256 on the wire.
    const auto number = static_cast<std::uint8_t>((i + 1) & 0xFF);
    co_await send_vibration_report(*link.server, token, request.id, result, step.levels, number,
                                   last);
    if (result != VIBRATION_PLAYED) {
      peer_log("háptica remota falló",
               "háptica remota #" + id + ": falló (status " + std::to_string(result) + ")");
      co_return;
    }
    // Steps of 0 ms, such as mode 1's single step or the final silence, move on without a sleep.
    if (step.ms > 0) {
      const std::chrono::milliseconds pause(step.ms);
      co_await link.sleep(pause);
    }
  }
  peer_log("háptica remota enviada", "háptica remota #" + id + ": enviada");
}

}  // namespace tarvellon
