// The server-message dispatcher's decoding: every message body the phone can send goes through
// the completion decoder, the RET_SUBMIT it turns into, the vibration request reader and the
// controller view. The replies must decode back and keep the relay's rules.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "gip/pad_state.hpp"
#include "protocol/usbip_header.hpp"
#include "runtime/server_reader.hpp"
#include "wire/messages.hpp"

using namespace tarvellon;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_reply(const protocol::PendingTransfer& entry, const wire::TransferCompletion& c) {
  const wire::Bytes reply = build_completion_reply(entry, c);
  check(reply.size() >= protocol::USBIP_HEADER_SIZE);
  auto header =
      protocol::decode_usbip_reply(std::span<const std::uint8_t, protocol::USBIP_HEADER_SIZE>(
          reply.data(), protocol::USBIP_HEADER_SIZE));
  check(header.ok());
  check(header->seqnum == entry.seqnum);
  const auto* ret = std::get_if<protocol::RetSubmit>(&header->body);
  check(ret != nullptr);
  const std::size_t payload = reply.size() - protocol::USBIP_HEADER_SIZE;
  // IN data beyond the driver's buffer is never passed on: the transfer fails as a babble.
  const bool babble = entry.direction == 1 && c.status >= 0 && c.data.size() > entry.length;
  check(!babble || ret->status == BABBLE_STATUS);
  if (ret->status < 0) {
    // A failed transfer never carries data.
    check(ret->actual_length == 0 && payload == 0);
  } else if (entry.direction == 1) {
    // IN: exactly the data the phone sent, announced by its length, within the buffer.
    check(static_cast<std::size_t>(ret->actual_length) == payload);
    check(payload == c.data.size() && payload <= entry.length);
    check(payload == 0 ||
          std::memcmp(reply.data() + protocol::USBIP_HEADER_SIZE, c.data.data(), payload) == 0);
  } else {
    // OUT: no data goes back to the driver.
    check(payload == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const wire::ByteView body(data, size);

  if (auto c = wire::decode_transfer_completion(body)) {
    for (std::uint32_t direction : {0u, 1u}) {
      protocol::PendingTransfer entry;
      entry.our_pointer = c->our_pointer;
      entry.seqnum = 0x1234;
      entry.our_seq = static_cast<std::uint32_t>(c->our_pointer);
      entry.direction = direction;
      // Buffers around the data's size, and a byte of the input as a small one.
      for (std::uint32_t length : {std::uint32_t{0}, std::uint32_t{size > 0 ? data[0] : 0u},
                                   static_cast<std::uint32_t>(c->data.size()), 0xFFFFFFFFu}) {
        entry.length = length;
        check_reply(entry, *c);
      }
    }
    gip::PadState pad;
    (void)gip::update_pad_state(pad, c->data);
    const std::string view = gip::pad_view_json(pad);
    check(!view.empty() && view.front() == '{' && view.back() == '}');
  }

  (void)haptic_request_of(body);
  return 0;
}
