// The links' two directions: the queue each link's writer drains, the heartbeat and pings, and
// the reader that hands each frame to the session and releases the link's devices when it ends.
#include "phone_sim/log.hpp"
#include "phone_sim/server_impl.hpp"
#include "tools_common/clock.hpp"
#include "wire/le.hpp"

namespace tarvellon::phonesim {

// Drops the item when the phone is silent or the link is closed or draining. Otherwise it appends
// the item and cancels `wake`, which ends the writer's wait so it drains the queue. Frames go out
// in the order they were queued.
void PhoneServer::Impl::enqueue(Link& link, OutItem item) {
  if (silent || link.closed || link.draining) return;
  link.outq.push_back(std::move(item));
  link.wake.cancel();
}
void PhoneServer::Impl::send(Link& link, const Bytes& body) {
  enqueue(link, OutItem{wire::encode_control_frame(body)});
}
void PhoneServer::Impl::send_record(Link& link, std::uint32_t tag, const Bytes& body) {
  enqueue(link, OutItem{wire::encode_record_frame(tag, body)});
}
void PhoneServer::Impl::send_result(Link& link, std::uint64_t our_pointer, std::int32_t status) {
  send(link, wire::build_transfer_result(our_pointer, status, {}));
}

// One writer per link, started by serve_link. It awaits each write before popping the next item,
// so frames never interleave. It ends on close, on a failed write, or when the queue is empty
// while draining.
asio::awaitable<void> PhoneServer::Impl::writer_loop(std::shared_ptr<Link> link) {
  for (;;) {
    if (link->closed) co_return;
    if (link->outq.empty()) {
      if (link->draining) {
        sim_log(link->who() + ": closed after the client's half-close");
        link->close_now();
        co_return;
      }
      // With the expiry at time_point::max, the wait ends only through a cancel: from enqueue,
      // close_now or the half-close path in serve_link. The wait's result is discarded, and the
      // loop rechecks the link's state.
      link->wake.expires_at(Clock::time_point::max());
      co_await link->wake.async_wait(as_tuple(use_awaitable));
      continue;
    }
    OutItem item = std::move(link->outq.front());
    link->outq.pop_front();
    // Only input reports (report_n nonzero) are stamped, at the moment they reach the writer.
    // `sends` is one server-wide deque shared by every link, trimmed to KEPT_SENDS by dropping the
    // oldest stamp.
    if (item.report_n != 0) {
      sends.push_back({item.token, item.report_n, item.report_seq, tools::monotonic_ns()});
      if (sends.size() > KEPT_SENDS) sends.pop_front();
    }
    const Status st = co_await write_all(*link->writer, item.frame);
    if (!st.ok()) {
      // A write that fails after close_now has already run (for example during stop) is not
      // logged.
      if (!link->closed) sim_log(link->who() + ": write failed: " + st.error().text());
      link->close_now();
      co_return;
    }
  }
}

// Every HEARTBEAT_PERIOD it sends a heartbeat on a logged-in link. Every PING_EVERY_HEARTBEATS-th
// heartbeat (the 7th, 14th, …) it also sends a ping whose 4-byte payload is the beat count.
// `beats` rises only when a heartbeat is sent, so time spent silent or before login does not
// count. The timer is not cancelled by close_now, so the loop can take up to one period to end.
asio::awaitable<void> PhoneServer::Impl::heartbeat_loop(std::shared_ptr<Link> link) {
  asio::steady_timer t(ex);
  std::uint32_t beats = 0;
  while (!link->closed && !link->draining) {
    t.expires_after(HEARTBEAT_PERIOD);
    co_await t.async_wait(as_tuple(use_awaitable));
    // `continue` goes back to the loop condition, which ends the loop once the link is closed or
    // draining.
    if (link->closed || link->draining || silent || !link->logged_in) continue;
    send(*link, wire::build_heartbeat());
    ++counters["heartbeats"];
    if (++beats % PING_EVERY_HEARTBEATS == 0) {
      Bytes payload(4);
      wire::put_u32(payload, 0, beats);
      send(*link, wire::build_ping(payload));
      ++counters["pings"];
    }
  }
}

// ---- links ------------------------------------------------------------------------------

std::vector<std::shared_ptr<Link>> PhoneServer::Impl::live_links() const {
  // Strong references to the links that are still alive and not closed.
  std::vector<std::shared_ptr<Link>> out;
  for (const auto& w : links)
    if (auto l = w.lock(); l && !l->closed) out.push_back(std::move(l));
  return out;
}

// Of the live links holding at least one claim, the one with the highest id, which is the most
// recently made by make_link. Null when no link holds a claim.
std::shared_ptr<Link> PhoneServer::Impl::newest_claiming_link() const {
  std::shared_ptr<Link> best;
  for (auto& l : live_links())
    if (!l->claims.empty() && (!best || l->id > best->id)) best = l;
  return best;
}

void PhoneServer::Impl::release(Link& link, Device& dev, const char* why) {
  link.claims.erase(dev.token);
  // The holder is cleared only if it is this link, since another link may hold the device by now.
  if (dev.holder.lock().get() == &link) dev.holder.reset();
  // Also drops pending IN transfers whose link is gone, not just those of this link.
  std::erase_if(dev.pending, [&link](const PendingIn& p) {
    auto l = p.link.lock();
    return !l || l.get() == &link;
  });
  sim_log(link.who() + ": device " + hex32(dev.token) + " released (" + why + ")");
}

void PhoneServer::Impl::release_all(Link& link, const char* why) {
  // The claims are copied because release erases from link.claims while the loop runs. Tokens with
  // no device in `devices` are skipped, and the clear below removes them too.
  const auto claims = link.claims;
  for (auto token : claims) {
    auto it = devices.find(token);
    if (it != devices.end()) release(link, *it->second, why);
  }
  link.claims.clear();
}

asio::awaitable<void> PhoneServer::Impl::serve_link(std::shared_ptr<Link> link) {
  links.push_back(link);
  // Each new link prunes the expired entries, so `links` keeps only links that something still
  // references.
  std::erase_if(links, [](const std::weak_ptr<Link>& w) { return w.expired(); });
  spawn_task(ex, writer_loop(link), "writer");
  spawn_task(ex, heartbeat_loop(link), "heartbeat");
  for (;;) {
    auto frame = co_await read_wire_frame(*link->reader, READ_BUDGET);
    if (link->closed) break;
    if (!frame.ok()) {
      // End of stream is recognised by comparing the error's text with asio's eof message.
      const bool eof =
          frame.error().text() == asio::error::make_error_code(asio::error::eof).message();
      // Claims are released on both paths. On a half-close the link is set draining and its writer
      // is woken, so it sends what is queued and then closes. The heartbeat loop stops at its next
      // tick. Any other error closes the link at once.
      release_all(*link, eof ? "half-close" : "link ended");
      if (eof) {
        sim_log(link->who() + ": the client closed its sending side");
        link->draining = true;
        link->wake.cancel();
      } else {
        sim_log(link->who() + ": " + frame.error().text());
        link->close_now();
      }
      // Returning here skips the release_all at the end, which has already been done above.
      co_return;
    }
    // Record frames from the client are logged and dropped; only control frames reach `handle`.
    if (auto* rec = std::get_if<wire::RecordFrame>(&*frame)) {
      sim_log(link->who() + ": record frame from the client (tag " + std::to_string(rec->tag) +
              ") ignored");
      continue;
    }
    handle(link, std::get<wire::ControlFrame>(*frame).body);
  }
  // Reached when the link was closed while a read was pending, for example by a failed write or by
  // stop.
  release_all(*link, "link dropped");
}

}  // namespace tarvellon::phonesim
