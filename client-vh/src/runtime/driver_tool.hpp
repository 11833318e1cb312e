// The virtual host controller's command-line tool ("usbip"): where it is found, and running it to
// list the virtual hub's ports, attach the device this program exports on 127.0.0.1, and detach a
// hub port. The attached hub port reaches the session through the `attached_port` cell; whoever
// exchanges a port out of it detaches it, so a port is detached at most once.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/process.hpp"
#include "runtime/state.hpp"

namespace tarvellon {

inline constexpr const char* USBIP_TOOL_NAME = "usbip";
inline constexpr const char* USBIP_INSTALLED_PATH = "/usr/local/lib/tarvellon/usbip";
inline constexpr std::string_view USBIP_BUSID = "1-1";
inline constexpr std::uint64_t FIRST_ATTACH_DELAY_MS = 300;
inline constexpr std::uint64_t REATTACH_DELAY_MS = 3000;

inline constexpr std::string_view TOOL_MISSING_TEXT =
    "no se encuentra usbip.exe: el driver usbip-win2 no está instalado";

// The hub port attach_task attached (0: none); changed only by atomic exchange.
using AttachedPort = std::shared_ptr<std::atomic<std::uint32_t>>;
AttachedPort make_attached_port();

// The first of `fixed` that is an existing regular file (links followed), else the first
// directory of the ':'-separated `path_list` holding a regular file `name`; nothing otherwise.
std::optional<std::string> find_tool(const std::vector<std::string>& fixed,
                                     const std::optional<std::string>& path_list,
                                     std::string_view name);

// The tool beside the executable, then at USBIP_INSTALLED_PATH, then on PATH; searched afresh
// on every call. Nothing when it is nowhere.
std::optional<std::string> find_usbip_exe();

// One finished run of a tool: how it ended and its raw outputs.
struct ToolRun {
  platform::ExitStatus status;
  std::string out;
  std::string err;
};

// Runs `program` with `args`, reading both outputs to their end and awaiting its exit without
// blocking a thread. Fails with the system's error text when it cannot be started or reaped.
asio::awaitable<Result<ToolRun>> run_tool(std::string program, std::vector<std::string> args);

// Lines as the tool writes them: split at "\n", a "\r" before it dropped, a last line without
// "\n" kept, nothing after a final "\n". Never fails.
std::vector<std::string_view> tool_lines(std::string_view text);

// A decimal u32 with an optional leading '+'; nothing for anything else or an overflow.
std::optional<std::uint32_t> parse_port_number(std::string_view text);

// The hub ports that the listing of "usbip port" shows attached to usbip://127.0.0.1:{port}/1-1,
// once per line that names it. Never fails.
std::vector<std::uint32_t> stale_ports(std::string_view listing, std::uint16_t usbip_port);

// The port a successful attach printed on its last line; 0 when there is none. Never fails.
std::uint32_t attached_port_number(std::string_view stdout_text);

// The line that explains a failed attach or detach: the last line of the trimmed standard error,
// else of the trimmed standard output; empty when both are empty. Never fails.
std::string attach_failure_line(std::string_view stdout_text, std::string_view stderr_text);

// "exit code: 1", "exit code: 0xc0000135" (top bit set), "signal: 9". Never fails.
std::string exit_status_text(const platform::ExitStatus& status);

// Waits `delay_ms`, detaches hub ports left attached to this server, attaches the device and
// exchanges the hub port into `attached_port`. A failure is logged and shown as a status; the
// cell is then left as it was.
asio::awaitable<void> attach_task(SharedState state, AttachedPort attached_port,
                                  std::uint64_t delay_ms, std::uint16_t usbip_port);

// Detaches hub `port` (0: nothing) and logs what the tool said: its output when it succeeded,
// that the port was already free when the tool says it is not in use, else its exit status and
// the line that explains the failure. Never fails.
asio::awaitable<void> detach_port(std::uint32_t port);

// Detaches `port` on its own, holding `state` until done.
asio::awaitable<void> detach_task(SharedState state, std::uint32_t port);

// Takes the port out of `attached_port` and, when there was one, starts detach_task for it on
// `ex` without waiting.
void release_attached_port(const asio::any_io_executor& ex, const AttachedPort& attached_port,
                           const SharedState& state);

}  // namespace tarvellon
