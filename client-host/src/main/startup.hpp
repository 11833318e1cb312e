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

// What the single-instance probe of the interface port found.
struct InstanceClaim {
  enum class Outcome {
    first,      // the port was free: this process is the first instance
    activated,  // this user's program holds it (or whose cannot be told): it was sent
                // ACTIVATION_REQUEST
    foreign,    // another account's listener holds it: it was sent nothing
  };
  Outcome outcome = Outcome::first;
  std::uint32_t holder = 0;  // foreign: that account
};

// Binds 127.0.0.1:`ui_port` (backlog 128) and closes it again: `first` when that worked.
// Otherwise another process holds the port: when its listener is this user's, or its owner
// cannot be told, sends it ACTIVATION_REQUEST (failures ignored; within ACTIVATION_DEADLINE
// whatever the holder does) and returns `activated`; another account's is sent nothing.
InstanceClaim claim_single_instance(std::uint16_t ui_port);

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
  std::uint16_t ui_port = DEFAULT_UI_PORT;
  std::uint16_t usbip_port = DEFAULT_USBIP_PORT;
};

// What start-up hands to parts built elsewhere. Empty callbacks are skipped.
struct StartupWiring {
  // Stores the trimmed server seed in CURRENT_SERVER (before any other thread exists).
  std::function<void(std::string address)> seed_server;
  // Stores the local gamepad vibrator in LOCAL_VIBRATOR.
  std::function<void()> install_local_vibrator;
  // The body of the "puente" thread.
  std::function<void(std::uint16_t ui_port, std::uint16_t usbip_port)> bridge;
  // The window, the tray and the event loop on the main thread; returns only with the exit code
  // of a failed start.
  std::function<int(const StartupState& state)> run_window;
};

// Everything before the window, in order: settings, hidden decision, server seed, autostart
// entry, ports, single-instance probe, vibrator, failure hook, "puente" thread (never joined).
// nullopt when another instance runs: it is sent the activation request and its window is
// brought forward, nothing is started here. A thread that cannot be created is a
// fatal failure ("hilo del puente"). Another account's listener on the interface port ends the
// process with FATAL_EXIT_CODE, said in the log and on standard error ("interfaz: el puerto
// <port> lo tiene la cuenta uid <uid>; ...").
std::optional<StartupState> prepare_startup(std::span<const std::string> args,
                                            const StartupWiring& wiring);

// The process: prepare_startup, then the window's event loop (run_window). Returns the exit
// code: 0 for a second start, otherwise run_window's.
int run_main(std::vector<std::string> args, StartupWiring wiring);

}  // namespace tarvellon
