// The phone-to-driver half of the transfer relay and the reader of everything else the server
// sends during an attachment: pings, transfer completions (answered to the driver, or announced
// on the session broadcast for the program's own transfers), device records, vibration and
// action requests and timing messages.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "base/error.hpp"
#include "host/async/channel.hpp"
#include "phone_link/frame_io.hpp"
#include "phone_link/server_link.hpp"
#include "protocol/pending_transfers.hpp"
#include "runtime/commands.hpp"
#include "runtime/latency.hpp"
#include "runtime/relay_records.hpp"
#include "runtime/state.hpp"
#include "runtime/usbip_writer.hpp"
#include "wire/messages.hpp"

namespace tarvellon {

// IN completions with a negative status in a row after which the controller is given up.
inline constexpr std::uint32_t INPUT_ERROR_LIMIT = 90;

// The status a device that babbles (sends more than the host asked for) gets from a host
// controller: -EOVERFLOW.
inline constexpr std::int32_t BABBLE_STATUS = -75;

// The status the driver is given for the completion `c` of `entry`: the phone's, except that an
// IN transfer carrying more data than the driver's buffer takes is BABBLE_STATUS. Never fails.
std::int32_t completion_status(const protocol::PendingTransfer& entry,
                               const wire::TransferCompletion& c);

// The RET_SUBMIT for the completion `c` of `entry`: a negative status (completion_status) with
// actual_length 0 and no data; otherwise status 0 and, for IN, the data's length and the data;
// for OUT the count of a MSG_TRANSFER_RESULT, 0 for a MSG_TRANSFER_DATA. Never fails.
wire::Bytes build_completion_reply(const protocol::PendingTransfer& entry,
                                   const wire::TransferCompletion& c);

// The vibration request of a MSG_VIBRATION_REQUEST of at least 48 bytes; nothing otherwise.
std::optional<HapticRequest> haptic_request_of(wire::ByteView body);

// Counts IN completions with a negative status in a row.
class InputErrorCounter {
 public:
  // Notes one completion; true when this one reaches the limit.
  bool note(bool is_in, std::int32_t status) {
    if (!is_in) return false;
    if (status >= 0) {
      count_ = 0;
      return false;
    }
    return ++count_ >= INPUT_ERROR_LIMIT;
  }
  [[nodiscard]] std::uint32_t count() const { return count_; }

 private:
  std::uint32_t count_ = 0;
};

struct ServerReaderInputs {
  std::unique_ptr<FrameReader> reader;
  SharedAnnounceSlot slot;
  SessionBroadcast::Sender notices;
  SharedUsbipWriter usbip_writer;
  SharedLinkWriter link_writer;
  SharedPendingTransfers pending;
  SharedState state;
  async::Channel<HapticRequest>::Sender haptic_requests;
  SharedLatencyState latency;
};

// Reads the link until it fails or falls silent (logged "servidor: ..."; success), or the
// controller stops answering (success). Errors: the pong's send error, the RET_SUBMIT write's.
asio::awaitable<Status> server_reader_task(ServerReaderInputs in);

}  // namespace tarvellon
