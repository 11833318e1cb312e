// Pairing end to end: a code typed on the page is used by the next encrypted connection attempt
// to an unpinned phone, which then stays pinned.
#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e_stack.hpp"

namespace tarvellon {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

bool sim_log_has(const SessionRig& rig, const std::string& text, std::size_t count = 1) {
  return count_of(rig.sim_log(), text) >= count;
}

// The phone refuses first contacts until the code is typed, so the program is still unpinned when
// the code arrives and the next attempt is the pairing one.
TEST(PairingE2E, ATypedCodeIsUsedByTheNextEncryptedConnectionAndPinsThePhone) {
  SessionRig rig(RigOptions{
      true, false, {"--server-id", "mi-telefono", "--pairing-code", "123456", "--refuse", "1"}});
  ASSERT_TRUE(wait_until([&] { return sim_log_has(rig, "mode 3 refused with status 1"); }, 15s))
      << rig.sim_log();
  EXPECT_TRUE(rig.wait_log("Reintentando en 3 s")) << rig.log();
  EXPECT_TRUE(wait_until(
      [&] {
        return rig.stream
            ->find("status",
                   R"({"text":"Para reconocer tu servidor por primera vez, ten un mando enchufado )"
                   R"(en el móvil y hazlo en tu red local.","online":false})")
            .has_value();
      },
      5s));

  struct Typed {
    const char* target;
    const char* reply;
  };
  const Typed typed[] = {
      {"/__pair?code=12345", R"({"ok":false,"error":"6 dígitos"})"},
      {"/__pair?code=12345a", R"({"ok":false,"error":"6 dígitos"})"},
  };
  for (const auto& t : typed)
    EXPECT_NE(ui_get(rig.ui_port, t.target).find(t.reply), std::string::npos) << t.target;
  // The next attempt takes the code, so it is typed and the phone opened right after a refusal:
  // the whole back-off (3 s or more) then lies ahead of both.
  const std::size_t retries = count_of(rig.log(), "Reintentando en ");
  ASSERT_TRUE(wait_until([&] { return count_of(rig.log(), "Reintentando en ") > retries; }, 15s))
      << rig.log();
  EXPECT_NE(ui_get(rig.ui_port, "/__pair?code=123456").find(R"({"ok":true})"), std::string::npos);
  EXPECT_NE(rig.sim_ctl("refuse off").find("ok"), std::string::npos);
  // Only the accepted code tells the page that no pairing is needed.
  EXPECT_TRUE(wait_until([&] { return !rig.stream->data_of("pairing").empty(); }, 5s));

  ASSERT_TRUE(wait_until([&] { return sim_log_has(rig, "mode 1 handshake done"); }, 15s))
      << rig.sim_log() << rig.log();
  EXPECT_TRUE(sim_log_has(rig, "paired; pairing closed"));
  EXPECT_FALSE(sim_log_has(rig, "mode 3 handshake done"));
  EXPECT_TRUE(rig.wait_log("driver: adjuntado (puerto ")) << rig.log();
  EXPECT_TRUE(wait_until([&] { return rig.stream->data_of("pairing").size() >= 2; }, 5s));
  for (const auto& p : rig.stream->data_of("pairing")) EXPECT_EQ(p, R"({"needed":false})");

  // The pin holds: after a drop the program comes back in pinned mode, with no code and pairing
  // closed on the phone.
  EXPECT_NE(rig.sim_ctl("drop").find("ok"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return sim_log_has(rig, "mode 2 handshake done"); }, 15s))
      << rig.sim_log();
  EXPECT_TRUE(rig.wait_log("driver: adjuntado (puerto ", 2, 15s)) << rig.log();

  // A new identity on the local network (127.0.0.1 is local) is forgotten and contacted afresh.
  EXPECT_NE(rig.sim_ctl("rekey").find("ok"), std::string::npos);
  EXPECT_NE(rig.sim_ctl("drop").find("ok"), std::string::npos);
  EXPECT_TRUE(
      rig.wait_log("cifrado: identidad nueva de mi-telefono en LAN (¿reinstalación del "
                   "móvil?); re-emparejando solo (olvidado=true)"))
      << rig.log();
  EXPECT_TRUE(wait_until(
      [&] {
        return rig.stream
            ->find("status",
                   R"({"text":"El servidor tiene una identidad nueva (¿reinstalaste la app del )"
                   R"(móvil?). Reconectando…","online":false})")
            .has_value();
      },
      5s));
  ASSERT_TRUE(wait_until([&] { return sim_log_has(rig, "mode 3 handshake done"); }, 15s))
      << rig.sim_log();
  EXPECT_TRUE(rig.wait_log("driver: adjuntado (puerto ", 3, 15s)) << rig.log();
}

}  // namespace
}  // namespace tarvellon
