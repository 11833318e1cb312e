#include "runtime/haptics.hpp"

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "host/log.hpp"
#include "host/runtime.hpp"
#include "runtime/server_vibration.hpp"

namespace tarvellon {
namespace {

using CommandRx = async::Channel<HapticCommand>::Receiver;
using RequestRx = async::Channel<HapticRequest>::Receiver;

// The head of one queue as the task sees it: an item already taken out but not yet handled
// (still "waiting" for every purpose), or the knowledge that the queue is closed.
template <class T>
struct QueueHead {
  std::optional<T> item;
  bool closed = false;

  // Takes the next item into the head when it holds none, without waiting.
  void fill(typename async::Channel<T>::Receiver& rx) {
    if (item || closed) return;
    std::optional<T> out;
    switch (rx.try_recv(out)) {
      case async::TryRecv::item:
        item = std::move(out);
        break;
      case async::TryRecv::closed:
        closed = true;
        break;
      case async::TryRecv::empty:
        break;
    }
  }
  // The next waiting item, without waiting for a new one.
  std::optional<T> take(typename async::Channel<T>::Receiver& rx) {
    fill(rx);
    std::optional<T> out = std::move(item);
    item.reset();
    return out;
  }
};

struct HapticsRun {
  CommandRx commands;
  RequestRx requests;
  QueueHead<HapticCommand> command_head;
  QueueHead<HapticRequest> request_head;
  HapticsLink link;
  SharedState state;
  std::uint32_t token = 0;
  GipSequence seq;
  std::minstd_rand coin;
};

void reply(HapticCommand& command, Result<std::string> answer) {
  // Nobody waiting any more: the answer is dropped.
  command.reply.send(std::move(answer));
}

// Takes a received value (or failure) of one racing receive into its queue head. Returns whether
// it was cancelled before it got anything.
template <class T>
bool absorb(const std::exception_ptr& failure, std::optional<T>& received, QueueHead<T>& head) {
  if (failure) {
    if (is_operation_aborted(failure)) return true;
    std::rethrow_exception(failure);
  }
  if (received) {
    head.item = std::move(received);
  } else {
    head.closed = true;
  }
  return false;
}

// Waits until either queue yields an item or is closed. Both receives may finish at once: what
// each got is kept in its head, so nothing is lost.
asio::awaitable<void> wait_either(HapticsRun& run) {
  // The racing receives run on one strand, so the loser's cancellation never races its wait.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto command_op = asio::co_spawn(strand, run.commands.recv(), asio::experimental::deferred);
  auto request_op = asio::co_spawn(strand, run.requests.recv(), asio::experimental::deferred);
  auto group =
      asio::experimental::make_parallel_group(std::move(command_op), std::move(request_op));
  auto [order, command_failure, command, request_failure, request] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  const bool command_cancelled = absorb(command_failure, command, run.command_head);
  const bool request_cancelled = absorb(request_failure, request, run.request_head);
  // Both cancelled: the task itself is being cancelled.
  if (command_cancelled && request_cancelled)
    throw asio::system_error(asio::error::operation_aborted);
}

// Commands are passed by reference: GCC 12 may destroy a by-value argument written inside a
// co_await expression twice.
asio::awaitable<void> handle_vibrate(HapticsRun& run, HapticCommand& command) {
  const std::optional<GipMotor> motor = find_gip_motor(command.motor);
  if (!motor) {
    reply(command, Error("motor desconocido: " + command.motor));
    co_return;
  }
  const std::optional<std::vector<PatternStep>> steps = pattern_steps(command.pattern);
  if (!steps) {
    reply(command, Error("patrón desconocido: " + command.pattern));
    co_return;
  }

  std::optional<std::string> failure;
  for (const PatternStep& step : *steps) {
    const MotorLevels levels = single_motor_levels(*motor, step.percent);
    const GipRumble packet = build_gip_rumble(run.seq.next(), motor->mask, levels);
    InjectOutcome outcome =
        co_await inject_and_wait(*run.link.injector, packet, PATTERN_COMPLETION_WAIT);
    if (outcome.kind == InjectOutcome::Kind::failed) {
      failure = outcome.error;
    } else if (outcome.kind == InjectOutcome::Kind::no_completion) {
      failure = "sin completion del servidor en 2 s";
    } else if (outcome.status < 0) {
      failure = "el mando rechazó el 0x09 (status " + std::to_string(outcome.status) + ")";
    }
    if (failure) break;
    publish_haptic(run.state.events, levels);
    if (step.ms > 0) {
      const std::chrono::milliseconds pause(step.ms);
      co_await run.link.sleep(pause);
    }
  }

  const std::string mask = mask_text(motor->mask);
  app_log("háptica por el puente: motor " + command.motor + " (bit de máscara " + mask +
          "), patrón " + command.pattern + ": " + (failure ? "falló: " + *failure : "enviado"));
  if (failure) {
    reply(command, Error(*failure));
  } else {
    reply(command, "GIP 0x09, bit " + mask);
  }
}

// `ahead_of_vibrate`: played because a vibrate command came up behind it while merging.
asio::awaitable<void> play_rumble(HapticsRun& run, HapticCommand& command, bool ahead_of_vibrate) {
  const GipRumble packet = build_gip_rumble(run.seq.next(), 0x0F, command.levels);
  InjectOutcome outcome =
      co_await inject_and_wait(*run.link.injector, packet, RUMBLE_COMPLETION_WAIT);
  switch (outcome.kind) {
    case InjectOutcome::Kind::failed:
      reply(command, Error(outcome.error));
      break;
    case InjectOutcome::Kind::no_completion:
      reply(command,
            Error(ahead_of_vibrate ? "sin completion" : "sin completion del servidor en 1 s"));
      break;
    case InjectOutcome::Kind::completed:
      if (outcome.status < 0) {
        reply(command,
              Error("el mando rechazó el 0x09 (status " + std::to_string(outcome.status) + ")"));
      } else {
        publish_haptic(run.state.events, command.levels);
        reply(command, std::string("niveles"));
      }
      break;
  }
}

// Keeps only the newest of the rumble commands waiting in a row, so the controller follows the
// latest levels; each replaced one is still answered.
asio::awaitable<void> handle_rumble(HapticsRun& run, HapticCommand& first) {
  HapticCommand held = std::move(first);
  for (;;) {
    std::optional<HapticCommand> next = run.command_head.take(run.commands);
    if (!next) {
      co_await play_rumble(run, held, false);
      co_return;
    }
    if (next->kind == HapticCommand::KIND_RUMBLE) {
      reply(held, std::string("sustituido"));
      held = std::move(*next);
      continue;
    }
    co_await play_rumble(run, held, true);
    co_await handle_vibrate(run, *next);
    co_return;
  }
}

asio::awaitable<void> handle_command(HapticsRun& run, HapticCommand& command) {
  if (command.kind == HapticCommand::KIND_RUMBLE) {
    co_await handle_rumble(run, command);
  } else {
    co_await handle_vibrate(run, command);
  }
}

asio::awaitable<void> play_request(HapticsRun& run, const HapticRequest& request) {
  co_await play_server_vibration(request, run.token, run.link, run.state.events, run.seq);
}

// Of the hold requests waiting in a row only the newest is played; the others are reported as
// replaced.
asio::awaitable<void> handle_request(HapticsRun& run, const HapticRequest& request) {
  if (request.mode != 1) {
    co_await play_request(run, request);
    co_return;
  }
  HapticRequest held = request;
  for (;;) {
    std::optional<HapticRequest> next = run.request_head.take(run.requests);
    if (!next) {
      co_await play_request(run, held);
      co_return;
    }
    if (next->mode == 1) {
      const MotorLevels silent{};
      co_await send_vibration_report(*run.link.server, run.token, held.id, VIBRATION_REPLACED,
                                     silent, 0, true);
      held = *next;
      continue;
    }
    co_await play_request(run, held);
    co_await play_request(run, *next);
    co_return;
  }
}

}  // namespace

asio::awaitable<void> haptics_task(CommandRx commands, RequestRx requests, HapticsLink link,
                                   SharedState state, std::uint32_t token) {
  HapticsRun run{std::move(commands),
                 std::move(requests),
                 {},
                 {},
                 std::move(link),
                 std::move(state),
                 token,
                 GipSequence{},
                 std::minstd_rand{std::random_device{}()}};
  for (;;) {
    run.command_head.fill(run.commands);
    run.request_head.fill(run.requests);
    if (run.command_head.closed || run.request_head.closed) co_return;
    const bool has_command = run.command_head.item.has_value();
    const bool has_request = run.request_head.item.has_value();
    if (!has_command && !has_request) {
      co_await wait_either(run);
      continue;
    }
    // Both ready: a coin decides, so that neither queue starves.
    const bool take_command = has_command && (!has_request || (run.coin() & 1U) != 0);
    if (take_command) {
      HapticCommand command = std::move(*run.command_head.item);
      run.command_head.item.reset();
      co_await handle_command(run, command);
    } else {
      HapticRequest request = *run.request_head.item;
      run.request_head.item.reset();
      co_await handle_request(run, request);
    }
  }
}

}  // namespace tarvellon
