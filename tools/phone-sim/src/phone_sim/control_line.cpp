/*
 * Turns one control-socket line into a Command. The line is split on spaces and tabs, and the
 * first word picks the verb. Each verb checks its argument count and values, and otherwise returns
 * an Error with a usage or bad-value message. Numbers go through parse_number, which reads decimal
 * or 0x hex up to a given maximum, and a vibrate key=value word is stored into its field only if
 * the value fits that field's type. The action text is the only part taken from the raw line
 * instead of the split words.
 */
#include "phone_sim/control_line.hpp"

#include <limits>
#include <vector>

namespace tarvellon::phonesim {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Leading, trailing and repeated blanks produce no empty words. The views point into s, so they
// are valid only as long as the line is.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_blank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

Error bad_value(std::string_view key, std::string_view text) {
  return Error("bad value for " + std::string(key) + ": " + std::string(text));
}

// Takes one to four hex digits with no prefix, so the result is at most 0xFFFF and the casts in
// parse_vid_pid never cut it.
std::optional<std::uint32_t> hex16(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

// A number that fits the field's type, stored into it; false (the field untouched) otherwise.
template <class T>
bool parse_into(std::string_view text, T& field) {
  // The field type's maximum bounds the parse: "256" fails for a uint8_t field and "255" fits.
  const auto n = parse_number(text, std::numeric_limits<T>::max());
  if (n) field = static_cast<T>(*n);
  return n.has_value();
}

// For optional fields, the value is set only when parsing succeeds.
template <class T>
bool parse_into(std::string_view text, std::optional<T>& field) {
  T value{};
  if (!parse_into(text, value)) return false;
  field = value;
  return true;
}

Result<Command> parse_vibrate(const std::vector<std::string_view>& words) {
  CmdVibrate v;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const auto eq = words[i].find('=');
    if (eq == std::string_view::npos) return Error("usage: vibrate [key=value]...");
    const auto key = words[i].substr(0, eq);
    const auto val = words[i].substr(eq + 1);
    // Requires exactly four comma-separated values from 0 to 255. "1,2,3" stops at k = 2 and
    // "1,2,3,4,5" runs to k = 4, so both fail. An empty piece such as "1,,3,4" fails in
    // parse_number.
    if (key == "levels") {
      std::array<std::uint8_t, 4> levels{};
      std::size_t at = 0, k = 0;
      for (; k < 4; ++k) {
        const auto comma = val.find(',', at);
        const auto piece = val.substr(at, comma == std::string_view::npos ? val.npos : comma - at);
        if (!parse_into(piece, levels[k])) return bad_value(key, val);
        if (comma == std::string_view::npos) break;
        at = comma + 1;
      }
      if (k != 3) return bad_value(key, val);
      v.levels = levels;
      continue;
    }
    // When a key appears more than once, the last value wins.
    bool ok = false;
    if (key == "token")
      ok = parse_into(val, v.token);
    else if (key == "id")
      ok = parse_into(val, v.id);
    else if (key == "mask")
      ok = parse_into(val, v.mask);
    else if (key == "on")
      ok = parse_into(val, v.on_ms);
    else if (key == "off")
      ok = parse_into(val, v.off_ms);
    else if (key == "repeat")
      ok = parse_into(val, v.repeat);
    else if (key == "mode")
      ok = parse_into(val, v.mode);
    else
      return Error("unknown key: " + std::string(key));
    if (!ok) return bad_value(key, val);
  }
  return Command{v};
}

// Values cannot contain blanks because the words are already split, and an '=' after the first one
// belongs to the value.
Result<Command> parse_offer(const std::vector<std::string_view>& words) {
  if (words.size() < 2) return Error("usage: offer VID:PID [file=PATH] [name=TEXT] [meta=TEXT]");
  auto ids = parse_vid_pid(words[1]);
  if (!ids) return bad_value("VID:PID", words[1]);
  // Empty file, name and meta mean the option was not given, and execute then uses the defaults.
  CmdOffer o{ids->first, ids->second, {}, {}, {}};
  for (std::size_t i = 2; i < words.size(); ++i) {
    const auto eq = words[i].find('=');
    if (eq == std::string_view::npos)
      return Error("usage: offer VID:PID [file=PATH] [name=TEXT] [meta=TEXT]");
    const auto key = words[i].substr(0, eq);
    const std::string val(words[i].substr(eq + 1));
    if (key == "file")
      o.file = val;
    else if (key == "name")
      o.name = val;
    else if (key == "meta")
      o.meta = val;
    else
      return Error("unknown key: " + std::string(key));
  }
  return Command{o};
}

}  // namespace

