/*
 * Checks the custom page scheme handler: which bytes and content type serve_page_protocol returns
 * for a path, which URIs is_own_page_uri accepts as the app's own page, and what page_init_script
 * contains for a given port.
 */
#include "main/page_protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvellon {
namespace {

// The background is served whenever "__bg" appears anywhere in the path, and the match is
// case-sensitive. Every other path, the empty one included, gets the page as HTML.
TEST(ServePageProtocol, BackgroundAnywhereInThePathElseThePage) {
  const std::string page = "<html>page</html>";
  // The explicit length 8 keeps all eight bytes, including any zero byte, which the C-string
  // constructor would stop at.
  const std::string jpeg("\xFF\xD8\xFF\x00jpeg", 8);
  struct Case {
    const char* path;
    bool background;
  } cases[] = {
      {"/__bg", true},
      {"/img/__bg.jpg", true},
      {"/x__bgx", true},
      {"/", false},
      {"", false},
      {"/app.js", false},
      {"/__b/g", false},
      {"/__BG", false},
      {"/index.html", false},
  };
  for (const Case& c : cases) {
    const PageReply r = serve_page_protocol(c.path, page, jpeg);
    if (c.background) {
      EXPECT_EQ(r.content_type, "image/jpeg") << c.path;
      EXPECT_EQ(r.body, jpeg) << c.path;
    } else {
      EXPECT_EQ(r.content_type, "text/html; charset=utf-8") << c.path;
      EXPECT_EQ(r.body, page) << c.path;
    }
  }
}

// Only lowercase "zp" with a host of exactly "localhost", then nothing or "/", "?" or "#", is
// accepted. A longer host, userinfo, a port or any other scheme is refused.
TEST(IsOwnPageUri, OnlyThePageSchemeOnLocalhost) {
  struct Case {
    const char* uri;
    bool own;
  } cases[] = {
      {"zp://localhost/", true},
      {"zp://localhost", true},
      {"zp://localhost/__bg", true},
      {"zp://localhost?x=1", true},
      {"zp://localhost#ajustes", true},
      {"zp://localhost.evil.example/", false},
      {"zp://localhost@evil.example/", false},
      {"zp://localhost:80/", false},
      {"zp://other/", false},
      {"ZP://localhost/", false},
      {"http://127.0.0.1:7580/", false},
      {"http://localhost/", false},
      {"about:blank", false},
      {"data:text/html,<b>x</b>", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_own_page_uri(c.uri), c.own) << c.uri;
}

TEST(PageInitScript, OneFunctionReportingToThePortsErrBeacon) {
  // The port given here must appear in the beacon URL, so the script reports to the local server
  // on that port.
  const std::string script = page_init_script(41234);
  EXPECT_TRUE(script.starts_with("(function () {"));
  EXPECT_NE(script.find("'http://127.0.0.1:41234/__err?'"), std::string::npos);
  for (const char* report : {"'init=' + Date.now()", "'csp=' + encodeURIComponent(",
                             "'err=' + encodeURIComponent(", "'securitypolicyviolation'"}) {
    EXPECT_NE(script.find(report), std::string::npos) << report;
  }
}

}  // namespace
}  // namespace tarvellon
