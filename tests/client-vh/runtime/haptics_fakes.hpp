// Fakes for the vibration and action tasks: a controller that completes (or ignores) injected
// packets as scripted, a server link that records messages, and a pause that only records. Every
// observable action goes into one timeline, so tests can check the order of things.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/log.hpp"
#include "runtime/haptics_link.hpp"
#include "runtime/state.hpp"
#include "support/page_events.hpp"
#include "wire/messages.hpp"

namespace tarvellon::test {

// Renders bytes as uppercase two-digit hex separated by single spaces with no leading space, so
// {0x09, 0xEB} gives "09 EB" and an empty vector gives an empty string; the four-byte buffer holds
// " XX" plus the terminator.
inline std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", static_cast<unsigned>(bytes[i]));
    out += buf;
  }
  return out;
}

// One ordered record shared by the fakes; each append and each copy taken by snapshot happens
// under the mutex, so entries from fakes called on different threads land in one sequence.
struct Timeline {
  std::mutex mu;
  std::vector<std::string> entries;
  void add(std::string entry) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(entry));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return entries;
  }
};

// What the controller does with one injected packet.
struct PacketFate {
  // complete makes wait_completion report status; silent lets the injection succeed but makes
  // wait_completion return nothing, as a timeout would; refuse_injection makes inject_out_transfer
  // fail with error. A default-constructed fate is complete with status 0.
  enum Kind { complete, silent, refuse_injection } kind = complete;
  std::int32_t status = 0;  // complete
  std::string error;        // refuse_injection
};

// Each injection consumes the next scripted fate and stores it under a fresh handle;
// wait_completion later looks that handle up, so the fate decides both calls for one packet.
class FakeInjector final : public TransferInjector {
 public:
  explicit FakeInjector(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}

  // Fates of the next packets, in order; packets beyond them complete with status 0.
  void script(std::vector<PacketFate> fates) {
    std::lock_guard lock(mu_);
    for (auto& f : fates) script_.push_back(std::move(f));
  }
  std::vector<std::vector<std::uint8_t>> packets() {
    std::lock_guard lock(mu_);
    return packets_;
  }
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

  asio::awaitable<Result<std::uint32_t>> inject_out_transfer(
      std::vector<std::uint8_t> data) override {
    // With an empty script this default applies, which completes the packet with status 0.
    PacketFate fate;
    std::uint32_t seq = 0;
    {
      std::lock_guard lock(mu_);
      if (!script_.empty()) {
        fate = std::move(script_.front());
        script_.pop_front();
      }
      // A refused packet returns before it is recorded, numbered or put on the timeline, so
      // packets() and the timeline never show it.
      if (fate.kind == PacketFate::refuse_injection) co_return Error(fate.error);
      packets_.push_back(data);
      // Handles start at 500 and grow by one per accepted packet; they are the fake's own numbers
      // and unrelated to the sequence byte inside the packet.
      seq = next_seq_++;
      fates_.push_back({seq, fate});
    }
    // Written after the lock is released; the timeline has its own mutex.
    timeline_->add("packet " + hex(data));
    co_return seq;
  }

  asio::awaitable<std::optional<std::int32_t>> wait_completion(
      std::uint32_t our_seq, std::chrono::milliseconds timeout) override {
    // Never actually waits: it answers at once from the fate stored for our_seq. The timeout is
    // only recorded so tests can check what each caller asked for, such as 2000 ms for pattern
    // steps and 1000 ms for a rumble.
    std::lock_guard lock(mu_);
    waits_.push_back(timeout);
    for (const auto& [seq, fate] : fates_) {
      if (seq != our_seq) continue;
      if (fate.kind == PacketFate::complete) co_return fate.status;
      co_return std::nullopt;
    }
    // An unknown handle is answered like a silent packet.
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<Timeline> timeline_;
  std::mutex mu_;
  std::deque<PacketFate> script_;
  std::vector<std::vector<std::uint8_t>> packets_;
  std::vector<std::chrono::milliseconds> waits_;
  std::vector<std::pair<std::uint32_t, PacketFate>> fates_;
  std::uint32_t next_seq_ = 500;
};

class FakeServer final : public ServerMessageSink {
 public:
  explicit FakeServer(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}

