// Driving the device as a host driver stack does: enumeration and SET_CONFIGURATION, two
// interrupt IN transfers always outstanding, the start command answering the GIP announce, and
// an occasional unlink and resubmit.
#include <chrono>
#include <string>

#include "protocol/descriptor_tree.hpp"
#include "usbip_tool/host_impl.hpp"

namespace tarvellon::usbip_tool {

namespace {

using namespace tarvellon::protocol;
using namespace std::chrono_literals;

// The pause before an errored interrupt IN is resubmitted, so an endpoint that keeps failing does
// not cause back-to-back resubmits.
constexpr auto ERROR_RETRY_DELAY = 10ms;
// The number of full enumerations tried before the port's state becomes "failed"; the process
// keeps running after that.
constexpr int ENUMERATION_ATTEMPTS = 3;
constexpr auto ENUMERATION_RETRY_DELAY = 500ms;

}  // namespace

// closing_ is checked after every await, because finish may have run while this coroutine was
// suspended.
awaitable<void> Host::enumerate() {
  for (int attempt = 1;; ++attempt) {
    ++counters_.enumeration_attempts;
    Status done = co_await enumerate_once();
    if (closing_) co_return;
    if (done) break;
    note_error("enumeration: " + done.error().text());
    // A host retries a device that fails to enumerate a few times, then gives up on it
    // while the port stays in use.
    if (attempt == ENUMERATION_ATTEMPTS) {
      counters_.state = "failed";
      co_return;
    }
    asio::steady_timer pause(io_, ENUMERATION_RETRY_DELAY);
    co_await pause.async_wait(nothrow);
    if (closing_) co_return;
  }
  counters_.state = "configured";
  configured_ = true;
  log("configured; interrupt IN endpoint " + std::to_string(endpoints_.in.address));
  // Two transfers are submitted, so one is still queued at the device while the other's completion
  // is handled.
  submit_interrupt_in();
  submit_interrupt_in();
}

// GET_DESCRIPTOR device (64, then 18 bytes), configuration (9 bytes, then all of it), then
// SET_CONFIGURATION, as a host driver stack enumerates a full-speed device.
awaitable<Status> Host::enumerate_once() {
  // Setup bytes: bmRequestType 0x80 (device-to-host), bRequest 0x06, wValue 0x0100 (device
  // descriptor), wIndex 0, wLength 64. Only 8 bytes need to come back.
  auto dev64 =
      co_await control("GET_DESCRIPTOR(device, 64)", {0x80, 0x06, 0x00, 0x01, 0, 0, 0x40, 0});
  if (!dev64) co_return dev64.error();
  if (dev64->data.size() < 8 || dev64->data[1] != 0x01) {
    co_return Error("the first device descriptor read is not a device descriptor");
  }
  auto dev =
      co_await control("GET_DESCRIPTOR(device, 18)", {0x80, 0x06, 0x00, 0x01, 0, 0, 0x12, 0});
  if (!dev) co_return dev.error();
  if (dev->data.size() != 18 || dev->data[0] != 18 || dev->data[1] != 0x01) {
    co_return Error("device descriptor of " + std::to_string(dev->data.size()) +
                    " bytes is malformed");
  }
  auto head =
      co_await control("GET_DESCRIPTOR(configuration, 9)", {0x80, 0x06, 0x00, 0x02, 0, 0, 0x09, 0});
  if (!head) co_return head.error();
  if (head->data.size() < 9 || head->data[1] != 0x02) {
    co_return Error("configuration descriptor head is malformed");
  }
  // wTotalLength is little-endian at bytes 2-3; e.g. 0x29 0x00 gives 41, which is then requested
  // whole with wLength bytes 0x29, 0x00.
  const std::uint16_t total = static_cast<std::uint16_t>(head->data[2] | (head->data[3] << 8));
  if (total < 9) co_return Error("wTotalLength " + std::to_string(total) + " is too small");
  auto config =
      co_await control("GET_DESCRIPTOR(configuration, " + std::to_string(total) + ")",
                       {0x80, 0x06, 0x00, 0x02, 0, 0, static_cast<std::uint8_t>(total & 0xFF),
                        static_cast<std::uint8_t>(total >> 8)});
  if (!config) co_return config.error();
  if (config->data.size() != total) {
    co_return Error("configuration set of " + std::to_string(config->data.size()) +
                    " bytes, wTotalLength " + std::to_string(total));
  }
  // The tree parser gets the device descriptor followed by the configuration set, and only its
  // bConfigurationValue is used below.
  std::vector<std::uint8_t> blob = dev->data;
  blob.insert(blob.end(), config->data.begin(), config->data.end());
  auto tree = parse_descriptor_tree(blob);
  if (!tree) co_return Error(wire_error_text(tree.error()));
  // endpoints_ is set before SET_CONFIGURATION, so it is already filled when enumerate submits the
  // interrupt IN transfers.
  auto eps = interrupt_endpoints(config->data);
  if (!eps) co_return eps.error();
  endpoints_ = *eps;
  // The setup has bmRequestType 0x00 (host-to-device) and bRequest 0x09, with wValue the
  // configuration value and no data stage.
  const std::uint8_t value = tree->bConfigurationValue;
  auto set = co_await control("SET_CONFIGURATION(" + std::to_string(value) + ")",
                              {0x00, 0x09, value, 0, 0, 0, 0, 0});
  if (!set) co_return set.error();
  co_return Status{};
}

// Queues one interrupt IN of the endpoint's max packet size and appends its seqnum to in_flight_
// as the newest. It does nothing once closing.
void Host::submit_interrupt_in() {
  if (closing_) return;
  Pending p;
  p.kind = Kind::InterruptIn;
  p.direction = USBIP_DIR_IN;
  p.ep = endpoints_.in.number();
  p.length = endpoints_.in.max_packet;
  in_flight_.push_back(submit(std::move(p), Setup{}, {}, endpoints_.in.interval));
}

awaitable<void> Host::resubmit_later() {
  asio::steady_timer timer(io_, ERROR_RETRY_DELAY);
  co_await timer.async_wait(nothrow);
  submit_interrupt_in();
}

// seq may already be missing from in_flight_, since an unlinked transfer is popped there first. An
// error schedules a delayed resubmit; otherwise the report is logged and a replacement goes out at
// once.
void Host::on_interrupt_in(std::uint32_t seq, std::int32_t status,
                           std::span<const std::uint8_t> data, std::uint64_t t_ns) {
  for (auto it = in_flight_.begin(); it != in_flight_.end(); ++it) {
    if (*it == seq) {
      in_flight_.erase(it);
      break;
    }
  }
  if (closing_) return;
  if (status < 0) {
    note_error("interrupt IN transfer ended with status " + std::to_string(status));
    asio::co_spawn(io_, resubmit_later(), asio::detached);
    return;
  }
  if (data.empty()) {
    ++counters_.empty_completions;
  } else {
    reports_.add(data, t_ns);
    // A GIP announce (type 0x02, system message) waits for the host to start the pad.
    if (data.size() >= 4 && data[0] == 0x02 && (data[1] & 0x20) != 0) {
      ++counters_.announces;
      send_start();
    }
  }
  submit_interrupt_in();
  // ++since_unlink_ runs only when unlink_every is nonzero. With 500, the 500th, 1000th and later
  // completions unlink the oldest outstanding IN and submit a new one, so the number in flight
  // stays the same.
  if (config_.unlink_every > 0 && ++since_unlink_ >= config_.unlink_every && !in_flight_.empty()) {
    since_unlink_ = 0;
    const std::uint32_t oldest = in_flight_.front();
    in_flight_.pop_front();
    unlink(oldest);
    submit_interrupt_in();
  }
}

// The sequence runs 1..255 and wraps from 255 back to 1, never giving 0.
std::uint8_t Host::next_gip_seq() {
  if (++gip_seq_ == 0) gip_seq_ = 1;
  return gip_seq_;
}

void Host::send_start() {
  if (endpoints_.out.address == 0) {
    note_error("announce received but the device has no interrupt OUT endpoint");
    return;
  }
  // The third byte carries the next GIP sequence number.
  const std::array<std::uint8_t, 5> start = {0x05, 0x20, next_gip_seq(), 0x01, 0x00};
  Pending p;
  p.kind = Kind::OutNoWait;
  p.direction = USBIP_DIR_OUT;
  p.ep = endpoints_.out.number();
  p.length = static_cast<std::int32_t>(start.size());
  // The returned seqnum is not kept and no waiter is attached, so nothing waits on this
  // completion.
  submit(std::move(p), Setup{}, start, endpoints_.out.interval);
  ++counters_.starts_sent;
}

}  // namespace tarvellon::usbip_tool
