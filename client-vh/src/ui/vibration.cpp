// "/haptics", "/vibrate", "/rumble": the attached controller through the bridge when there is
// one, else (except for "/rumble") the local gamepad.
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "host/json_text.hpp"
#include "host/log.hpp"
#include "host/panic.hpp"
#include "host/runtime.hpp"
#include "runtime/local_vibration.hpp"
#include "ui/query.hpp"
#include "ui/routes.hpp"

namespace tarvellon::ui_routes {

namespace {

using HapticSender = async::Channel<HapticCommand>::Sender;
using HapticReply = async::Oneshot<Result<std::string>>;

// A clone of the running attachment's sender, taken under the lock and used after it.
std::optional<HapticSender> get_haptic_sender(const SharedState& state) {
  return state.haptic_tx->get();
}

LocalVibrator get_local_vibrator() {
  return LOCAL_VIBRATOR.get();
}

// How a local vibrator call went: no error text on success; `call_failed` when the call itself
// ended by a failure rather than returning an error text.
struct LocalOutcome {
  std::optional<std::string> error;
  bool call_failed = false;
};

// Runs a local vibrator job on the interface thread's blocking pool; the interface thread goes
// on answering the page meanwhile.
template <class Job>
asio::awaitable<LocalOutcome> run_local(Job job) {
  LocalOutcome out;
  try {
    Status played = co_await run_blocking(std::move(job));
    if (!played.ok()) out.error = played.error().text();
  } catch (...) {
    out.error = describe_exception(std::current_exception());
    out.call_failed = true;
  }
  co_return out;
}

// Queues `command` on the attachment and waits for its answer. The first member tells whether
// the command was queued at all.
struct BridgeOutcome {
  bool queued = false;
  std::optional<Result<std::string>> reply;  // empty: the reply sender was dropped unanswered
};

asio::awaitable<BridgeOutcome> send_to_bridge(HapticSender sender, HapticCommand command,
                                              HapticReply::Receiver answer) {
  BridgeOutcome out;
  out.queued = sender.send(std::move(command));
  // Our clone must not keep the channel, and with it the queued command, alive.
  { auto dropped = std::move(sender); }
  if (!out.queued) co_return out;
  out.reply = co_await answer.recv();
  co_return out;
}

std::string error_reply(const std::string& text) {
  return "{\"ok\":false,\"error\":" + json_quote(text) + "}";
}

}  // namespace

asio::awaitable<std::string> haptics_body(const SharedState& state) {
  if (auto sender = get_haptic_sender(state)) co_return R"({"available":true,"via":"puente"})";
  LocalVibrator vibrator = get_local_vibrator();
  if (!vibrator) co_return R"({"available":false,"reason":"sin mando adjunto"})";
  // Named before the co_await: GCC 12 mishandles a capturing lambda written inside it.
  auto job = [vibrator = std::move(vibrator)] { return probe_local_vibrator(vibrator); };
  LocalOutcome probe = co_await run_local(std::move(job));
  if (!probe.error) co_return R"({"available":true,"via":"windows"})";
  co_return "{\"available\":false,\"reason\":" + json_quote(*probe.error) + "}";
}

asio::awaitable<std::string> vibrate_body(std::string target, const SharedState& state) {
  std::string motor = query_param(target, "motor");
  std::string pattern = query_param(target, "pattern");
  if (auto sender = get_haptic_sender(state)) {
    auto [reply_tx, reply_rx] = HapticReply::make();
    HapticCommand command{
        std::move(motor), std::move(pattern), std::move(reply_tx), HapticCommand::KIND_VIBRATE, {}};
    BridgeOutcome out =
        co_await send_to_bridge(std::move(*sender), std::move(command), std::move(reply_rx));
    if (!out.queued) co_return R"({"ok":false,"error":"el adjunto terminó"})";
    if (!out.reply) co_return R"({"ok":false,"error":"sin respuesta del puente"})";
    if (!out.reply->ok()) co_return error_reply(out.reply->error().text());
    co_return "{\"ok\":true,\"via\":\"puente\",\"info\":" + json_quote(out.reply->value()) + "}";
  }
  LocalVibrator vibrator = get_local_vibrator();
  if (!vibrator) co_return R"({"ok":false,"error":"sin salida háptica"})";
  app_log("háptica (Windows): motor " + motor + ", patrón " + pattern);
  auto job = [vibrator = std::move(vibrator), motor, pattern] {
    return run_local_vibrator(vibrator, motor, pattern);
  };
  LocalOutcome played = co_await run_local(std::move(job));
  if (!played.error) co_return R"({"ok":true,"via":"windows"})";
  if (!played.call_failed) app_log("háptica (Windows): falló: " + *played.error);
  co_return error_reply(*played.error);
}

asio::awaitable<std::string> rumble_body(std::string target, const SharedState& state) {
  const std::array<std::uint8_t, 4> levels{query_level(target, "lt"), query_level(target, "rt"),
                                           query_level(target, "lm"), query_level(target, "rm")};
  auto sender = get_haptic_sender(state);
  if (!sender) co_return R"({"ok":false,"error":"sin mando adjunto"})";
  auto [reply_tx, reply_rx] = HapticReply::make();
  HapticCommand command{"", "", std::move(reply_tx), HapticCommand::KIND_RUMBLE, levels};
  BridgeOutcome out =
      co_await send_to_bridge(std::move(*sender), std::move(command), std::move(reply_rx));
  if (!out.queued) co_return R"({"ok":false,"error":"el adjunto terminó"})";
  if (!out.reply) co_return R"({"ok":false,"error":"sin respuesta del puente"})";
  if (!out.reply->ok()) co_return error_reply(out.reply->error().text());
  co_return R"({"ok":true})";
}

}  // namespace tarvellon::ui_routes
