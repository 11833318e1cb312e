#include "link_store/link_store.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "host/data_file.hpp"
#include "host/log.hpp"
#include "platform/paths.hpp"
#include "platform/seal.hpp"

namespace tarvellon {

namespace {

// What read_store found in link.bin.
struct StoreRead {
  std::optional<LinkStore> store;  // the parsed store
  std::string unreadable;          // why a file that exists could not be used; empty otherwise
  bool busy = false;               // out of descriptors or memory: the file was not seen at all
};

StoreRead read_store() {
  StoreRead out;
  DataFileRead file = read_data_file(link_store_path());
  if (file.state == DataFileRead::State::missing) return out;
  if (file.state == DataFileRead::State::busy) {
    out.busy = true;
    return out;
  }
  if (file.state == DataFileRead::State::unreadable) {
    out.unreadable = file.error;
    return out;
  }
  auto plain = platform::unseal(
      std::span(reinterpret_cast<const std::uint8_t*>(file.bytes.data()), file.bytes.size()),
      LINK_SEAL_LABEL);
  if (!plain) {
    out.unreadable = "no se pudo abrir el sellado: " + plain.error().text();
    return out;
  }
  std::string text(plain->begin(), plain->end());
  noise::wipe(*plain);
  auto store = parse_link_store(text);
  noise::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  if (!store) {
    out.unreadable = store.error().text();
    return out;
  }
  out.store = std::move(store).value();
  return out;
}

// A key file that cannot be used fails every save alike: each different failure is logged once,
// and again after a save that sealed.
void report_seal_failure(const std::optional<std::string>& failure) {
  static std::mutex mu;
  static std::string reported;
  std::lock_guard lock(mu);
  if (!failure) {
    reported.clear();
  } else if (*failure != reported) {
    reported = *failure;
    app_log("enlace: link.bin no se puede guardar: " + *failure);
  }
}

// Gives the store a new identity; false when no key pair could be made.
bool set_fresh_identity(LinkStore& store) {
  auto pair = fresh_key_pair();
  if (!pair) return false;
  store.our_priv = key_hex(std::span<const std::uint8_t, 32>(pair->priv.data(), 32));
  store.our_pub = key_hex(pair->pub);
  return true;
}

// An unreadable link.bin that could not be set aside yet: until it is, no save replaces it. It
// may be the user's only record of the servers they trusted (a restored key file opens it
// again). Like the store itself, touched only under the store's lock.
struct UnreadableInPlace {
  std::string path;
  std::string reason;  // why it could not be used
};
std::optional<UnreadableInPlace>& unreadable_in_place() {
  static std::optional<UnreadableInPlace> file;
  return file;
}

// Sets the unreadable link.bin aside under the first free name link.bin.unreadable,
// link.bin.unreadable.1, ... (logged), so that neither it nor an older copy is overwritten.
// Nothing to do when there is none, or it is gone. Error: the rename's OS text.
Status set_unreadable_aside() {
  std::optional<UnreadableInPlace>& file = unreadable_in_place();
  if (!file) return {};
  std::error_code ec;
  if (file->path != link_store_path() ||
      !std::filesystem::exists(std::filesystem::symlink_status(file->path, ec))) {
    file.reset();
    return {};
  }
  auto moved = keep_data_file_aside(file->path, file->path + ".unreadable");
  if (!moved) {
    app_log("enlace: link.bin ilegible (" + file->reason + ") y no se pudo apartar (" +
            moved.error().text() + "); la identidad nueva no se guarda");
    return std::move(moved).error();
  }
  app_log("enlace: link.bin ilegible (" + file->reason + "); se guarda como " +
          std::filesystem::path(*moved).filename().string() + " y se crea una identidad nueva");
  file.reset();
  return {};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string link_store_path() {
  auto dir = platform::program_data_dir();
  return (dir ? *dir : std::string("Tarvellon")) + "/link.bin";
}

std::string key_hex(std::span<const std::uint8_t, 32> key) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : key) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

void load_link_store(std::optional<LinkStore>& slot) {
  if (slot) return;
  StoreRead read = read_store();
  // Judging the file by a read that never saw it would throw the identity away; the next use
  // tries again (until then encrypted connections fail for want of our key).
  if (read.busy) return;
  std::optional<LinkStore>& store = read.store;
  bool changed = false;
  if (!store) {
    store.emplace();
    changed = set_fresh_identity(*store);
  } else if (store->our_priv.empty()) {
    changed = set_fresh_identity(*store);
  }
  // The save below sets an unreadable file aside before it writes the new identity.
  if (read.unreadable.empty()) {
    unreadable_in_place().reset();
  } else {
    unreadable_in_place() = UnreadableInPlace{link_store_path(), std::move(read.unreadable)};
  }
  // A failed save is retried by the next change; the store stays usable in memory.
  if (changed) (void)save_link_store(*store);
  slot = std::move(store);
}

void load_link_store(const SharedLinkStore& store) {
  store->with([](std::optional<LinkStore>& slot) { load_link_store(slot); });
}

Status save_link_store(const LinkStore& store) {
  const std::filesystem::path path = link_store_path();
  const std::filesystem::path dir = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error(os_error_text(ec.value()));

  std::string text = link_store_json(store);
  auto sealed = platform::seal(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), LINK_SEAL_LABEL);
  noise::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  if (!sealed) {
    report_seal_failure(sealed.error().text());
    return Error("sellado DPAPI");
  }
  report_seal_failure(std::nullopt);

