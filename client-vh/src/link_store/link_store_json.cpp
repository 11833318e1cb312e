// The text form of link.bin: written byte for byte, read strictly.
#include <vector>

#include "base/utf8.hpp"
#include "host/json_text.hpp"
#include "json/strict_json.hpp"
#include "link_store/link_store.hpp"

namespace tarvellon {

namespace {

// A JSON string. Bytes that are not well-formed UTF-8 are written as U+FFFD: the reader
// refuses such bytes, and one bad label must not make the whole file unreadable.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    const auto c = static_cast<unsigned char>(ch);
    // Only bytes of 0x80 and above begin a multi-byte sequence; utf8_step measures it from i, so a
    // valid sequence is copied whole and an invalid one becomes a single U+FFFD.
    if (c >= 0x80) {
      const Utf8Step step = utf8_step(s, i);
      if (step.valid) {
        out.append(s.substr(i, step.len));
      } else {
        out += UTF8_REPLACEMENT;
      }
      // step.len bytes are consumed in either case, and the loop's own ++i adds the last one: a
      // valid two-byte sequence at i=5 sets i to 6 here, and the next pass starts at 7.
      i += step.len - 1;
      continue;
    }
    // Every byte below 0x80 goes through append_json_escaped in its short_backspace_formfeed
    // style, so quotes, backslashes and control characters come out escaped.
    append_json_escaped(out, ch, JsonControlEscapes::short_backspace_formfeed);
  }
  out += '"';
}

using Node = JsonNode;

// Only a JSON string node is accepted; a number or null in a string field fails with an error
// naming the field.
Result<std::string> as_string(const Node& n, std::string_view field) {
  if (n.kind != Node::Kind::String)
    return Error("invalid type for `" + std::string(field) + "`, expected a string");
  return n.text;
}

// Reads a record given as an object with exactly these required keys (others skipped) or as an
// array of exactly that many values, in order.
Result<std::vector<const Node*>> record_fields(const Node& n,
                                               std::initializer_list<const char*> names,
                                               std::string_view what) {
  // There is one slot per name, in the order of `names`; a slot still null after the object scan
  // is a missing field.
  std::vector<const Node*> fields(names.size(), nullptr);
  // The array form is positional and its length must equal the name count exactly: a two-element
  // array for PinnedPeer gives static_hex, then label.
  if (n.kind == Node::Kind::Array) {
    if (n.items.size() != names.size()) {
      return Error("invalid length " + std::to_string(n.items.size()) + ", expected " +
                   std::string(what) + " with " + std::to_string(names.size()) + " elements");
    }
    for (std::size_t i = 0; i < names.size(); ++i) fields[i] = &n.items[i];
    return fields;
  }
  if (n.kind != Node::Kind::Object) return Error("invalid type, expected " + std::string(what));
  // Each key is compared with every name. Unknown keys match none and are skipped, and a second
  // occurrence of a known key is refused rather than overwriting the first.
  for (std::size_t k = 0; k < n.keys.size(); ++k) {
    std::size_t i = 0;
    for (const char* name : names) {
      if (n.keys[k] == name) {
        if (fields[i] != nullptr) return Error("duplicate field `" + n.keys[k] + "`");
        fields[i] = &n.items[k];
      }
      ++i;
    }
  }
  // The first missing name in the given order is the one reported.
  std::size_t i = 0;
  for (const char* name : names) {
    if (fields[i++] == nullptr) return Error("missing field `" + std::string(name) + "`");
  }
  return fields;
}

Result<PinnedPeer> to_peer(const Node& n) {
  auto f = record_fields(n, {"static_hex", "label"}, "struct PinnedPeer");
  if (!f) return std::move(f).error();
  auto hex = as_string(*(*f)[0], "static_hex");
  if (!hex) return std::move(hex).error();
  auto label = as_string(*(*f)[1], "label");
  if (!label) return std::move(label).error();
  return PinnedPeer{std::move(*hex), std::move(*label)};
}

Result<LinkStore> to_store(const Node& n) {
  auto f = record_fields(n, {"our_priv", "our_pub", "peers"}, "struct LinkStore");
  if (!f) return std::move(f).error();
  LinkStore store;
  auto priv = as_string(*(*f)[0], "our_priv");
  if (!priv) return std::move(priv).error();
  auto pub = as_string(*(*f)[1], "our_pub");
  if (!pub) return std::move(pub).error();
  store.our_priv = std::move(*priv);
  store.our_pub = std::move(*pub);
  // peers must be an object even when the record itself came as an array; each peer value may take
  // either record form.
  const Node& peers = *(*f)[2];
  if (peers.kind != Node::Kind::Object) return Error("invalid type for `peers`, expected a map");
  for (std::size_t k = 0; k < peers.keys.size(); ++k) {
    auto peer = to_peer(peers.items[k]);
    if (!peer) return std::move(peer).error();
    store.peers[peers.keys[k]] = std::move(*peer);  // a repeated server_id: the later entry counts
  }
  return store;
}

}  // namespace

// Fields are written in a fixed order and peers in std::map byte order, with no whitespace, so
// equal stores give identical bytes.
std::string link_store_json(const LinkStore& store) {
  std::string out = "{\"our_priv\":";
  append_quoted(out, store.our_priv);
  out += ",\"our_pub\":";
  append_quoted(out, store.our_pub);
  out += ",\"peers\":{";
  bool first = true;
  for (const auto& [id, peer] : store.peers) {
    if (!first) out += ',';
    first = false;
    append_quoted(out, id);
    out += ":{\"static_hex\":";
    append_quoted(out, peer.static_hex);
    out += ",\"label\":";
    append_quoted(out, peer.label);
    out += '}';
  }
  out += "}}";
  return out;
}

// Syntax errors from parse_strict_json pass through unchanged; the record shapes are checked only
// after the text parses.
Result<LinkStore> parse_link_store(std::string_view text) {
  auto root = parse_strict_json(text);
  if (!root) return std::move(root).error();
  return to_store(*root);
}

}  // namespace tarvellon