std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
  std::uint64_t base = 10;
  // The 0x prefix counts only if at least one character follows it. A bare "0x" is read as decimal
  // and fails on the 'x'. Signs and blanks are rejected.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    std::uint64_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<std::uint64_t>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = static_cast<std::uint64_t>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = static_cast<std::uint64_t>(c - 'A' + 10);
    else
      return std::nullopt;
    // Rejects overflow before multiplying. With max 255, "256" reaches v = 25 and d = 6, and (255
    // - 6) / 10 = 24 < 25 fails it, while "255" gives 250 / 10 = 25, which passes.
    if (v > (max - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_vid_pid(std::string_view text) {
  // Splits at the first colon. A second colon ends up in the PID part and fails hex16.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto vid = hex16(text.substr(0, colon));
  auto pid = hex16(text.substr(colon + 1));
  if (!vid || !pid) return std::nullopt;
  return std::pair{static_cast<std::uint16_t>(*vid), static_cast<std::uint16_t>(*pid)};
}

// A pairing code is exactly six ASCII digits.
bool is_pairing_code(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

Result<Command> parse_command(std::string_view line) {
  // One trailing carriage return is dropped so that lines ending in CRLF parse the same as LF
  // lines.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto words = split_words(line);
  if (words.empty()) return Error("empty command");
  const auto verb = words[0];
  const std::size_t args = words.size() - 1;
  if (verb == "vibrate") return parse_vibrate(words);
  // The tag is any 32-bit number. "action 5" alone gives empty text.
  if (verb == "action") {
    if (args < 1) return Error("usage: action TAG TEXT...");
    auto tag = parse_number(words[1], 0xFFFFFFFF);
    if (!tag) return bad_value("TAG", words[1]);
    // The text is the rest of the line after the tag and one run of blanks, byte for byte.
    const std::size_t tag_end =
        static_cast<std::size_t>(words[1].data() - line.data()) + words[1].size();
    std::size_t start = tag_end;
    while (start < line.size() && is_blank(line[start])) ++start;
    return Command{CmdAction{static_cast<std::uint32_t>(*tag), std::string(line.substr(start))}};
  }
  if (verb == "drop" && args == 0) return Command{CmdDrop{}};
  if (verb == "drop") return Error("usage: drop");
  if (verb == "silent") {
    if (args == 1 && words[1] == "on") return Command{CmdSilent{true}};
    if (args == 1 && words[1] == "off") return Command{CmdSilent{false}};
    return Error("usage: silent on|off");
  }
  if (verb == "offer") return parse_offer(words);
  if (verb == "withdraw") {
    if (args != 1) return Error("usage: withdraw TOKEN");
    auto token = parse_number(words[1], 0xFFFFFFFF);
    if (!token) return bad_value("TOKEN", words[1]);
    return Command{CmdWithdraw{static_cast<std::uint32_t>(*token)}};
  }
  if (verb == "refuse") {
    if (args != 1) return Error("usage: refuse STATUS|off");
    if (words[1] == "off") return Command{CmdRefuse{}};
    auto status = parse_number(words[1], 255);
    // The status must be between 1 and 255, and 0 is rejected. Refusal is cleared with "off", not
    // with 0.
    if (!status || *status == 0) return bad_value("STATUS", words[1]);
    return Command{CmdRefuse{static_cast<std::uint8_t>(*status)}};
  }
  if (verb == "pair") {
    if (args != 1) return Error("usage: pair CODE|off");
    if (words[1] == "off") return Command{CmdPair{}};
    if (!is_pairing_code(words[1])) return bad_value("CODE", words[1]);
    return Command{CmdPair{std::string(words[1])}};
  }
  if (verb == "rekey" && args == 0) return Command{CmdRekey{}};
  if (verb == "rekey") return Error("usage: rekey");
  if (verb == "stats") {
    // Plain "stats" leaves out the per-send records, and "stats sends" includes them.
    if (args == 0) return Command{CmdStats{false}};
    if (args == 1 && words[1] == "sends") return Command{CmdStats{true}};
    return Error("usage: stats [sends]");
  }
  return Error("unknown command: " + std::string(verb));
}

}  // namespace tarvellon::phonesim
