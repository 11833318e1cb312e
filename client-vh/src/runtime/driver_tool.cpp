/*
 * Finds the virtual host controller's command-line tool and runs it to list, attach and detach hub
 * ports. attach_task waits, locates the tool, detaches hub ports a listing still shows pointing at
 * this server, attaches the device and stores the printed hub port in the shared cell.
 * release_attached_port exchanges that port out and spawns a detach, so only one caller can detach
 * a given port. Every run goes through run_tool, which drains both output pipes together and then
 * awaits the child's exit without blocking the executor. The text helpers work on lossily decoded
 * output and return empty or zero results instead of failing.
 */
#include "runtime/driver_tool.hpp"

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/utf8.hpp"
#include "host/log.hpp"
#include "host/publish.hpp"
#include "host/runtime.hpp"
#include "platform/paths.hpp"

namespace tarvellon {
namespace {

using namespace asio::experimental::awaitable_operators;
// Completion token that returns the error code with the results instead of throwing it.
constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  // The error_code overload turns a missing or unreadable path into false rather than an
  // exception.
  return std::filesystem::is_regular_file(path, ec);
}

// Everything the descriptor delivers until its end (or a read error, which ends it too).
asio::awaitable<std::string> read_to_end(asio::posix::stream_descriptor& pipe) {
  std::string out;
  std::array<char, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), as_result);
    // Bytes are appended before the error check, because a read may deliver data together with an
    // error; any error, end of file included, ends the read.
    out.append(buf.data(), n);
    if (ec) co_return out;
  }
}

// With an exit descriptor, waits until it becomes readable and then reaps; when there is no
// descriptor or the wait fails, the reap runs through run_blocking so a blocking wait never stalls
// the executor.
asio::awaitable<Result<platform::ExitStatus>> await_exit(platform::ChildProcess& child) {
  if (child.exit_fd.valid()) {
    asio::posix::stream_descriptor exited(co_await asio::this_coro::executor,
                                          child.exit_fd.release());
    auto [ec] = co_await exited.async_wait(asio::posix::stream_descriptor::wait_read, as_result);
    // Readable means exited: reaping no longer blocks.
    if (!ec) co_return platform::wait_child(child.pid);
  }
  int pid = child.pid;
  auto reap = [pid] { return platform::wait_child(pid); };
  co_return co_await run_blocking(std::move(reap));
}

// Lossy decoding turns invalid UTF-8 into replacement text instead of failing, and the result is
// trimmed of Unicode space.
std::string decoded_trimmed(std::string_view raw) {
  return std::string(trim_unicode_space(utf8_lossy(raw)));
}

Error tool_missing() {
  return Error(std::string(TOOL_MISSING_TEXT));
}

void report_attach_failure(const SharedState& state, const Error& failure) {
  std::string text = failure.text();
  app_log("driver: " + text);
  publish_status(
      state,
      "Windows no ha adjuntado el mando: " + text + ". Comprueba el driver usbip-win2 (0.9.7.5).",
      true);
}

// Detaches every hub port that a listing shows attached to this server; a listing that cannot
// run is skipped.
asio::awaitable<void> detach_stale_ports(const std::string& tool, std::uint16_t usbip_port) {
  // A listing that fails to run is silently skipped and the attach still goes ahead.
  std::vector<std::string> args{"port"};
  Result<ToolRun> listing = co_await run_tool(tool, std::move(args));
  if (!listing) co_return;
  std::string text = utf8_lossy(listing->out);
  // Stale ports are detached one at a time, in listing order.
  for (std::uint32_t port : stale_ports(text, usbip_port)) {
    app_log("driver: puerto " + std::to_string(port) + " apuntaba a este puente; se suelta");
    co_await detach_port(port);
  }
}

asio::awaitable<Status> attach(const std::string& tool, const AttachedPort& attached_port,
                               std::uint16_t usbip_port) {
  std::vector<std::string> args{
      "--tcp-port", std::to_string(usbip_port), "attach", "-r", "127.0.0.1",
      "-b",         std::string(USBIP_BUSID),   "--terse"};
  Result<ToolRun> run = co_await run_tool(tool, std::move(args));
  if (!run) co_return std::move(run).error().context("ejecutando " + tool);
  std::string out = decoded_trimmed(run->out);
  std::string err = decoded_trimmed(run->err);
  // Any code other than 0 is a failure, including a run ended by a signal, which has no code.
  if (run->status.code != std::optional<std::uint32_t>(0)) {
    co_return Error("usbip attach falló (" + exit_status_text(run->status) +
                    "): " + attach_failure_line(out, err));
  }
  // A last line that does not parse gives 0, so the cell then reads as holding no port.
  std::uint32_t port = attached_port_number(out);
  app_log("driver: adjuntado (puerto " + std::to_string(port) + " del hub virtual)");
  attached_port->exchange(port);
  co_return Status{};
}

