// One attachment: the stretch of a session during which the driver has imported the device and
// transfers flow. It starts the relay's two readers and the vibration, action, latency (and,
// when switched on, announce) tasks, waits for the first of: the driver letting go, the server
// going away, a reconnect request; then tears every task down and says which it was.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "host/async/channel.hpp"
#include "phone_link/frame_io.hpp"
#include "phone_link/server_link.hpp"
#include "runtime/commands.hpp"
#include "runtime/state.hpp"

namespace tarvellon {

enum class AttachEnd {
  Driver,  // the USB/IP reader ended: the driver closed its connection
  Server,  // the server reader ended: the link failed or the controller stopped answering
  Switch,  // RECONNECT_SEQ moved away from the session's value
};

// "Driver", "Server", "Switch". Never fails.
const char* attach_end_name(AttachEnd end);
// The debug form of an attachment's result: "Ok(Driver)", or "Err(" + error text + ")".
std::string attach_result_debug(const Result<AttachEnd>& result);

using HapticSlot = Locked<std::optional<async::Channel<HapticCommand>::Sender>>;
using ActionSlot = Locked<std::optional<async::Channel<ActionCommand>::Sender>>;

// Replace the sender held in the slot (the old one is dropped). Never fail.
void set_haptic_sender(HapticSlot& slot, std::optional<async::Channel<HapticCommand>::Sender> tx);
void set_action_sender(ActionSlot& slot, std::optional<async::Channel<ActionCommand>::Sender> tx);

// Queues `command` on the running attachment; false (command dropped) when there is none, it
// has ended or its queue is full. Never fails.
bool send_action(ActionSlot& slot, ActionCommand command);
// The same, saying why a command was dropped: closed (no attachment, or it has ended) or full.
async::SendOutcome try_send_action(ActionSlot& slot, ActionCommand command);

// Runs one attachment on the imported driver connection `conn` and the link's halves. Returns
// how it ended; errors: a reader task's error text, or the text of a reader that failed
// abnormally.
asio::awaitable<Result<AttachEnd>> run_attached_device(asio::ip::tcp::socket conn,
                                                       std::unique_ptr<FrameReader> link_reader,
                                                       SharedLinkWriter link_writer,
                                                       std::uint32_t token, std::uint32_t seq,
                                                       SharedState state);

}  // namespace tarvellon
