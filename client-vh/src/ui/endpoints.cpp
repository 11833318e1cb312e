// Settings, device choice, page state, pairing code, known servers and activation.
#include <utility>

#include "base/hex.hpp"
#include "host/config.hpp"
#include "host/json_text.hpp"
#include "host/log.hpp"
#include "host/pairing.hpp"
#include "host/publish.hpp"
#include "link_store/link_store.hpp"
#include "runtime/attached_device.hpp"
#include "runtime/offers.hpp"
#include "ui/query.hpp"
#include "ui/routes.hpp"

namespace tarvellon::ui_routes {

namespace {

// The raw value of a free-text parameter, percent-decoded; empty when absent.
std::string decoded_param(std::string_view target, std::string_view name) {
  auto parts = query_parts(query_of(target));
  return percent_decode(raw_param(parts, name).value_or(std::string_view()));
}

std::vector<PeerEntry> peers_in_state(const SharedState& state) {
  // Runs under the store's lock and copies each peer's id and label out, so the caller builds JSON
  // without holding it; an unloaded store gives an empty list.
  return state.link_store->with([](const std::optional<LinkStore>& store) {
    std::vector<PeerEntry> out;
    if (!store) return out;
    for (const auto& [id, peer] : store->peers) out.push_back({id, peer.label});
    return out;
  });
}

}  // namespace

std::string config_body() {
  return config_json(load_config());
}

std::string config_set_body(std::string_view target, const UiHooks& hooks) {
  const std::string key = decoded_param(target, "key");
  const std::string value = decoded_param(target, "value");
  // A settings file that cannot be written is not reported here (the save logs it); the next
  // read shows the truth.
  const ConfigUpdate update =
      update_config([&](UserConfig& config) { return apply_setting(config, key, value); });
  // The side effects below run only when the update reports a change, so a setting that left the
  // file as it was touches neither startup registration nor the current server.
  const bool ok = update.changed;
  if (ok) {
    // The hook is optional; when set, it gets the saved value rather than the raw text the page
    // sent.
    if (key == "start_with_windows" && hooks.set_start_with_windows)
      hooks.set_start_with_windows(update.config.start_with_windows);
    if (key == "server") set_current_server(value);
  }
  // The reply carries the settings as they stand after the update, so the page can show the kept
  // value even when ok is false.
  return std::string("{\"ok\":") + json_bool(ok) + ",\"config\":" + config_json(update.config) +
         "}";
}

std::string select_body(std::string_view target) {
  auto vid = query_hex_u16(target, "vid");
  auto pid = query_hex_u16(target, "pid");
  // Both values must parse as hexadecimal; with either missing or bad, no device is selected and
  // nothing is logged.
  if (!vid || !pid) return R"({"ok":false,"error":"vid/pid no válidos"})";
  select_device(*vid, *pid);
  app_log("interfaz: seleccionado el dispositivo " + hex4(*vid) + ":" + hex4(*pid));
  return R"({"ok":true})";
}

std::string ui_state_body(std::string_view target, const SharedState& state) {
  std::string text = sanitize_text(decoded_param(target, "s"), UI_STATE_MAX_CHARS);
  ActionCommand command{ActionCommand::FromPage{std::move(text)}};
  // The page's text goes only to a running attachment's action queue; ok reports whether
  // send_action took it.
  const bool queued = send_action(*state.command_tx, std::move(command));
  return queued ? R"({"ok":true})" : R"({"ok":false})";
}

std::string pair_body(std::string_view target, const SharedState& state) {
  std::string code = query_param(target, "code");
  // Exactly six ASCII digits, such as "042917"; "42917" or "04291a" is refused before anything is
  // stored.
  if (code.size() != 6 || !all_ascii_digits(code)) return R"({"ok":false,"error":"6 dígitos"})";
  set_pairing_code(state, std::move(code));
  // Published after the code is stored, so a listener of the event already sees the new code.
  publish_pairing_cleared(state.events);
  return R"({"ok":true})";
}

std::string peers_body(const SharedState& state) {
  // Loaded before reading; if the store is still unset after this, the list is empty.
  load_link_store(state.link_store);
  std::vector<PeerEntry> peers = peers_in_state(state);
  std::string body = R"({"peers":[)";
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (i != 0) body += ',';
    body += "{\"id\":" + json_quote(peers[i].id) + ",\"label\":" + json_quote(peers[i].label) + "}";
  }
  body += "]}";
  return body;
}

std::string forget_body(std::string_view target, const SharedState& state) {
  const std::string id = query_param(target, "id");
  load_link_store(state.link_store);
  const bool saved = state.link_store->with([&](std::optional<LinkStore>& store) {
    // Only a Saved result counts as success; any other outcome of forget_peer answers ok false.
    return forget_peer(store, id) == ForgetResult::Saved;
  });
  return saved ? R"({"ok":true})" : R"({"ok":false})";
}

std::string activate_body() {
  // The reply is ok whatever the callback does; its outcome is not reported to the page.
  run_activate_callback();
  return R"({"ok":true})";
}

}  // namespace tarvellon::ui_routes
