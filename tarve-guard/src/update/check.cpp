/*
 * check_update asks the update service through https_get, collecting the reply in a TextSink, and
 * hands the text to parse_update_reply. That function parses it with the strict reader and finds
 * each known field by name, refusing one given twice. It checks every field's type before it
 * decides anything. Only then does it report no offer when update_available is false, or build an
 * UpdateOffer, which needs version, url, sha256 and filename.
 */
#include "update/check.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "json/strict_json.hpp"
#include "update/https_get.hpp"

namespace tarvellon {

namespace {

constexpr const char* INCOMPLETE_REPLY = "respuesta de update incompleta";

// Field indexes FIELD_NAMES and the per-field arrays below, so both lists must keep the same
// order.
enum Field { AVAILABLE, VERSION, URL, SHA256, FILENAME, SIZE, NOTES, MANDATORY, FIELD_COUNT };
constexpr std::array<const char*, FIELD_COUNT> FIELD_NAMES = {
    "update_available", "version", "url", "sha256", "filename", "size", "notes", "mandatory"};

Error wrong_type(std::size_t field, const JsonNode& found, const char* expected) {
  return Error(std::string("invalid type: ") + json_kind_name(found) + ", expected " + expected +
               " for `" + FIELD_NAMES[field] + "`");
}

// A string or null (absent counts as null).
Result<std::optional<std::string>> optional_text(const JsonNode* node, std::size_t field) {
  if (node == nullptr || node->kind == JsonNode::Kind::Null) return std::optional<std::string>();
  if (node->kind != JsonNode::Kind::String) return wrong_type(field, *node, "a string");
  return std::optional<std::string>(node->text);
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Collects the body in memory: the reply is one small JSON object, and a longer one is refused
// before it can take the memory.
class TextSink : public BodySink {
 public:
  Status begin(long) override { return {}; }
  Result<bool> write(std::span<const char> bytes) override {
    // Written as a subtraction so nothing can overflow; text.size() never exceeds the limit, so
    // the difference does not wrap.
    if (bytes.size() > MAX_CHECK_REPLY_BYTES - text.size()) {
      return body_too_long(MAX_CHECK_REPLY_BYTES);
    }
    text.append(bytes.data(), bytes.size());
    return true;
  }
  std::string text;
};

}  // namespace

Result<std::optional<UpdateOffer>> parse_update_reply(std::string_view body) {
  auto root = parse_strict_json(body);
  if (!root) return std::move(root).error();
  if (root->kind != JsonNode::Kind::Object) {
    return Error(std::string("invalid type: ") + json_kind_name(*root) +
                 ", expected struct UpdateResp");
  }
  std::array<const JsonNode*, FIELD_COUNT> fields{};
  // Keys that match no field name are ignored.
  for (std::size_t k = 0; k < root->keys.size(); ++k) {
    for (std::size_t f = 0; f < FIELD_COUNT; ++f) {
      if (root->keys[k] != FIELD_NAMES[f]) continue;
      if (fields[f] != nullptr) return Error("duplicate field `" + root->keys[k] + "`");
      fields[f] = &root->items[k];
    }
  }
  // Every field's type is checked before anything is decided, as one typed read would.
  if (fields[AVAILABLE] == nullptr) return Error("missing field `update_available`");
  if (fields[AVAILABLE]->kind != JsonNode::Kind::Bool) {
    return wrong_type(AVAILABLE, *fields[AVAILABLE], "a boolean");
  }
  std::array<std::optional<std::string>, FIELD_COUNT> texts;
  for (Field f : {VERSION, URL, SHA256, FILENAME, NOTES}) {
    auto text = optional_text(fields[f], f);
    if (!text) return std::move(text).error();
    texts[f] = std::move(*text);
  }
  std::uint64_t size = 0;
  if (const JsonNode* n = fields[SIZE]; n != nullptr && n->kind != JsonNode::Kind::Null) {
    // unsigned_value is set only for a non-negative integer, so -1, 1.5 or "10" fail here; null or
    // absent leaves size at 0.
    if (!n->unsigned_value) return wrong_type(SIZE, *n, "an unsigned 64-bit integer");
    size = *n->unsigned_value;
  }
  bool mandatory = false;
  // A null or absent mandatory leaves it false.
  if (const JsonNode* n = fields[MANDATORY]; n != nullptr && n->kind != JsonNode::Kind::Null) {
    if (n->kind != JsonNode::Kind::Bool) return wrong_type(MANDATORY, *n, "a boolean");
    mandatory = n->boolean;
  }

  // A reply saying false still fails on a wrongly typed field, e.g. {"update_available": false,
  // "size": "x"}.
  if (!fields[AVAILABLE]->boolean) return std::optional<UpdateOffer>();
  if (!texts[VERSION] || !texts[URL] || !texts[SHA256] || !texts[FILENAME]) {
    return Error(INCOMPLETE_REPLY);
  }
  UpdateOffer offer;
  offer.version = std::move(*texts[VERSION]);
  offer.filename = std::move(*texts[FILENAME]);
  offer.url = std::move(*texts[URL]);
  // Only ASCII letters are lowered, so "AB12" becomes "ab12".
  offer.sha256 = ascii_lower(std::move(*texts[SHA256]));
  offer.notes = std::move(texts[NOTES]);
  offer.size = size;
  offer.mandatory = mandatory;
  return std::optional<UpdateOffer>(std::move(offer));
}

std::string update_check_url(const std::string& install_id, const UpdateClientOptions& options) {
  // The values need no escaping: a version of digits and dots, an identifier of hex digits.
  return options.base_url + "/update?platform=" + UPDATE_PLATFORM +
         "&version=" + std::string(APP_VERSION) + "&install_id=" + install_id;
}

Result<std::optional<UpdateOffer>> check_update(const std::string& install_id,
                                                const UpdateClientOptions& options) {
  TextSink body;
  // A failed request returns https_get's error before any parsing.
  if (Status s = https_get(update_check_url(install_id, options), options, std::nullopt,
                           options.check_timeout_secs, body);
      !s) {
    return std::move(s).error();
  }
  return parse_update_reply(body.text);
}

}  // namespace tarvellon
