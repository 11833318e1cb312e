/*
 * Runs the action channel between the page, the server and the controller's rumble motors.
 * action_task first announces the ActionState, then waits on its commands. Page records are merged
 * into the state and re-announced. Server requests are semicolon-separated key=value records that
 * may change the motor or mode, reset the sticks or play a named pattern step by step. Each
 * request gets a reply with the whole state, and every accepted change is also published to the UI
 * as an action event.
 */
#include "runtime/actions.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "base/utf8.hpp"
#include "host/json_text.hpp"
#include "runtime/gip_rumble.hpp"
#include "runtime/server_vibration.hpp"
#include "wire/messages.hpp"

namespace tarvellon {
namespace {

struct Piece {
  std::string_view key;                   // trimmed
  std::optional<std::string_view> value;  // trimmed; nothing without "="
};

// Every ';' splits, including a trailing one: "a=1;" yields a second piece with an empty key and
// no value. Only the first '=' separates, so "k=a=b" gives key "k" and value "a=b".
std::vector<Piece> split_record(std::string_view record) {
  std::vector<Piece> pieces;
  for (;;) {
    const std::size_t end = record.find(';');
    const std::string_view piece = record.substr(0, end);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pieces.push_back(Piece{trim_unicode_space(piece), std::nullopt});
    } else {
      pieces.push_back(
          Piece{trim_unicode_space(piece.substr(0, eq)), trim_unicode_space(piece.substr(eq + 1))});
    }
    if (end == std::string_view::npos) break;
    record.remove_prefix(end + 1);
  }
  return pieces;
}

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> accepted) {
  for (std::string_view a : accepted)
    if (value == a) return true;
  return false;
}

// The bridge pattern a server's pattern word selects.
std::optional<std::string_view> pattern_for(std::string_view word) {
  if (word == "pulse") return "pulso";
  if (word == "burst") return "rafaga";
  if (word == "soft") return "suave";
  if (word == "strong") return "fuerte";
  return std::nullopt;
}

void publish_action(const SharedState& shared, std::string json) {
  UiEvent event{"action", std::move(json)};
  shared.events.send(std::move(event));
}

struct ActionRun {
  HapticsLink link;
  SharedState shared;
  std::uint32_t token = 0;
  ActionState state;
  GipSequence seq;  // independent of the haptics task's counter
};

// A failed announcement or reply is dropped: the next one carries the whole state again.
asio::awaitable<void> send_reply(ActionRun& run, std::uint32_t request_tag, std::string text) {
  std::vector<std::uint8_t> body = wire::build_action_reply(run.token, request_tag, text);
  Status written = co_await run.link.server->write_message(std::move(body));
  (void)written;
}

asio::awaitable<void> play_pattern(ActionRun& run, std::string_view pattern,
                                   std::uint32_t request_tag) {
  std::optional<GipMotor> motor = find_gip_motor(run.state.motor);
  // A motor name from a page record that is none of the four plays on the left main motor.
  if (!motor) motor = find_gip_motor("lm");
  // The pattern arrives here only through pattern_for, so it is one of that function's four bridge
  // names.
  const std::vector<PatternStep> steps = *pattern_steps(pattern);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const MotorLevels levels = single_motor_levels(*motor, steps[i].percent);
    const GipRumble packet = build_gip_rumble(run.seq.next(), motor->mask, levels);
    InjectOutcome outcome =
        co_await inject_and_wait(*run.link.injector, packet, PATTERN_COMPLETION_WAIT);
    const std::int32_t result = vibration_result(outcome);
    if (result == VIBRATION_PLAYED) publish_haptic(run.shared.events, levels);
    // The report marked last is either the first step that failed or the final step. With three
    // steps that all play, reports 1 and 2 carry last false and report 3 carries true.
    const bool last = result != VIBRATION_PLAYED || i + 1 == steps.size();
    // The report holds the step number in one byte, counting from 1 and wrapping at 256, so step
    // 256 is reported as 0.
    const auto number = static_cast<std::uint8_t>((i + 1) & 0xFF);
    co_await send_vibration_report(*run.link.server, run.token, request_tag, result, levels, number,
                                   last);
    // A step that did not play ends the pattern, with no later steps and no pause.
    if (result != VIBRATION_PLAYED) co_return;
    if (steps[i].ms > 0) {
      const std::chrono::milliseconds pause(steps[i].ms);
      co_await run.link.sleep(pause);
    }
  }
}

