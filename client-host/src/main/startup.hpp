// Process start-up without the window: command line, settings, ports, the single-instance probe,
// the failure hook and the "puente" thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/config.hpp"
#include "ui/server.hpp"

namespace tarvellon {

inline constexpr std::uint16_t DEFAULT_UI_PORT = 7580;
inline constexpr std::uint16_t DEFAULT_USBIP_PORT = 3240;

// What a second start sends to the running instance so it shows its window (64 bytes).
inline constexpr std::string_view ACTIVATION_REQUEST =
    "GET /__activate HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

// Exit code after a fatal failure.
inline constexpr int FATAL_EXIT_CODE = 101;

// An optional '+' then one or more decimal digits, at most 65535; nullopt for anything else.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The port in `primary`, else the one in `deprecated` (logging that it is deprecated), else
// `fallback`; a variable that does not parse counts as unset. Never fails.
std::uint16_t port_from_env(const char* primary, const char* deprecated, std::uint16_t fallback);

// Start hidden: the setting start_hidden, else any argument exactly "--minimized", "--hidden" or
// "--tray".
bool start_hidden_decision(const UserConfig& config, std::span<const std::string> args);

// The server address to start with: the first argument not beginning with '-' (an empty one
// counts), else the setting server; white space trimmed at both ends.
std::string server_seed(const UserConfig& config, std::span<const std::string> args);

// How long a second start gives the running instance, all told: to take the connection, the
// activation request and to answer it.
inline constexpr std::chrono::milliseconds ACTIVATION_DEADLINE{2500};

// What the single-instance claim of the interface port found.
struct InstanceClaim {
  enum class Outcome {
    first,       // the port was free: this process is the first instance and holds `listeners`
    activated,   // the first instance (this user's, or whose cannot be told) was sent
                 // ACTIVATION_REQUEST and answered it
    foreign,     // another account's listener holds it: it was sent nothing
    unanswered,  // something else holds it (bound without listening, a listener that does not
                 // answer as the first instance, ...): `why` says what is known
  };
  Outcome outcome = Outcome::first;
  UiListeners listeners;     // first: the interface's sockets, held from now on
  std::uint32_t holder = 0;  // foreign: that account
  std::string why;           // unanswered: the port, its holder where it can be told
};

// Claims the interface's listeners at `ui_port` (claim_ui_listeners): `first` when 127.0.0.1 was
// free. Otherwise another process holds the port: another account's listener is sent nothing
// (`foreign`); else ACTIVATION_REQUEST goes to whoever listens there (failures ignored; within
// ACTIVATION_DEADLINE whatever the holder does): `activated` when it answers "HTTP/1.1 200" as
// the first instance does, `unanswered` otherwise.
InstanceClaim claim_single_instance(std::uint16_t ui_port);

// The interface server stopped for good, so the window would talk to whatever takes its port
// next: logs so and says it on standard error, then ends the process with FATAL_EXIT_CODE.
[[noreturn]] void interface_lost_exit(std::uint16_t ui_port);

// Makes uncaught exceptions and std::terminate on any thread log through panic_hook and end the
// process with FATAL_EXIT_CODE.
void install_failure_hook();

// Logs "PÁNICO en el hilo <this thread>: <step>: <cause>" and ends the process with
// FATAL_EXIT_CODE.
[[noreturn]] void fatal_startup_failure(std::string_view step, std::string_view cause);

// The values start-up holds until the window takes them over.
struct StartupState {
  UserConfig config;
  bool start_hidden = false;
  std::uint16_t ui_port = DEFAULT_UI_PORT;  // the port the interface holds
  std::uint16_t usbip_port = DEFAULT_USBIP_PORT;
};

// What start-up hands to parts built elsewhere. Empty callbacks are skipped.
struct StartupWiring {
  // Stores the trimmed server seed in CURRENT_SERVER (before any other thread exists).
  std::function<void(std::string address)> seed_server;
  // Stores the local gamepad vibrator in LOCAL_VIBRATOR.
  std::function<void()> install_local_vibrator;
  // The body of the "puente" thread; it serves the interface's listeners.
  std::function<void(UiListeners ui, std::uint16_t usbip_port)> bridge;
  // The window, the tray and the event loop on the main thread; returns only with the exit code
  // of a failed start.
  std::function<int(const StartupState& state)> run_window;
};

// Everything before the window, in order: settings, hidden decision, server seed, autostart
// entry, ports, single-instance claim, vibrator, failure hook, "puente" thread (never joined),
// which is handed the interface's listeners. nullopt when another instance runs: it is sent the
// activation request and its window is brought forward, nothing is started here. A thread that
// cannot be created is a fatal failure ("hilo del puente"). A port held by another account's
// listener, or by anything that does not answer as the first instance, ends the process with
// FATAL_EXIT_CODE, said in the log and on standard error ("interfaz: el puerto <port> lo tiene
// ...; el programa no se inicia ...").
std::optional<StartupState> prepare_startup(std::span<const std::string> args,
                                            const StartupWiring& wiring);

// The process: prepare_startup, then the window's event loop (run_window). Returns the exit
// code: 0 for a second start, otherwise run_window's.
int run_main(std::vector<std::string> args, StartupWiring wiring);

}  // namespace tarvellon
