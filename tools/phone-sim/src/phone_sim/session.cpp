// What a link's client asks and the answers: login, greeting, offer, descriptors, claim and
// grant, transfers on the simulated controllers, pongs, clock probes and the client's reports;
// and the pump that completes the controllers' waiting interrupt IN transfers.
#include "device/records.hpp"
#include "phone_sim/log.hpp"
#include "phone_sim/server_impl.hpp"
#include "wire/le.hpp"

namespace tarvellon::phonesim {

namespace {

// A transfer result's byte count.
std::int32_t transferred(std::size_t n) {
  return static_cast<std::int32_t>(n);
}

json report_json(const wire::VibrationReport& r) {
  return json{{"token", r.token},   {"id", r.request_id}, {"result", r.result},
              {"levels", r.levels}, {"step", r.step},     {"last", r.last}};
}

json report_json(const wire::LatencyReport& r) {
  return json{
      {"token", r.token},         {"window_ms", r.window_ms}, {"samples", r.sample_count},
      {"median_us", r.median_us}, {"p95_us", r.p95_us},       {"max_us", r.max_us},
      {"rtt_us", r.rtt_us},       {"offset_us", r.offset_us}, {"in_completions", r.in_completions}};
}

json report_json(const wire::ActionReply& r) {
  return json{{"token", r.token}, {"tag", r.request_tag}, {"text", r.text}};
}

}  // namespace

// Sends one device record for each offered device, then a single server record with this server's
// name, so the server record always comes last. in_use is set when some link still holds the
// device, which lets a client see that a device is taken before it claims it.
void PhoneServer::Impl::send_offer(Link& link) {
  for (auto& [token, dev] : devices) {
    device::DeviceRecord rec;
    rec.vendor_id = dev->spec.vendor_id;
    rec.product_id = dev->spec.product_id;
    rec.meta = dev->spec.meta;
    rec.name = dev->spec.name;
    rec.token = token;
    rec.in_use = dev->live_holder() != nullptr;
    send_record(link, device::DEVICE_RECORD_LEN, device::device_record_frame_body(rec));
  }
  device::ServerRecord srv;
  srv.name = opt.server_name;
  send_record(link, device::SERVER_RECORD_LEN, device::server_record_frame_body(srv));
}

// The device a transfer is for, if this link holds it; otherwise the transfer is answered
// with the failure and the result is null.
std::shared_ptr<Device> PhoneServer::Impl::transfer_device(Link& link, std::uint32_t token,
                                                           std::uint64_t ptr) {
  // The checks run in a fixed order: an unknown token is answered with STATUS_NO_DEVICE before the
  // claim check is made. A known token that this link has not claimed gets STATUS_NOT_CLAIMED. In
  // both cases the transfer is answered here, so a caller that gets null only has to return.
  auto it = devices.find(token);
  if (it == devices.end()) {
    send_result(link, ptr, STATUS_NO_DEVICE);
    return nullptr;
  }
  if (!link.claims.contains(token)) {
    send_result(link, ptr, STATUS_NOT_CLAIMED);
    return nullptr;
  }
  return it->second;
}

void PhoneServer::Impl::handle_claim(const std::shared_ptr<Link>& link, std::uint32_t token) {
  const std::string who = link->who();
  auto it = devices.find(token);
  // An unknown token is not an error for the link: it is answered with a grant of 0, and the link
  // stays open.
  if (it == devices.end()) {
    sim_log(who + ": claim of unknown token " + hex32(token) + "; granted 0");
    send(*link, wire::build_grant(0));
    return;
  }
  Device& dev = *it->second;
  // A second claim of a token this link already holds does not grant again. It releases the
  // device, so claims toggle.
  if (link->claims.contains(token)) {
    // The closing claim at the end of an attachment.
    release(*link, dev, "closing claim");
    return;
  }
  // The holder field names one link at a time. A different, still live holder is released first,
  // with a reason naming the new link, before this link takes the device.
  if (auto old = dev.holder.lock(); old && old.get() != link.get()) {
    release(*old, dev, ("taken over by link " + std::to_string(link->id)).c_str());
  }
  // Both sides are updated: the holder is read by live_holder when building the offer, and the
  // link's claims set is read by transfer_device.
  dev.holder = link;
  link->claims.insert(token);
  send(*link, wire::build_grant(token));
  ++counters["grants"];
  sim_log(who + ": claim of " + hex32(token) + " granted");
}

void PhoneServer::Impl::handle_control_transfer(Link& link, wire::ByteView body) {
  auto msg = wire::decode_control_transfer(body);
  if (!msg) return;
  const std::uint64_t ptr = msg->header.our_pointer;
  auto dev = transfer_device(link, msg->header.arg, ptr);
  if (!dev) return;
  const Setup setup = Setup::from_bytes(msg->setup);
  // Saved so that a configured-state change caused by this request can be logged afterwards.
  const bool was_configured = dev->model.configured();
  ControlReply reply = dev->model.control(setup, msg->out_data, Clock::now());
  ++dev->control;
  ++counters["control_transfers"];
  if (reply.status < 0) {
    ++dev->stalled;
    send_result(link, ptr, reply.status);
  } else if ((setup.request_type & 0x80) != 0) {
    send(link, wire::build_transfer_data(ptr, 0, reply.data));
  } else {
    send_result(link, ptr, transferred(msg->out_data.size()));
  }
  // 0x09 is the standard SET_CONFIGURATION request, so it is logged even when the configured state
  // did not change.
  if (dev->model.configured() != was_configured || setup.request == 0x09) {
    sim_log("device " + hex32(dev->token) + ": " +
            (dev->model.configured() ? "configured; announcing" : "unconfigured"));
  }
  // Cancelling the wake timer resumes the pump at once, so it re-reads next_due after this request
  // may have changed the model.
  dev->wake.cancel();
}

void PhoneServer::Impl::handle_transfer(const std::shared_ptr<Link>& shared, wire::ByteView body) {
  Link& link = *shared;
  auto msg = wire::decode_transfer(body);
  if (!msg) return;
  const std::uint64_t ptr = msg->header.our_pointer;
  auto dev = transfer_device(link, msg->header.arg, ptr);
  if (!dev) return;
  // OUT transfers complete at once with their full size, whatever the model does with the packet.
  if (msg->transfer_code == wire::TRANSFER_CODE_OUT) {
    const bool was_started = dev->model.started();
    dev->model.out_packet(msg->data, Clock::now());
    ++dev->out;
    ++counters["out_transfers"];
    send_result(link, ptr, transferred(msg->data.size()));
    // Logged only on the transition to started, not on every OUT packet after it.
    if (!was_started && dev->model.started())
      sim_log("device " + hex32(dev->token) + ": start command received; input at " +
              std::to_string(opt.rate_hz) + " Hz");
    dev->wake.cancel();
    return;
  }
  if (msg->transfer_code != wire::TRANSFER_CODE_IN) {
    send_result(link, ptr, STATUS_INVALID);
    return;
  }
  // The IN direction bit is forced on, so an endpoint sent as 0x01 or as 0x81 both become 0x81.
  const auto ep = static_cast<std::uint8_t>(msg->endpoint | 0x80);
  if (ep == dev->model.gip_in_endpoint()) {
    // Not answered here. The request waits in arrival order, with its requested length, until the
    // pump pairs it with a ready packet.
    dev->pending.push_back({shared, ptr, msg->length});
    dev->wake.cancel();
  } else if (dev->model.has_endpoint(ep)) {
    ++dev->idle_in;  // an endpoint that never has data: the transfer just waits
  } else {
    // An endpoint the model does not have fails at once with STATUS_STALL.
    ++dev->stalled;
    send_result(link, ptr, STATUS_STALL);
  }
}

// A report that decoded is counted and kept; one that did not is dropped.
template <class Report>
void PhoneServer::Impl::keep_report(KeptReports& kept, const std::optional<Report>& report) {
  // The kept list is bounded by KEPT_REPORTS. Once it is full, each new report pushes out the
  // oldest, and the counter named by the list still counts every report.
  if (!report) return;
  kept.recent.push_back(report_json(*report));
  if (kept.recent.size() > KEPT_REPORTS) kept.recent.pop_front();
  ++counters[kept.name];
}

// A body whose kind cannot be read is dropped without being counted in messages_in.
void PhoneServer::Impl::handle(const std::shared_ptr<Link>& link, const Bytes& body_bytes) {
  wire::ByteView body(body_bytes);
  const auto kind = wire::message_kind(body);
  if (!kind) return;
  ++messages_in[*kind];
  const std::string who = link->who();
  // The first message must be a login. Anything else closes the link, and a login itself gets no
  // reply.
  if (!link->logged_in) {
    auto login = wire::decode_login(body);
    if (!login) {
      sim_log(who + ": first message is " + hex_kind(*kind) + ", not a login; closing");
      link->close_now();
      return;
    }
    link->logged_in = true;
    link->client_name = login->client_name;
    ++counters["logins"];
    sim_log(who + ": login from \"" + login->product_name + "\" / \"" + login->client_name +
            "\" (version " + hex32(login->version) + ")");
    return;
  }
  switch (*kind) {
    case wire::MSG_GREETING: {
      auto g = wire::decode_greeting(body);
      // A greeting that fails to decode leaves greeted false rather than closing the link.
      link->greeted = g.has_value();
      if (g)
        sim_log(who + ": greeting v" + std::to_string(g->version) + " capabilities " +
                std::to_string(g->capabilities));
      break;
    }
    case wire::MSG_OFFER_REQUEST:
      link->offer_asked = true;
      send_offer(*link);
      sim_log(who + ": offer sent (" + std::to_string(devices.size()) + " device(s))");
      break;
    case wire::MSG_DESCRIPTOR_REQUEST: {
      // The descriptor request carries the token in the header's arg field, as the claim does.
      const auto token = wire::decode_header(body)->arg;
      auto it = devices.find(token);
      if (it == devices.end()) {
        sim_log(who + ": descriptor request for unknown token " + hex32(token));
        break;
      }
      send_record(*link, device::DESCRIPTOR_DUMP_LEN,
                  device::descriptor_dump_frame_body(it->second->model.descriptors().blob()));
      sim_log(who + ": descriptors of " + hex32(token) + " sent");
      break;
    }
    case wire::MSG_CLAIM:
      handle_claim(link, wire::decode_header(body)->arg);
      break;
    case wire::MSG_CONTROL_TRANSFER:
      handle_control_transfer(*link, body);
      break;
    case wire::MSG_TRANSFER:
      handle_transfer(link, body);
      break;
    case wire::MSG_PONG:
      ++counters["pongs"];
      break;
    case wire::MSG_CLOCK_PROBE:
      if (auto probe = wire::decode_clock_probe(body)) {
        // The reply pairs the decoded probe with the server's current time in microseconds.
        send(*link, wire::build_clock_reply({*probe, now_us()}));
        ++counters["clock_probes"];
      }
      break;
    case wire::MSG_VIBRATION_REPORT:
      keep_report(vibration_reports, wire::decode_vibration_report(body));
      break;
    case wire::MSG_LATENCY_REPORT:
      keep_report(latency_reports, wire::decode_latency_report(body));
      break;
    case wire::MSG_ACTION_REPLY:
      keep_report(action_replies, wire::decode_action_reply(body));
      break;
    default:
      ++counters["unknown_messages"];
      break;
  }
}

// ---- the controllers' interrupt IN endpoints ---------------------------------------------

asio::awaitable<void> PhoneServer::Impl::pump(std::shared_ptr<Device> dev) {
  // One pump runs per device until the device is withdrawn. Each pass brings the model up to date,
  // serves what it can, then sleeps until the model's next due time or a cancel.
  while (!dev->withdrawn) {
    const auto now = Clock::now();
    dev->model.advance(now);
    // Pairs waiting IN requests with ready packets one for one, in order, until either queue runs
    // out.
    while (!dev->pending.empty() && dev->model.has_ready()) {
      PendingIn in = dev->pending.front();
      dev->pending.pop_front();
      auto link = in.link.lock();
      // A request from a closed or destroyed link is dropped before take_ready, so the packet
      // stays for the next waiting request.
      if (!link || link->closed) continue;
      InPacket p = *dev->model.take_ready();
      // A packet longer than the request is cut to the requested length; for example, a 64-byte
      // packet for a 32-byte request completes with 32.
      if (p.data.size() > in.length) p.data.resize(in.length);
      OutItem item{wire::encode_control_frame(
          wire::build_transfer_result(in.our_pointer, transferred(p.data.size()), p.data))};
      // Only input packets count as reports. The report sequence is byte 2 of the data, or 0 when
      // the packet is shorter than three bytes.
      if (p.kind == PacketKind::input) {
        item.report_n = p.n;
        item.report_seq = p.data.size() > 2 ? p.data[2] : 0;
        item.token = dev->token;
        ++dev->reports_sent;
      }
      ++dev->in_served;
      ++counters["in_transfers"];
      enqueue(*link, std::move(item));
      // After each result, a timing message follows with the same pointer and the server's time in
      // microseconds.
      send(*link, wire::build_transfer_timing({in.our_pointer, now_us()}));
    }
    const auto due = dev->model.next_due();
    // With nothing due, the timer is set to the far future, so only a cancel from a new request
    // wakes the pump. as_tuple turns that cancellation into an error code instead of an exception.
    dev->wake.expires_at(due ? *due : Clock::time_point::max());
    co_await dev->wake.async_wait(as_tuple(use_awaitable));
  }
}

std::uint32_t PhoneServer::Impl::add_device(DeviceSpec spec) {
  // Tokens come from a counter that only grows, and each new device gets its own pump task.
  const std::uint32_t token = next_token++;
  auto dev = std::make_shared<Device>(ex, token, std::move(spec), opt.rate_hz);
  devices[token] = dev;
  spawn_task(ex, pump(dev), "pump");
  sim_log("offering " + dev->spec.meta + " " + dev->spec.name + " (" +
          vid_pid(dev->spec.vendor_id, dev->spec.product_id) + ", descriptors " +
          vid_pid(dev->model.descriptors().vendor_id(), dev->model.descriptors().product_id()) +
          ") as token " + hex32(token));
  return token;
}

}  // namespace tarvellon::phonesim
