// The imported connection's traffic: CMD_SUBMIT and CMD_UNLINK out through one write queue,
// RET_SUBMIT and RET_UNLINK in, each completion handed to whoever waits for it.
#include <chrono>
#include <string>

#include "protocol/pending_transfers.hpp"
#include "tools_common/clock.hpp"
#include "usbip_tool/host_impl.hpp"

namespace tarvellon::usbip_tool {

namespace {

using namespace tarvellon::protocol;
using namespace std::chrono_literals;

constexpr std::uint32_t URB_DIR_IN = 0x0200;  // transfer flag of an IN transfer, as Linux sets it
constexpr auto TRANSFER_TIMEOUT = 5s;

}  // namespace

// Only one write_loop runs at a time, guarded by writing_, so whole frames go out in queue order
// and never interleave. Once closing_ is set, new frames are silently dropped.
void Host::enqueue(std::vector<std::uint8_t> bytes) {
  if (closing_) return;
  write_queue_.push_back(std::move(bytes));
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(io_, write_loop(), asio::detached);
  }
}

// The front frame is popped only after async_write has sent all of it, so its buffer stays alive
// during the write. On a write error the loop stops with the remaining frames still queued.
awaitable<void> Host::write_loop() {
  while (!write_queue_.empty() && !closing_) {
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(write_queue_.front()), nothrow);
    if (ec) {
      finish("write failed: " + ec.message());
      break;
    }
    write_queue_.pop_front();
  }
  writing_ = false;
}

// Hands out seqnums counting upward and wraps back to 1 before INJECTED_SEQNUM_BASE, so these
// numbers stay below that base. It skips any seqnum that a pending submit or an outstanding unlink
// still uses, so each reply matches exactly one entry.
std::uint32_t Host::take_seqnum() {
  std::uint32_t seq = 0;
  do {
    seq = next_seqnum_++;
    if (next_seqnum_ >= INJECTED_SEQNUM_BASE) next_seqnum_ = 1;
  } while (pending_.contains(seq) || unlinks_.contains(seq));
  return seq;
}

// OUT data follows the header in the same frame. The entry goes into pending_ before the frame is
// queued, so read_replies always finds it when the RET_SUBMIT arrives, and pending.length later
// bounds the IN data accepted.
std::uint32_t Host::submit(Pending pending, const Setup& setup,
                           std::span<const std::uint8_t> out_data, std::int32_t interval) {
  const std::uint32_t seq = take_seqnum();
  UsbipHeader h;
  h.seqnum = seq;
  h.devid = devid_;
  h.direction = pending.direction;
  h.ep = pending.ep;
  CmdSubmit s;
  // The direction is stated twice: in the header and as the URB_DIR_IN transfer flag.
  s.transfer_flags = pending.direction == USBIP_DIR_IN ? URB_DIR_IN : 0;
  s.transfer_buffer_length = pending.length;
  s.interval = interval;
  s.setup = setup;
  h.body = s;
  std::vector<std::uint8_t> bytes(USBIP_HEADER_SIZE + out_data.size());
  write_usbip_header(h,
                     std::span<std::uint8_t, USBIP_HEADER_SIZE>(bytes.data(), USBIP_HEADER_SIZE));
  std::copy(out_data.begin(), out_data.end(), bytes.begin() + USBIP_HEADER_SIZE);
  pending_.emplace(seq, std::move(pending));
  enqueue(std::move(bytes));
  return seq;
}

