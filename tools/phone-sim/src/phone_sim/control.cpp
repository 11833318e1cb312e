// The control socket: one command per line, one reply line each (statistics, offers and
// withdrawals, requests sent to the client, refusal, pairing, a new identity), and the client
// side the "ctl" command runs.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "phone_sim/key_file.hpp"
#include "phone_sim/log.hpp"
#include "phone_sim/server_impl.hpp"
#include "tools_common/clock.hpp"

namespace tarvellon::phonesim {

// Builds one snapshot containing the counters, received message counts keyed by hex kind, each
// device's transfer and report state, the live links, and the three kept report lists. It also
// adds two clocks: server_us, and monotonic_ns, which a test can compare with its own
// CLOCK_MONOTONIC. The per-send records are added only when with_sends is set.
json PhoneServer::Impl::stats_json(bool with_sends) const {
  json j;
  j["counters"] = json(counters);
  json kinds = json::object();
  for (auto [k, n] : messages_in) kinds[hex_kind(k)] = n;
  j["messages_received"] = kinds;
  json devs = json::array();
  for (const auto& [token, dev] : devices) {
    json gip = json::object();
    for (auto [k, n] : dev->model.out_by_type()) gip[hex_kind(k)] = n;
    json rumble = json::array();
    for (const auto& r : dev->model.recent_rumble()) rumble.push_back(hex_bytes(r));
    // claimed_by is null when no live link holds the device.
    auto holder = dev->live_holder();
    devs.push_back(json{{"token", token},
                        {"ids", vid_pid(dev->spec.vendor_id, dev->spec.product_id)},
                        {"claimed_by", holder ? json(holder->id) : json(nullptr)},
                        {"configured", dev->model.configured()},
                        {"started", dev->model.started()},
                        {"control_transfers", dev->control},
                        {"stalled", dev->stalled},
                        {"in_served", dev->in_served},
                        {"in_waiting", dev->pending.size()},
                        {"out_transfers", dev->out},
                        {"reports_made", dev->model.reports_made()},
                        {"reports_sent", dev->reports_sent},
                        {"gip_out", gip},
                        {"rumble", rumble}});
  }
  j["devices"] = devs;
  json active = json::array();
  for (const auto& l : live_links())
    active.push_back(json{
        {"id", l->id}, {"noise", l->noise}, {"client", l->client_name}, {"claims", l->claims}});
  j["links"] = active;
  // Each kept list is written under its own name field, so adding a list here adds a JSON key.
  for (const KeptReports* kept : {&vibration_reports, &action_replies, &latency_reports})
    j[kept->name] = json(kept->recent);
  j["silent"] = silent;
  j["server_us"] = now_us();
  j["monotonic_ns"] = tools::monotonic_ns();
  if (with_sends) {
    json s = json::array();
    for (const auto& x : sends)
      s.push_back(json{{"token", x.token}, {"n", x.n}, {"seq", x.seq}, {"ns", x.ns}});
    j["sends"] = s;
  }
  return j;
}

// Sends a request built for the first claimed token to the newest link holding a claim.
template <class Build>
std::string PhoneServer::Impl::request_on_claiming_link(const Build& build,
                                                        const std::string& what) {
  // Only the first token in the link's claims is passed to the builder. When no link holds a
  // claim, the reply is an error and nothing is sent.
  auto link = newest_claiming_link();
  if (!link) return "error no link holds a device";
  send(*link, build(*link->claims.begin()));
  sim_log(link->who() + ": " + what + " sent");
  return "ok link=" + std::to_string(link->id);
}

std::string PhoneServer::Impl::execute(const Command& cmd) {
  if (auto* v = std::get_if<CmdVibrate>(&cmd)) {
    // A token= value given in the command overrides the claimed token for vibration requests.
    // Action requests always use the claimed token.
    auto build = [v](std::uint32_t claimed) {
      return wire::build_vibration_request({v->token.value_or(claimed), v->id, v->mask, v->levels,
                                            v->on_ms, v->off_ms, v->repeat, v->mode});
    };
    return request_on_claiming_link(build, "vibration request #" + std::to_string(v->id));
  }
  if (auto* a = std::get_if<CmdAction>(&cmd)) {
    auto build = [a](std::uint32_t claimed) {
      return wire::build_action_request(claimed, a->tag, a->text);
    };
    return request_on_claiming_link(build, "action request " + std::to_string(a->tag));
  }
  if (std::holds_alternative<CmdDrop>(cmd)) {
    // open is a copy, so closing links inside the loop does not change what is iterated. Each
    // link's claims are released before it is closed, and the reply counts the links that were
    // open at the start.
    const auto open = live_links();
    for (const auto& l : open) {
      release_all(*l, "dropped");
      l->close_now();
    }
    sim_log("dropped " + std::to_string(open.size()) + " link(s)");
    return "ok dropped=" + std::to_string(open.size());
  }
  if (auto* s = std::get_if<CmdSilent>(&cmd)) {
    silent = s->on;
    // Turning silence on also clears the output queued on every live link.
    if (silent)
      for (const auto& l : live_links()) l->outq.clear();
    sim_log(silent ? "silent: sending nothing" : "silent off");
    return "ok";
  }
  if (auto* o = std::get_if<CmdOffer>(&cmd)) {
    // When name or meta is empty, the DeviceSpec default is kept. Without a file, the default
    // descriptor set is used. A file that fails to load returns an error before any device is
    // added.
    DeviceSpec spec;
    spec.vendor_id = o->vendor_id;
    spec.product_id = o->product_id;
    if (!o->name.empty()) spec.name = o->name;
    if (!o->meta.empty()) spec.meta = o->meta;
    if (o->file.empty()) {
      spec.descriptors = default_descriptor_set();
    } else {
      auto set = load_descriptor_file(o->file);
      if (!set) return "error " + set.error().text();
      spec.descriptors = std::move(*set);
    }
    const auto token = add_device(std::move(spec));
    // Clients that asked for the offer keep their device list current from new records.
    for (const auto& l : live_links())
      if (l->offer_asked) send_offer(*l);
    return "ok token=" + hex32(token);
  }
  if (auto* w = std::get_if<CmdWithdraw>(&cmd)) {
    auto it = devices.find(w->token);
    if (it == devices.end()) return "error unknown token " + hex32(w->token);
    // dev is its own copy of the map entry, so the steps after erase can still reach it. The order
    // is: mark the device withdrawn, fail waiting transfers on links that are still open, clear
    // them, drop the device from its holder's claims, remove it from the map, then cancel its
    // wake.
    auto dev = it->second;
    dev->withdrawn = true;
    // A controller pulled out: what waits on it fails as on a real unplug.
    for (auto& p : dev->pending)
      if (auto l = p.link.lock(); l && !l->closed) send_result(*l, p.our_pointer, STATUS_NO_DEVICE);
    dev->pending.clear();
    if (auto h = dev->holder.lock()) h->claims.erase(dev->token);
    devices.erase(it);
    dev->wake.cancel();
    sim_log("device " + hex32(w->token) + " withdrawn");
    return "ok";
  }
  if (auto* r = std::get_if<CmdRefuse>(&cmd)) {
    // A status sets refusal and an empty value clears it.
    refuse = r->status;
    sim_log(refuse ? "refusing encrypted connections with status " + std::to_string(*refuse)
                   : std::string("no longer refusing"));
    return "ok";
  }
  if (auto* p = std::get_if<CmdPair>(&cmd)) {
    pairing_code = p->code;
    sim_log(pairing_code ? "pairing open" : "pairing closed");
    return "ok";
  }
  if (std::holds_alternative<CmdRekey>(cmd)) {
    // On failure the error is returned and the current key stays in use. On success the new key is
    // used at once, and the reply shows its public key, or "?" if that cannot be derived.
    auto key = replace_static_key(opt.state_dir);
    if (!key) return "error " + key.error().text();
    static_key = *key;
    const auto pub = noise::x25519_public(static_key);
    sim_log("new identity: static key replaced");
    return "ok public=" + (pub ? key_hex(*pub) : std::string("?"));
  }
  // dump() without indentation writes the JSON on one line, which keeps the one-line-per-reply
  // rule.
  if (auto* s = std::get_if<CmdStats>(&cmd)) return stats_json(s->sends).dump();
  return "error unhandled command";
}

// Reads one line at a time into buf, up to CTL_LINE_MAX bytes, and writes exactly one reply line
// for each. Any read or write error ends the session.
asio::awaitable<void> PhoneServer::Impl::serve_ctl(stream_protocol::socket sock) {
  std::string buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf, CTL_LINE_MAX),
                                                   '\n', as_tuple(use_awaitable));
    if (ec) co_return;
    // n counts through the newline. n - 1 leaves the newline out, and erasing only n bytes keeps
    // anything that arrived after it for the next loop.
    std::string line = buf.substr(0, n - 1);
    buf.erase(0, n);
    auto cmd = parse_command(line);
    std::string reply = cmd ? execute(*cmd) : "error " + cmd.error().text();
    reply += '\n';
    auto [ec2, n2] = co_await asio::async_write(sock, asio::buffer(reply), as_tuple(use_awaitable));
    if (ec2) co_return;
  }
}

