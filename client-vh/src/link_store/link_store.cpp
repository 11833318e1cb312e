#include "link_store/link_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/paths.hpp"
#include "platform/seal.hpp"

namespace tarvellon {

namespace {

Error os_error(int code) {
  return Error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

std::optional<std::vector<std::uint8_t>> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The store in link.bin, or nothing when it cannot be read, opened or parsed.
std::optional<LinkStore> read_store() {
  auto sealed = read_whole(link_store_path());
  if (!sealed) return std::nullopt;
  auto plain = platform::unseal(*sealed, LINK_SEAL_LABEL);
  if (!plain) return std::nullopt;
  std::string text(plain->begin(), plain->end());
  noise::wipe(*plain);
  auto store = parse_link_store(text);
  noise::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  if (!store) return std::nullopt;
  return std::move(store).value();
}

// Gives the store a new identity; false when no key pair could be made.
bool set_fresh_identity(LinkStore& store) {
  auto pair = fresh_key_pair();
  if (!pair) return false;
  store.our_priv = key_hex(std::span<const std::uint8_t, 32>(pair->priv.data(), 32));
  store.our_pub = key_hex(pair->pub);
  return true;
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
  auto store = read_store();
  bool changed = false;
  if (!store) {
    store.emplace();
    changed = set_fresh_identity(*store);
  } else if (store->our_priv.empty()) {
    changed = set_fresh_identity(*store);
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
  if (ec) return os_error(ec.value());

  std::string text = link_store_json(store);
  auto sealed = platform::seal(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                               LINK_SEAL_LABEL);
  noise::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  if (!sealed) return Error("sellado DPAPI");

  const std::string tmp = (dir / "link.tmp").string();
  {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return os_error(errno);
    // An older link.tmp may have been made with wider permissions.
    ::fchmod(fd, 0600);
    std::size_t done = 0;
    while (done < sealed->size()) {
      const ssize_t n = ::write(fd, sealed->data() + done, sealed->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : EIO;
        ::close(fd);
        return os_error(err);
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return os_error(errno);
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return os_error(errno);
  return {};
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

Status pin_server(LinkStore& store, const std::string& server_id, std::span<const std::uint8_t, 32> key,
                  const std::string& label) {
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
  pair.priv = noise::hmac_sha256(prk.view(), {sk_len, bytes("HPKE-v1"), suite_id, bytes("sk"),
                                              ByteView(&one, 1)});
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