// Whether a detach failed only because nothing is attached at `port` (its host ended with the
// phone's connection): the port is free, as the detach wanted. The tool then exits 1 with
// "usbip: error: port N is not in use" as the last line of its error output.
bool already_free(const ToolRun& run, std::uint32_t port) {
  // Only exit code 1 can mean already free; any other code is left to the caller's failure path.
  if (run.status.code != std::optional<std::uint32_t>(1)) return false;
  const std::string err = decoded_trimmed(run.err);
  auto lines = tool_lines(err);
  // Compared against the trimmed last line; for port 3 this is "usbip: error: port 3 is not in
  // use".
  return !lines.empty() && trim_unicode_space(lines.back()) ==
                               "usbip: error: port " + std::to_string(port) + " is not in use";
}

}  // namespace

AttachedPort make_attached_port() {
  // The cell starts at 0, meaning no port is attached.
  return std::make_shared<std::atomic<std::uint32_t>>(0);
}

std::optional<std::string> find_tool(const std::vector<std::string>& fixed,
                                     const std::optional<std::string>& path_list,
                                     std::string_view name) {
  for (const std::string& candidate : fixed)
    if (is_regular_file(candidate)) return candidate;
  if (!path_list) return std::nullopt;
  std::string_view rest = *path_list;
  // For "/a:/b" this tries "/a/usbip" and then "/b/usbip"; an empty piece, as in a trailing ':',
  // gives the bare name, which is looked up relative to the current directory.
  for (;;) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = (std::filesystem::path(dir) / name).string();
    if (is_regular_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::string> find_usbip_exe() {
  std::vector<std::string> fixed;
  if (auto dir = platform::executable_dir()) fixed.push_back(*dir + "/" + USBIP_TOOL_NAME);
  fixed.emplace_back(USBIP_INSTALLED_PATH);
  std::optional<std::string> path_list;
  // An unset PATH leaves only the fixed candidates.
  if (const char* path = std::getenv("PATH")) path_list = path;
  return find_tool(fixed, path_list, USBIP_TOOL_NAME);
}

asio::awaitable<Result<ToolRun>> run_tool(std::string program, std::vector<std::string> args) {
  Result<platform::ChildProcess> spawned = platform::spawn_captured(program, args);
  if (!spawned) co_return std::move(spawned).error();
  platform::ChildProcess& child = *spawned;
  auto ex = co_await asio::this_coro::executor;
  // The descriptors take ownership of the released pipe ends and close them when they go out of
  // scope.
  asio::posix::stream_descriptor out_pipe(ex, child.stdout_pipe.release());
  asio::posix::stream_descriptor err_pipe(ex, child.stderr_pipe.release());
  // Both at once: a child blocked on a full stderr pipe would never close its stdout.
  auto [out, err] = co_await (read_to_end(out_pipe) && read_to_end(err_pipe));
  // Exit is awaited only after both pipes have reached their end.
  Result<platform::ExitStatus> status = co_await await_exit(child);
  if (!status) co_return std::move(status).error();
  co_return ToolRun{*status, std::move(out), std::move(err)};
}

std::vector<std::string_view> tool_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Empty text gives no lines; "a\r\nb\n" gives "a" and "b".
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A "\r" is dropped only before a "\n"; a last line without "\n" keeps any trailing "\r".
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<std::uint32_t> parse_port_number(std::string_view text) {
  // from_chars rejects '+', so it is stripped here; "+" alone becomes empty and gives nothing, and
  // a '-' sign is rejected by from_chars.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out-of-range values and trailing characters both give nothing, so "12x" is rejected.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::uint32_t> stale_ports(std::string_view listing, std::uint16_t usbip_port) {
  std::string needle =
      "usbip://127.0.0.1:" + std::to_string(usbip_port) + "/" + std::string(USBIP_BUSID);
  std::vector<std::uint32_t> ports;
  std::optional<std::uint32_t> current;
  for (std::string_view raw : tool_lines(listing)) {
    std::string_view line = trim_unicode_space(raw);
    // A "Port NN: ..." header sets the port for the lines after it; a header whose number does not
    // parse clears it, so its lines are skipped, and lines before any header are ignored.
    if (line.starts_with("Port ")) {
      std::string_view rest = line.substr(5);
      rest = trim_unicode_space(rest.substr(0, rest.find(':')));
      current = parse_port_number(rest);
      continue;
    }
    if (current && line.find(needle) != std::string_view::npos) ports.push_back(*current);
  }
  return ports;
}

std::uint32_t attached_port_number(std::string_view stdout_text) {
  // Trimming first keeps a trailing newline from leaving an empty last line.
  auto lines = tool_lines(trim_unicode_space(stdout_text));
  if (lines.empty()) return 0;
  return parse_port_number(trim_unicode_space(lines.back())).value_or(0);
}

std::string attach_failure_line(std::string_view stdout_text, std::string_view stderr_text) {
  std::string_view message = trim_unicode_space(stderr_text);
  // Standard error takes precedence; standard output is used only when error output is empty after
  // trimming.
  if (message.empty()) message = trim_unicode_space(stdout_text);
  auto lines = tool_lines(message);
  return lines.empty() ? std::string() : std::string(lines.back());
}

std::string exit_status_text(const platform::ExitStatus& status) {
  // No exit code means the child was ended by a signal.
  if (!status.code) return "signal: " + std::to_string(status.signal);
  std::uint32_t code = *status.code;
  // Codes with the top bit set are shown in lowercase hex, for example 3221225781 as 0xc0000135;
  // eight characters hold any 32-bit value.
  if ((code & 0x80000000u) == 0) return "exit code: " + std::to_string(code);
  std::array<char, 8> hex{};
  auto end = std::to_chars(hex.data(), hex.data() + hex.size(), code, 16).ptr;
  return "exit code: 0x" + std::string(hex.data(), end);
}

asio::awaitable<void> attach_task(SharedState state, AttachedPort attached_port,
                                  std::uint64_t delay_ms, std::uint16_t usbip_port) {
  // A zero delay skips the timer.
  if (delay_ms > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(delay_ms));
    co_await timer.async_wait(asio::use_awaitable);
  }
  std::optional<std::string> tool = find_usbip_exe();
  if (!tool) {
    report_attach_failure(state, tool_missing());
    co_return;
  }
  // Stale ports are detached before attaching, so an old hub port pointing at this server is let
  // go first.
  co_await detach_stale_ports(*tool, usbip_port);
  Status attached = co_await attach(*tool, attached_port, usbip_port);
  if (!attached) report_attach_failure(state, attached.error());
}

asio::awaitable<void> detach_port(std::uint32_t port) {
  // 0 is the cell's value for no port, so there is nothing to detach.
  if (port == 0) co_return;
  std::optional<std::string> tool = find_usbip_exe();
  if (!tool) co_return;
  std::vector<std::string> args{"detach", "-p", std::to_string(port)};
  Result<ToolRun> run = co_await run_tool(*tool, std::move(args));
  if (!run) {
    app_log("driver: detach: " + run.error().text());
    co_return;
  }
  const std::string what = "driver: detach del puerto " + std::to_string(port);
  std::string out = decoded_trimmed(run->out);
  // Checked before the status check, since an already free port also exits 1.
  if (already_free(*run, port)) {
    app_log(what + ": ya estaba suelto");
    co_return;
  }
  if (run->status.code != std::optional<std::uint32_t>(0)) {
    app_log(what + " falló (" + exit_status_text(run->status) +
            "): " + attach_failure_line(out, decoded_trimmed(run->err)));
    co_return;
  }
  app_log(what + ": " + out);
}

asio::awaitable<void> detach_task(SharedState state, std::uint32_t port) {
  co_await detach_port(port);
  // `state` is released only now, with the frame.
  (void)state;
}

void release_attached_port(const asio::any_io_executor& ex, const AttachedPort& attached_port,
                           const SharedState& state) {
  // exchange(0) takes the port and empties the cell in one step, so when several callers race only
  // one sees the nonzero port and spawns its detach.
  std::uint32_t port = attached_port->exchange(0);
  // The detach runs on its own without being awaited; the state stays alive in detach_task's frame
  // until it ends.
  if (port != 0) spawn(ex, detach_task(state, port));
}

}  // namespace tarvellon