namespace {

// Exit code 2 of the control client, with its message on standard error.
int ctl_failure(const std::string& what) {
  std::fprintf(stderr, "phone-sim ctl: %s\n", what.c_str());
  return 2;
}

// Closes the descriptor on every return path once socket() has succeeded.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

// Sends one command line and prints the first reply it receives. The exit code is 0 for a normal
// reply, 1 for a reply that starts with "error", and 2 for a local failure or no reply at all.
int run_ctl_client(const std::string& socket_path, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ctl_failure(std::string("socket: ") + std::strerror(errno));
  const FdCloser closer{fd};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which memcpy copies along with the text.
  if (socket_path.size() >= sizeof addr.sun_path) return ctl_failure("socket path too long");
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  // A 10-second receive timeout makes recv fail instead of waiting forever on a server that never
  // answers.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return ctl_failure(socket_path + ": " + std::strerror(errno));
  const std::string out = line + "\n";
  std::size_t sent = 0;
  while (sent < out.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. The loop resends
    // whatever a partial send left over.
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return ctl_failure(std::string("send: ") + std::strerror(errno));
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[4096];
  // Reads until a newline arrives. End of stream, an error or the timeout ends the loop with
  // whatever was received so far.
  while (reply.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  if (reply.empty()) return ctl_failure("no reply");
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  // rfind with position 0 checks only whether the reply starts with "error".
  return reply.rfind("error", 0) == 0 ? 1 : 0;
}

}  // namespace tarvellon::phonesim