void Host::unlink(std::uint32_t target) {
  auto it = pending_.find(target);
  // Nothing is sent for an unknown or already cancelled seqnum, or while closing.
  if (it == pending_.end() || it->second.cancelled || closing_) return;
  // The target is marked cancelled before sending. A RET_SUBMIT that still arrives for it is then
  // counted as late in complete() and never delivered.
  it->second.cancelled = true;
  const std::uint32_t seq = take_seqnum();
  UsbipHeader h;
  h.seqnum = seq;
  h.devid = devid_;
  h.direction = it->second.direction;
  h.ep = it->second.ep;
  h.body = CmdUnlink{target};
  const auto bytes = encode_usbip_header(h);
  // This maps the unlink's own seqnum to its target, so on_ret_unlink can find which transfer it
  // concerned.
  unlinks_.emplace(seq, target);
  ++counters_.unlinks;
  enqueue(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// Submits one transfer and waits for its completion at most TRANSFER_TIMEOUT; an overdue
// transfer is unlinked.
awaitable<Result<Completion>> Host::transfer(const std::string& name, Pending pending,
                                             const Setup& setup,
                                             std::span<const std::uint8_t> out) {
  // The waiter is shared by this coroutine and the pending entry. Its timer doubles as the
  // wake-up: complete() stores the result and cancels the timer, while expiry leaves result empty.
  auto waiter = std::make_shared<Waiter>(io_);
  waiter->timer.expires_after(TRANSFER_TIMEOUT);
  pending.kind = Kind::Awaited;
  pending.waiter = waiter;
  const std::uint32_t seq = submit(std::move(pending), setup, out, 0);
  co_await waiter->timer.async_wait(nothrow);
  // An empty result means the timer ran out, or the wait ended as the connection was closing.
  if (!waiter->result) {
    if (closing_) co_return Error("connection closed").context(name);
    unlink(seq);
    co_return Error("no completion in 5 s").context(name);
  }
  // A completion with a negative status becomes an error, so a status of -32 gives the text
  // "status -32".
  if (waiter->result->status < 0) {
    co_return Error("status " + std::to_string(waiter->result->status)).context(name);
  }
  co_return std::move(*waiter->result);
}

awaitable<Result<Completion>> Host::control(const std::string& name, const Setup& setup) {
  Pending p;
  // Bit 7 of the setup's first byte picks the direction. The length is bytes 6 and 7,
  // little-endian: 0x12, 0x00 give 18.
  p.direction = (setup[0] & 0x80) != 0 ? USBIP_DIR_IN : USBIP_DIR_OUT;
  p.ep = 0;
  p.length = setup[6] | (setup[7] << 8);
  auto done = co_await transfer(name, std::move(p), setup, {});
  // Only control transfers that succeeded are recorded, in the order they finished.
  if (done) counters_.enumeration.push_back(name);
  co_return done;
}

void Host::protocol_error(const std::string& text) {
  note_error(text);
  finish("protocol error: " + text);
}

awaitable<void> Host::read_loop() {
  // Once read_replies returns, incoming bytes are drained and discarded until the socket reports
  // EOF or an error. Only then is connection_over called.
  co_await read_replies();
  // Finished from elsewhere (a detach, a signal): whatever the server still sends is dropped
  // until it closes its end.
  std::array<std::uint8_t, 4096> dropped{};
  for (;;) {
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(dropped), nothrow);
    (void)n;
    if (ec) break;
  }
  connection_over();
}

awaitable<void> Host::read_replies() {
  std::array<std::uint8_t, USBIP_HEADER_SIZE> head{};
  std::vector<std::uint8_t> data;
  while (!closing_) {
    auto [ec, n] = co_await asio::async_read(sock_, asio::buffer(head), nothrow);
    if (ec) {
      finish(ec == asio::error::eof ? "connection closed by the server"
                                    : "read failed: " + ec.message());
      co_return;
    }
    auto h = decode_usbip_reply(head);
    // A malformed header ends the connection, because the stream can no longer be split into
    // replies.
    if (!h) co_return protocol_error(wire_error_text(h.error()));
    // RET_UNLINK carries no data, so the next header follows at once.
    if (const auto* u = std::get_if<RetUnlink>(&h->body)) {
      on_ret_unlink(h->seqnum, u->status);
      continue;
    }
    const RetSubmit& r = std::get<RetSubmit>(h->body);
    auto it = pending_.find(h->seqnum);
    // An unknown seqnum is fatal. Whether data follows depends on the pending entry's direction,
    // so the stream cannot be parsed past this reply.
    if (it == pending_.end()) {
      co_return protocol_error("RET_SUBMIT for seqnum " + std::to_string(h->seqnum) +
                               ", which is not pending");
    }
    // The entry is removed before any data is read, so a failed read cannot leave it behind.
    Pending p = std::move(it->second);
    pending_.erase(it);
    std::size_t length = 0;
    if (p.direction == USBIP_DIR_IN && r.status >= 0 && r.actual_length > 0) {
      // Example: a buffer of 64 with actual_length 100 is a protocol error instead of an oversized
      // read.
      if (r.actual_length > p.length) {
        co_return protocol_error("RET_SUBMIT " + std::to_string(h->seqnum) + " carries " +
                                 std::to_string(r.actual_length) + " bytes for a buffer of " +
                                 std::to_string(p.length));
      }
      length = static_cast<std::size_t>(r.actual_length);
    }
    // This buffer is reused for every reply. OUT, failed or empty transfers resize it to 0 and
    // read nothing.
    data.resize(length);
    if (length > 0) {
      auto [dec, dn] = co_await asio::async_read(sock_, asio::buffer(data), nothrow);
      if (dec) {
        finish("connection ended inside IN data");
        co_return;
      }
    }
    // The timestamp is taken after the IN data has arrived in full.
    complete(h->seqnum, std::move(p), r, data, tools::monotonic_ns());
  }
}

void Host::complete(std::uint32_t seq, Pending p, const RetSubmit& r,
                    std::span<const std::uint8_t> data, std::uint64_t t_ns) {
  // A cancelled transfer's completion is only counted; its waiter has already returned.
  if (p.cancelled) {
    ++counters_.late_completions;
    return;
  }
  switch (p.kind) {
    case Kind::Awaited:
      // The data is copied, because the span points into the read loop's buffer, which the next
      // reply overwrites.
      p.waiter->result = Completion{r.status, r.actual_length, {data.begin(), data.end()}};
      p.waiter->timer.cancel();
      break;
    case Kind::OutNoWait:
      if (r.status < 0) {
        note_error("OUT transfer ended with status " + std::to_string(r.status));
      } else {
        ++counters_.out_transfers;
      }
      break;
    case Kind::InterruptIn:
      on_interrupt_in(seq, r.status, data, t_ns);
      break;
  }
}

void Host::on_ret_unlink(std::uint32_t seq, std::int32_t status) {
  // An unknown RET_UNLINK is only noted, unlike a RET_SUBMIT, because it has no payload that could
  // throw off parsing.
  auto it = unlinks_.find(seq);
  if (it == unlinks_.end()) {
    note_error("RET_UNLINK for seqnum " + std::to_string(seq) + ", which was never sent");
    return;
  }
  const std::uint32_t target = it->second;
  unlinks_.erase(it);
  // A non-zero status says the transfer was taken back and no RET_SUBMIT follows; status 0
  // says its RET_SUBMIT has come or will come, and that one is dropped when it does.
  if (status != 0) {
    auto p = pending_.find(target);
    // The entry is erased only while it is still pending and cancelled.
    if (p != pending_.end() && p->second.cancelled) pending_.erase(p);
  }
}

}  // namespace tarvellon::usbip_tool