  if (auto aside = set_unreadable_aside(); !aside) return aside;
  // Replaced in one rename: there is never a moment without a whole link.bin.
  return replace_data_file(
      path.string(), (dir / "link.tmp").string(),
      std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()), 0600);
}

std::optional<std::array<std::uint8_t, 32>> find_pinned_key(const LinkStore& store,
                                                            std::string_view server_id) {
  auto it = store.peers.find(std::string(server_id));
  if (it == store.peers.end()) return std::nullopt;
  const std::string& hex = it->second.static_hex;
  if (hex.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

Status pin_server(LinkStore& store, const std::string& server_id,
                  std::span<const std::uint8_t, 32> key, const std::string& label) {
  store.peers[server_id] = PinnedPeer{key_hex(key), label};
  return save_link_store(store);
}

Status remove_peer(LinkStore& store, const std::string& server_id) {
  store.peers.erase(server_id);
  return save_link_store(store);
}

ForgetResult forget_peer(std::optional<LinkStore>& store, const std::string& server_id) {
  if (!store) return ForgetResult::NoStore;
  return remove_peer(*store, server_id).ok() ? ForgetResult::Saved : ForgetResult::NotSaved;
}

Result<KeyPair> derive_key_pair(std::span<const std::uint8_t> ikm) {
  using noise::ByteView;
  auto bytes = [](std::string_view s) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // suite_id = "KEM" || I2OSP(0x0020, 2) for DHKEM(X25519, HKDF-SHA256).
  const std::uint8_t suite_id[] = {'K', 'E', 'M', 0x00, 0x20};
  const std::uint8_t sk_len[] = {0x00, 0x20};
  const std::uint8_t one = 1;
  // LabeledExtract("", "dkp_prk", ikm): HKDF-Extract with an empty salt.
  const noise::Secret32 prk =
      noise::hmac_sha256({}, {bytes("HPKE-v1"), suite_id, bytes("dkp_prk"), ikm});
  // LabeledExpand(dkp_prk, "sk", "", 32): one block of HKDF-Expand.
  KeyPair pair;
  pair.priv = noise::hmac_sha256(
      prk.view(), {sk_len, bytes("HPKE-v1"), suite_id, bytes("sk"), ByteView(&one, 1)});
  auto pub = noise::x25519_public(pair.priv);
  if (!pub) return std::move(pub).error();
  pair.pub = *pub;
  return pair;
}

Result<KeyPair> fresh_key_pair() {
  noise::Secret32 ikm;
  if (auto st = noise::random_bytes(ikm.span()); !st) return std::move(st).error();
  return derive_key_pair(ikm.view());
}

}  // namespace tarvellon