  // While an error is set, every write fails with that text and keeps neither the message nor a
  // timeline entry; passing nullopt makes writes succeed again.
  void fail_writes(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    fail_ = std::move(error);
  }
  std::vector<std::vector<std::uint8_t>> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // Decodes the stored messages and skips any that are not vibration reports; replies() does the
  // same for action replies.
  std::vector<wire::VibrationReport> reports() {
    std::vector<wire::VibrationReport> out;
    for (const auto& m : messages())
      if (auto r = wire::decode_vibration_report(m)) out.push_back(*r);
    return out;
  }
  std::vector<wire::ActionReply> replies() {
    std::vector<wire::ActionReply> out;
    for (const auto& m : messages())
      if (auto r = wire::decode_action_reply(m)) out.push_back(*r);
    return out;
  }

  asio::awaitable<Status> write_message(std::vector<std::uint8_t> body) override {
    std::optional<std::string> fail;
    {
      std::lock_guard lock(mu_);
      fail = fail_;
      if (!fail) messages_.push_back(body);
    }
    if (fail) co_return Error(*fail);
    // A vibration report is tried first and logged as e.g. "report #6 result 0 step 4 last"; a
    // body that decodes as neither kind is logged as hex.
    if (auto r = wire::decode_vibration_report(body)) {
      timeline_->add("report #" + std::to_string(r->request_id) + " result " +
                     std::to_string(r->result) + " step " + std::to_string(r->step) +
                     (r->last ? " last" : ""));
    } else if (auto a = wire::decode_action_reply(body)) {
      timeline_->add("reply #" + std::to_string(a->request_tag) + " " + a->text);
    } else {
      timeline_->add("message " + hex(body));
    }
    co_return Status();
  }

 private:
  std::shared_ptr<Timeline> timeline_;
  std::mutex mu_;
  std::optional<std::string> fail_;
  std::vector<std::vector<std::uint8_t>> messages_;
};

// Logs the requested pause in milliseconds, e.g. "sleep 600", and returns without waiting.
inline asio::awaitable<void> record_sleep(std::shared_ptr<Timeline> timeline,
                                          std::chrono::milliseconds d) {
  timeline->add("sleep " + std::to_string(d.count()));
  co_return;
}

// Everything a vibration or action task talks to, faked.
struct FakeAttachment {
  // Declared first on purpose: members initialize in declaration order, so the injector and server
  // below receive this same timeline.
  std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
  std::shared_ptr<FakeInjector> injector = std::make_shared<FakeInjector>(timeline);
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>(timeline);
  EventBus::Sender events;
  EventBus::Receiver event_rx;
  SharedState state;

  // Delegates with one new bus so that state publishes into the very bus whose receiver
  // take_events drains.
  FakeAttachment() : FakeAttachment(EventBus::make(EVENT_BUS_CAPACITY)) {}

  HapticsLink link() {
    HapticsLink l;
    l.injector = injector;
    l.server = server;
    // The lambda holds its own reference, so the timeline outlives the link even if the attachment
    // goes first.
    std::shared_ptr<Timeline> t = timeline;
    // Records the pause instead of taking it: the tests check what was asked, never how long it
    // took.
    l.sleep = [t](std::chrono::milliseconds d) { return record_sleep(t, d); };
    return l;
  }

  // "name data" of every event published so far and not yet taken.
  std::vector<std::string> take_events() {
    std::vector<std::string> out;
    // Draining: events returned here are not returned again by a later call.
    for (const auto& e : test::take_events(event_rx))
      out.push_back(std::string(e.name) + " " + e.data);
    return out;
  }

 private:
  // Both the stored sender and SharedState::create get copies of the same bus sender.
  explicit FakeAttachment(std::pair<EventBus::Sender, EventBus::Receiver> bus)
      : events(bus.first), event_rx(std::move(bus.second)), state(SharedState::create(bus.first)) {}
};

// The log lines written after `marker` was logged, each without its time stamp.
inline std::vector<std::string> log_after(const std::string& marker) {
  // Drops the first 14 characters of each line as its time stamp and keeps shorter lines whole.
  // Each occurrence of the marker clears what was gathered, so only lines after the last
  // occurrence remain, and the result is empty if the marker never appears.
  std::vector<std::string> lines = recent_log();
  std::vector<std::string> out;
  bool seen = false;
  for (const auto& line : lines) {
    std::string text = line.size() > 14 ? line.substr(14) : line;
    if (text == marker) {
      seen = true;
      out.clear();
      continue;
    }
    if (seen) out.push_back(text);
  }
  return out;
}

}  // namespace tarvellon::test
