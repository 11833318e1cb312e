/*
 * Parses JSON text into a JsonNode tree by driving nlohmann's event reader with TreeBuilder.
 * TreeBuilder keeps a stack of open containers and a parallel stack holding each container's
 * pending key. Every finished value goes through put, which either sets the root or appends the
 * value to the innermost container. parse_strict_json refuses a byte-order mark first, then reads
 * in strict mode so trailing text fails.
 */
#include "json/strict_json.hpp"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <utility>

namespace tarvellon {

namespace {

constexpr std::size_t MAX_DEPTH = 128;

JsonNode make(JsonNode::Kind kind) {
  JsonNode n;
  n.kind = kind;
  return n;
}

// Builds the tree from the reader's events; nlohmann's own DOM would merge repeated keys.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(make(JsonNode::Kind::Null)); }
  bool boolean(bool val) override {
    JsonNode n = make(JsonNode::Kind::Bool);
    n.boolean = val;
    return put(std::move(n));
  }
  // Only non-negative integers that fit in 64 bits arrive through number_unsigned: 5 gets
  // unsigned_value 5, while -5 or 5.0 become a Number without one.
  bool number_integer(number_integer_t) override { return put(make(JsonNode::Kind::Number)); }
  bool number_unsigned(number_unsigned_t val) override {
    JsonNode n = make(JsonNode::Kind::Number);
    n.unsigned_value = val;
    return put(std::move(n));
  }
  bool number_float(number_float_t, const string_t&) override {
    return put(make(JsonNode::Kind::Number));
  }
  bool string(string_t& val) override {
    JsonNode n = make(JsonNode::Kind::String);
    n.text = std::move(val);
    return put(std::move(n));
  }
  bool binary(binary_t&) override { return fail("binary value"); }
  bool start_object(std::size_t) override { return open(JsonNode::Kind::Object); }
  // The key is paired with its value only when that value reaches put; a repeated key is kept as a
  // second entry.
  bool key(string_t& val) override {
    keys_.back() = std::move(val);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonNode::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    return fail(ex.what());
  }

  std::optional<JsonNode> root;
  std::string error;

 private:
  // Keeps only the first error; returning false stops the reader.
  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }
  bool open(JsonNode::Kind kind) {
    // With 128 containers already open the next one fails, so 128 levels of nesting pass and 129
    // do not.
    if (stack_.size() >= MAX_DEPTH) return fail("recursion limit exceeded");
    stack_.push_back(make(kind));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    JsonNode done = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return put(std::move(done));
  }
  bool put(JsonNode n) {
    if (stack_.empty()) {
      root = std::move(n);
    } else if (stack_.back().kind == JsonNode::Kind::Object) {
      stack_.back().keys.push_back(std::move(keys_.back()));
      stack_.back().items.push_back(std::move(n));
    } else {
      stack_.back().items.push_back(std::move(n));
    }
    return true;
  }
  std::vector<JsonNode> stack_;
  std::vector<std::string> keys_;
};

}  // namespace

Result<JsonNode> parse_strict_json(std::string_view text) {
  // The JSON reader would skip a byte-order mark; none of our inputs may start with one.
  if (text.starts_with("\xEF\xBB\xBF")) return Error("expected value at line 1 column 1");
  TreeBuilder builder;
  // Strict mode makes any text after the value an error, and comments are not accepted.
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json, true, false);
  if (!ok || !builder.root) return Error(builder.error.empty() ? "invalid JSON" : builder.error);
  return std::move(*builder.root);
}

const char* json_kind_name(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null:
      return "null";
    case JsonNode::Kind::Bool:
      return "a boolean";
    case JsonNode::Kind::Number:
      return "a number";
    case JsonNode::Kind::String:
      return "a string";
    case JsonNode::Kind::Object:
      return "a map";
    case JsonNode::Kind::Array:
      return "a sequence";
  }
  // Reached only for a value outside the enumerators.
  return "a value";
}

}  // namespace tarvellon