asio::awaitable<void> handle_server_request(ActionRun& run, const std::string& text,
                                            std::uint32_t request_tag) {
  bool understood = false;
  // Any motor value other than the four accepted names is ignored and leaves the state unchanged.
  if (auto motor = action_value(text, "vibration.motor");
      motor && is_one_of(*motor, {"lt", "lm", "rm", "rt"})) {
    run.state.motor = *motor;
    understood = true;
    publish_action(run.shared, "{\"motor\":" + json_quote(*motor) + "}");
  }
  if (auto mode = action_value(text, "vibration.mode");
      mode && is_one_of(*mode, {"trig", "main", "off"})) {
    run.state.mode = *mode;
    understood = true;
    publish_action(run.shared, "{\"mode\":" + json_quote(*mode) + "}");
  }
  // sticks.reset counts with or without a value; only its first occurrence publishes, because the
  // loop stops there.
  for (const Piece& piece : split_record(text)) {
    if (piece.key == "sticks.reset") {
      understood = true;
      publish_action(run.shared, "{\"reset\":true}");
      break;
    }
  }
  std::optional<std::string_view> pattern;
  // An unknown pattern word leaves pattern empty, so it does not count toward understood.
  if (auto word = action_value(text, "vibration.pattern")) pattern = pattern_for(*word);
  if (pattern) {
    understood = true;
    publish_action(run.shared, "{\"pattern\":" + json_quote(*pattern) + "}");
    // The reply below waits until the whole pattern has played or stopped.
    co_await play_pattern(run, *pattern, request_tag);
  }

  std::string answer = action_state_text(run.state);
  // A request with nothing understood still gets the full state; for "foo=1" the reply is the
  // state text followed by ";error=unknown-action".
  if (!understood) answer += ";error=unknown-action";
  co_await send_reply(run, request_tag, std::move(answer));
}

}  // namespace

std::string action_state_text(const ActionState& state) {
  return "vibration.motor=" + state.motor + ";vibration.mode=" + state.mode +
         ";vibration.available=" + (state.available ? "1" : "0") + ";vibration.via=" + state.via;
}

std::optional<std::string> action_value(std::string_view record, std::string_view key) {
  for (const Piece& piece : split_record(record))
    if (piece.value && piece.key == key) return std::string(*piece.value);
  return std::nullopt;
}

void apply_page_record(ActionState& state, std::string_view record) {
  // Unlike server requests, page values are stored without checking them against known names;
  // pieces without '=' and unknown keys are skipped.
  for (const Piece& piece : split_record(record)) {
    if (!piece.value) continue;
    const std::string_view value = *piece.value;
    if (piece.key == "vibration.motor") {
      state.motor = value;
    } else if (piece.key == "vibration.mode") {
      state.mode = value;
    } else if (piece.key == "vibration.via") {
      state.via = value;
    } else if (piece.key == "vibration.available") {
      // Only the exact text "1" makes vibration available; any other value, "true" included, sets
      // it unavailable.
      state.available = value == "1";
    }
  }
}

asio::awaitable<void> action_task(async::Channel<ActionCommand>::Receiver commands,
                                  HapticsLink link, SharedState state, std::uint32_t token) {
  ActionRun run{std::move(link), std::move(state), token, {}, {}};
  std::string announcement = action_state_text(run.state);
  // Announcements that answer no server request are sent with request tag 0.
  co_await send_reply(run, 0, std::move(announcement));
  for (;;) {
    std::optional<ActionCommand> command = co_await commands.recv();
    // A closed command channel ends the task.
    if (!command) co_return;
    if (auto* page = std::get_if<ActionCommand::FromPage>(&command->source)) {
      apply_page_record(run.state, page->text);
      std::string text = action_state_text(run.state);
      co_await send_reply(run, 0, std::move(text));
    } else {
      const auto& server = std::get<ActionCommand::FromServer>(command->source);
      co_await handle_server_request(run, server.text, server.request_tag);
    }
  }
}

}  // namespace tarvellon
