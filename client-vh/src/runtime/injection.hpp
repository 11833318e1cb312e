// Transfers the program sends the controller on its own (vibration packets, the announce
// sequence): they travel like the driver's, registered under seqnums of the reserved range, and
// their completions come back as notices on the session broadcast instead of going to the
// driver.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "phone_link/server_link.hpp"
#include "runtime/haptics_link.hpp"
#include "runtime/relay_records.hpp"

namespace tarvellon {

inline constexpr std::chrono::milliseconds ANNOUNCE_STEP_TIMEOUT{5000};

struct AnnounceStep {
  std::string_view name;
  std::array<std::uint8_t, 8> setup;
};
// The control requests that make a GIP controller announce itself again, in order.
inline constexpr std::array<AnnounceStep, 5> ANNOUNCE_SEQUENCE = {{
    {"SET_INTERFACE(1, alt 0)", {0x01, 0x0B, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
    {"GET_DESCRIPTOR(dispositivo, 64)", {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00}},
    {"GET_DESCRIPTOR(dispositivo, 18)", {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}},
    {"SET_CONFIGURATION(1)", {0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {"SET_INTERFACE(1, alt 0)", {0x01, 0x0B, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
}};

// Whether the announce sequence is switched on: TARVELLON_ANNOUNCE_KICK, or ZP_ANNOUNCE_KICK
// when that is unset, is exactly "1". Never fails.
bool announce_kick_enabled();

// Sends `data` to endpoint 0x01 and registers it under the next injected seqnum, holding the
// table's lock, then the link writer's, until it is registered; returns its our_seq. Errors: the
// send's, "correlación (háptica): DuplicateSeqnum(n)".
asio::awaitable<Result<std::uint32_t>> inject_out_transfer(const SharedPendingTransfers& pending,
                                                           const SharedLinkWriter& link_writer,
                                                           std::span<const std::uint8_t> data,
                                                           std::uint32_t token);

// The status of the next notice for `our_seq` on `notices` (notices for other transfers and lag
// reports are skipped); nothing when `timeout` passes first or the broadcast closes. Never fails.
asio::awaitable<std::optional<std::int32_t>> wait_completion(SessionBroadcast::Receiver& notices,
                                                             std::uint32_t our_seq,
                                                             std::chrono::milliseconds timeout);

// Waits for the driver's SET_CONFIGURATION(1) to complete, then sends the announce sequence one
// step at a time, each after the previous one completed; a step without a completion in
// `step_timeout` ends it. Errors: a send's, "correlación (inyectada): DuplicateSeqnum(n)".
asio::awaitable<Status> announce_task(
    SessionBroadcast::Receiver notices, SharedAnnounceSlot slot, SharedLinkWriter link_writer,
    SharedPendingTransfers pending, std::uint32_t token,
    std::chrono::milliseconds step_timeout = ANNOUNCE_STEP_TIMEOUT);

// The attachment's way to the controller for one task, around that task's own receiver.
class AttachmentInjector final : public TransferInjector {
 public:
  AttachmentInjector(SharedPendingTransfers pending, SharedLinkWriter link_writer,
                     SessionBroadcast::Receiver notices, std::uint32_t token)
      : pending_(std::move(pending)),
        link_writer_(std::move(link_writer)),
        notices_(std::move(notices)),
        token_(token) {}
  asio::awaitable<Result<std::uint32_t>> inject_out_transfer(
      std::vector<std::uint8_t> data) override;
  asio::awaitable<std::optional<std::int32_t>> wait_completion(
      std::uint32_t our_seq, std::chrono::milliseconds timeout) override;

 private:
  SharedPendingTransfers pending_;
  SharedLinkWriter link_writer_;
  SessionBroadcast::Receiver notices_;
  std::uint32_t token_;
};

// Writes one message to the server as a control frame under the link writer's lock.
class LinkMessageSink final : public ServerMessageSink {
 public:
  explicit LinkMessageSink(SharedLinkWriter link_writer) : link_writer_(std::move(link_writer)) {}
  asio::awaitable<Status> write_message(std::vector<std::uint8_t> body) override;

 private:
  SharedLinkWriter link_writer_;
};

}  // namespace tarvellon
