#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "host/async/channel.hpp"
#include "host/log.hpp"
#include "host/publish.hpp"
#include "host/runtime.hpp"
#include "main/bridge.hpp"
#include "platform/thread.hpp"
#include "support/async_run.hpp"
#include "support/temp_dir.hpp"

namespace tarvellon {
namespace {

using namespace std::chrono_literals;

// Listeners that name `port` and hold no socket: the stand-in tasks only look at the port.
UiListeners listeners_at(std::uint16_t port) {
  UiListeners ui;
  ui.port = port;
  return ui;
}

asio::awaitable<void> idle() {
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

// The lines after the last marker line that the supervisor or the failure hook wrote, without
// their time stamps.
std::vector<std::string> lines_after(const std::string& marker) {
  auto lines = recent_log();
  auto mark = std::find_if(lines.rbegin(), lines.rend(), [&](const std::string& l) {
    return l.find(marker) != std::string::npos;
  });
  std::vector<std::string> out;
  for (auto it = mark.base(); it != lines.end(); ++it) {
    if (it->find("puente:") != std::string::npos || it->find("PÁNICO") != std::string::npos)
      out.push_back(it->substr(it->find(' ') + 1));
  }
  return out;
}

TEST(BridgeSupervisor, RestartsTheReconnectLoopHoweverItEndsAndKeepsTheSharedState) {
  test::TempDir dir;
  test::ScopedEnv env("LOCALAPPDATA", dir.path());
  app_log("prueba: supervisor");

  constexpr auto DELAY = 40ms;
  std::mutex mu;
  std::vector<std::uint16_t> ui_ports;
  int updater_starts = 0;
  std::vector<std::uint16_t> loop_ports;
  std::vector<std::chrono::steady_clock::time_point> loop_starts;
  std::vector<OptionalText> status_seen;
  std::promise<void> fourth_started;

  BridgeTasks tasks{
      [&](SharedState, UiListeners ui) -> asio::awaitable<void> {
        {
          std::lock_guard lock(mu);
          ui_ports.push_back(ui.port);
        }
        co_await idle();
      },
      [&](SharedState) -> asio::awaitable<void> {
        {
          std::lock_guard lock(mu);
          ++updater_starts;
        }
        co_await idle();
      },
      [&](SharedState state, std::uint16_t port) -> asio::awaitable<Status> {
        std::size_t n = 0;
        {
          std::lock_guard lock(mu);
          loop_ports.push_back(port);
          loop_starts.push_back(std::chrono::steady_clock::now());
          status_seen.push_back(state.last_status->get());
          n = loop_ports.size();
        }
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        switch (n) {
          case 1:
            publish_status(state, "primer bucle", true);
            co_return Error("rechazado").context("conectar");
          case 2:
            throw std::runtime_error("rueda rota");
          case 3:
            co_return Status();
          default:
            fourth_started.set_value();
            co_await idle();
            co_return Status();
        }
      },
  };

  asio::io_context puente;  // outlives the runtime: the runtime's tasks report back into it
  Runtime rt;
  SideThread interface(INTERFACE_THREAD_NAME);
  asio::co_spawn(puente,
                 bridge_supervisor(rt.executor(), interface.executor(), listeners_at(7580), 3240,
                                   tasks, DELAY),
                 asio::detached);
  std::thread puente_thread([&] { puente.run(); });
  auto started = fourth_started.get_future().wait_for(10s);
  puente.stop();
  puente_thread.join();
  ASSERT_EQ(started, std::future_status::ready);

  std::lock_guard lock(mu);
  EXPECT_EQ(ui_ports, std::vector<std::uint16_t>{7580});
  EXPECT_EQ(updater_starts, 1);
  EXPECT_EQ(loop_ports, (std::vector<std::uint16_t>{3240, 3240, 3240, 3240}));
  for (std::size_t i = 1; i < loop_starts.size(); ++i)
    EXPECT_GE(loop_starts[i] - loop_starts[i - 1], DELAY);
  // The status published by the first loop is still there for the later ones.
  const OptionalText published = R"({"text":"primer bucle","online":true})";
  EXPECT_EQ(status_seen,
            (std::vector<OptionalText>{std::nullopt, published, published, published}));

  EXPECT_EQ(lines_after("prueba: supervisor"),
            (std::vector<std::string>{
                "puente: el bucle principal terminó: Err(conectar: rechazado); reintento en 3 s",
                "PÁNICO en el hilo puente-io: rueda rota",
                "puente: el bucle principal cayó (la tarea falló: rueda rota); reintento en 3 s",
                "puente: el bucle principal terminó: Ok(()); reintento en 3 s",
            }));
}

// The page's requests read and write files and its event stream writes every report it is
// shown: none of that may hold a worker the relay is waiting for. The interface server gets a
// thread of its own, and even holding that thread outright leaves the reconnect loop running.
TEST(BridgeSupervisor, RunsTheInterfaceServerOnItsOwnThreadBesideTheWorkers) {
  std::promise<std::string> ui_thread;
  std::promise<void> loop_restarted;
  std::shared_future<void> restarted = loop_restarted.get_future().share();
  std::promise<bool> held_until_restart;
  int loop_starts = 0;  // touched only by the loop task, one at a time
  BridgeTasks tasks{
      [&, restarted](SharedState, UiListeners) -> asio::awaitable<void> {
        ui_thread.set_value(platform::current_thread_name());
        // Blocks its thread, as a slow file write would.
        held_until_restart.set_value(restarted.wait_for(10s) == std::future_status::ready);
        co_await idle();
      },
      [](SharedState) { return idle(); },
      [&](SharedState, std::uint16_t) -> asio::awaitable<Status> {
        if (++loop_starts == 3) loop_restarted.set_value();
        co_await test::sleep_for(1ms);
        co_return Status();
      },
  };

  asio::io_context puente;
  Runtime rt;
  SideThread interface(INTERFACE_THREAD_NAME);
  asio::co_spawn(
      puente,
      bridge_supervisor(rt.executor(), interface.executor(), listeners_at(7580), 3240, tasks, 10ms),
      asio::detached);
  std::thread puente_thread([&] { puente.run(); });
  const std::string name = ui_thread.get_future().get();
  const bool held = held_until_restart.get_future().get();
  puente.stop();
  puente_thread.join();

  EXPECT_EQ(name, "interfaz");
  EXPECT_TRUE(held);
}

using IntChannel = async::Channel<int>;

// A page task that parks on `rx` (nothing is sent to it until the runtime stops).
asio::awaitable<void> receive_once(std::shared_ptr<IntChannel::Receiver> rx,
                                   std::promise<void>* parking) {
  parking->set_value();
  (void)co_await rx->recv();
}

// Holds its worker until the runtime is told to stop, then sends to the parked page task.
asio::awaitable<void> send_when_stopping(IntChannel::Sender tx, std::promise<void>* running,
                                         std::promise<bool>* sent) {
  running->set_value();
  auto& ctx = static_cast<asio::io_context&>(
      asio::query(co_await asio::this_coro::executor, asio::execution::context));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ctx.stopped() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  sent->set_value(tx.send(1));
}

// The supervisor fails while a page task is parked on a channel the runtime's workers send on:
// that send, made as the runtime stops, finds the interface's context still there.
TEST(RunBridge, StopsBothThreadsBeforeEitherContextGoes) {
  test::TempDir dir;
  test::ScopedEnv env("LOCALAPPDATA", dir.path());
  auto [tx, rx] = IntChannel::make();
  auto receiver = std::make_shared<IntChannel::Receiver>(std::move(rx));
  std::promise<void> parking;
  std::shared_future<void> parked = parking.get_future().share();
  std::promise<void> running;
  std::shared_future<void> sender_running = running.get_future().share();
  std::promise<bool> sent;
  BridgeTasks tasks{
      [&parking, receiver](SharedState, UiListeners) { return receive_once(receiver, &parking); },
      [&running, &sent, tx](SharedState) { return send_when_stopping(tx, &running, &sent); },
      [parked, sender_running](SharedState, std::uint16_t) -> asio::awaitable<Status> {
        // Thrown by the call that makes the loop, once both tasks are under way: the supervisor
        // itself fails.
        (void)parked.wait_for(30s);
        (void)sender_running.wait_for(30s);
        throw std::runtime_error("supervisor roto");
      },
  };
  receiver.reset();
  EXPECT_THROW(run_bridge(UiListeners{}, 0, std::move(tasks)), std::runtime_error);
  auto was_sent = sent.get_future();
  ASSERT_EQ(was_sent.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(was_sent.get());  // the page task was still parked when the runtime stopped
}

// What the runtime's context took with it when it went.
struct ContextEnds {
  std::atomic<bool> interface_gone{false};
  // Whether the interface's context was still there when the only sender went: -1 until then.
  std::atomic<int> interface_there_at_sender_end{-1};
};

// Tells `ends` when the context it is added to is destroyed.
class ContextEndWatch : public asio::execution_context::service {
 public:
  using key_type = ContextEndWatch;
  static inline asio::execution_context::id id;
  ContextEndWatch(asio::execution_context& ctx, std::shared_ptr<ContextEnds> ends)
      : service(ctx), ends_(std::move(ends)) {}
  ~ContextEndWatch() override { ends_->interface_gone = true; }

 private:
  void shutdown() override {}
  std::shared_ptr<ContextEnds> ends_;
};

// The page task of receive_once, watching the end of its own context.
asio::awaitable<void> receive_once_watched(std::shared_ptr<IntChannel::Receiver> rx,
                                           std::promise<void>* parking,
                                           std::shared_ptr<ContextEnds> ends) {
  asio::make_service<ContextEndWatch>(
      asio::query(co_await asio::this_coro::executor, asio::execution::context), ends);
  co_await receive_once(std::move(rx), parking);
}

// Holds the only sender until its frame is destroyed, with the runtime's context, and notes then
// whether the interface's context, which the sender's end wakes, is still there.
asio::awaitable<void> hold_sender(IntChannel::Sender tx, std::promise<void>* running,
                                  std::shared_ptr<ContextEnds> ends) {
  struct NoteAtEnd {
    ContextEnds& ends;
    ~NoteAtEnd() { ends.interface_there_at_sender_end = ends.interface_gone ? 0 : 1; }
  } note{*ends};
  running->set_value();
  co_await idle();
  (void)tx;  // released only with the frame, after `note`
}

// The same, with the page task woken by the end of the runtime's task that held the only sender:
// that wake-up is posted as the runtime's context goes, and must find the interface's still there.
TEST(RunBridge, DestroysTheRuntimesContextBeforeTheInterfaces) {
  test::TempDir dir;
  test::ScopedEnv env("LOCALAPPDATA", dir.path());
  auto [tx, rx] = IntChannel::make();
  auto sender = std::make_shared<std::optional<IntChannel::Sender>>(std::move(tx));
  auto receiver = std::make_shared<IntChannel::Receiver>(std::move(rx));
  auto ends = std::make_shared<ContextEnds>();
  std::promise<void> parking;
  std::shared_future<void> parked = parking.get_future().share();
  std::promise<void> running;
  std::shared_future<void> holder_running = running.get_future().share();
  BridgeTasks tasks{
      [&parking, receiver, ends](SharedState, UiListeners) {
        return receive_once_watched(receiver, &parking, ends);
      },
      [&running, sender, ends](SharedState) {
        // The task takes the one sender: nothing else keeps the channel open.
        auto only = std::move(**sender);
        sender->reset();
        return hold_sender(std::move(only), &running, ends);
      },
      [parked, holder_running](SharedState, std::uint16_t) -> asio::awaitable<Status> {
        (void)parked.wait_for(30s);
        (void)holder_running.wait_for(30s);
        throw std::runtime_error("supervisor roto");
      },
  };
  receiver.reset();
  EXPECT_THROW(run_bridge(UiListeners{}, 0, std::move(tasks)), std::runtime_error);
  EXPECT_FALSE(*sender);
  EXPECT_EQ(ends->interface_there_at_sender_end.load(), 1);
  EXPECT_TRUE(ends->interface_gone.load());
}

TEST(BridgeSupervisor, DescribesEndedTasks) {
  auto as_ptr = [](auto e) { return std::make_exception_ptr(e); };
  EXPECT_EQ(describe_task_failure(as_ptr(std::runtime_error("boom"))), "la tarea falló: boom");
  EXPECT_EQ(describe_task_failure(as_ptr(std::system_error(asio::error::operation_aborted))),
            "la tarea fue cancelada");
  EXPECT_EQ(debug_result(Status()), "Ok(())");
  EXPECT_EQ(debug_result(Error("early eof").context("claim")), "Err(claim: early eof)");
}

}  // namespace
}  // namespace tarvellon
