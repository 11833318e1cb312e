// Target extraction, route matching, UTF-8 repair and the sender check, without sockets.
#include <gtest/gtest.h>

#include <string>

#include "ui/server.hpp"

namespace tarvellon {
namespace {

// Rows are tried in table order. An exact row such as "/__activate" takes only its whole path. A
// prefix row such as "/__pair" takes anything that begins with its path, as "/__pairing" does.
// Rows like "/__peers" also take the path followed by "?" and a query, but not "/__peersx".
// Anything else falls to the "/" row. Matching is raw and case-sensitive.
TEST(MatchRoute, FollowsTheTableOrderWithExactAndPrefixRules) {
  struct Case {
    std::string target;
    std::string want;  // the path of the row that answers
  } cases[] = {
      {"/__activate", "/__activate"},
      {"/__activate?x=1", "/"},  // exact only
      {"/__peers", "/__peers"},
      {"/__peers?", "/__peers"},
      {"/__peers?a=1", "/__peers"},
      {"/__peersx", "/"},
      {"/__peers/forget?id=ab", "/__peers/forget"},
      {"/__pair?code=123456", "/__pair"},
      {"/__pairing", "/__pair"},
      {"/app.js", "/app.js"},
      {"/app.jsxyz", "/app.js"},
      {"/APP.JS", "/"},  // case-sensitive
      {"/haptics", "/haptics"},
      {"/vibrate?motor=lm", "/vibrate"},
      {"/select?vid=1", "/select"},
      {"/rumble?lt=1", "/rumble"},
      {"/note?t=a", "/note"},
      {"/config/set?key=a", "/config/set"},
      {"/config/settings", "/config/set"},
      {"/config", "/config"},
      {"/config?x", "/config"},
      {"/configuration", "/config"},
      {"/uistate?s=x", "/uistate"},
      {"/__err?err=x", "/__err"},
      {"/__jsok?page&1", "/__jsok"},
      {"/__diag", "/__diag"},
      {"/__diag?x", "/"},
      {"/stream", "/stream"},
      {"/stream/", "/"},
      {"/__bg", "/__bg"},
      {"/__bg?v=2", "/"},
      {"/", "/"},
      {"/cfg", "/"},
      {"/%61pp.js", "/"},  // nothing is decoded before matching
      {"", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(match_route(c.target).path, c.want) << c.target;
}

// A row that an earlier row shadows could never be reached; the last row takes everything.
TEST(MatchRoute, EveryRowAnswersItsOwnPath) {
  // Comparing addresses checks that this very row comes back, not just a row with an equal path,
  // so no earlier row can shadow it. The last row's rule must be PathRule::any.
  const auto table = ui_route_table();
  ASSERT_FALSE(table.empty());
  for (const UiRouteRow& row : table) EXPECT_EQ(&match_route(row.path), &row) << row.path;
  EXPECT_EQ(table.back().rule, PathRule::any);
}

// Words are split on ASCII whitespace, line breaks included, and on Unicode spaces such as U+3000,
// U+00A0 and U+0085. So in "GET\r\nHost: …" the target is "Host:". A missing second word gives
// "/". Leading whitespace is skipped, and non-space UTF-8 such as é is kept.
TEST(RequestTarget, IsTheSecondWhiteSpaceSeparatedWord) {
  struct Case {
    std::string request;
    std::string want;
  } cases[] = {
      {"GET /config HTTP/1.1\r\nHost: x\r\n\r\n", "/config"},
      {"POST\t/config/set?key=accent&value=00ff00 HTTP/1.1\r\n\r\n",
       "/config/set?key=accent&value=00ff00"},
      {"", "/"},
      {"GET", "/"},
      {"GET\r\n", "/"},
      {"GET\r\nHost: localhost\r\n\r\n", "Host:"},  // the header's name becomes the target
      {"  \r\n GET   /x  ", "/x"},
      {"GET\xE3\x80\x80/ideographic-space HTTP/1.1", "/ideographic-space"},  // U+3000
      {"GET\xC2\xA0/nbsp HTTP/1.1", "/nbsp"},                                // U+00A0
      {"GET\xC2\x85/nel", "/nel"},                                           // U+0085
      {"GET /caf\xC3\xA9 HTTP/1.1", "/caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_target(c.request), c.want) << c.request;
}

TEST(RequestAllowed, AcceptsOnlyOurOwnHostsAndOrigins) {
  const std::uint16_t port = 7580;
  struct Case {
    std::string request;
    bool full;
    bool want;
  } cases[] = {
      {"", false, true},
      {"GET /config", false, true},
      {"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", false, true},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, true},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:7580\r\n\r\n", false, true},
      {"GET / HTTP/1.1\r\nhost:   LocalHost:7580  \r\n\r\n", false, true},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:7581\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nHost: evil.example:7580\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nHost: localhost.evil.example\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nOrigin: zp://localhost\r\n\r\n", false, true},
      {"GET / HTTP/1.1\r\nOrigin: http://127.0.0.1:7580\r\n\r\n", false, true},
      {"GET / HTTP/1.1\r\nORIGIN: http://localhost:7580\r\n\r\n", false, true},
      {"GET / HTTP/1.1\r\nOrigin: http://127.0.0.1\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nOrigin: http://127.0.0.1:7581\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nOrigin: https://127.0.0.1:7580\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nOrigin: null\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n", false, false},
      {"GET / HTTP/1.1\nOrigin: https://evil.example\n\n", false, false},
      // Headers after the blank line are body, not headers.
      {"POST / HTTP/1.1\r\nHost: localhost\r\n\r\nOrigin: https://evil.example", false, true},
      // A request that filled the buffer before its headers ended may hide a header.
      {"GET /" + std::string(1000, 'a') + " HTTP/1.1\r\nHost: localhost\r\n", true, false},
      {"GET /" + std::string(1000, 'a'), true, false},
      {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n" + std::string(990, 'b'), true, true},
      // An unfinished header block that did not fill the buffer is all the peer sent.
      {"GET / HTTP/1.1\r\nHost: localhost\r\n", false, true},
  };
  // Every case here uses the /config/set route with localhost trusted, so only the headers and the
  // full flag decide. A full buffer is refused unless its blank line arrived.
  for (const auto& c : cases)
    EXPECT_EQ(request_allowed(c.request, port, c.full, match_route("/config/set"),
                              LocalhostTrust::trusted),
              c.want)
        << c.request;
}

// When another program may hold [::1] at the port, a page at http://localhost:<port> (or at
// http://[::1]:<port>) may be that program's: browsers try ::1 first, and the page's own requests
// then reach us on 127.0.0.1.
TEST(RequestAllowed, ARunThatDistrustsLocalhostRefusesItsHostWithAPortAndItsOrigin) {
  struct Case {
    std::uint16_t port;
    std::string headers;
    bool trusted_run;
    bool untrusted_run;
  } cases[] = {
      // What a browser sends from (or to) a page at http://localhost:<port>.
      {7580, "Host: localhost:7580\r\n", true, false},
      {7580, "Host: LocalHost:7580\r\n", true, false},
      {7580, "Host: 127.0.0.1:7580\r\nOrigin: http://localhost:7580\r\n", true, false},
      {7580,
       "Host: localhost:7580\r\nOrigin: http://localhost:7580\r\nSec-Fetch-Site: "
       "same-origin\r\n",
       true, false},
      // The second start's activation request: no browser leaves the port out off port 80.
      {7580, "Host: localhost\r\nConnection: close\r\n", true, true},
      // On port 80 a browser does leave it out.
      {80, "Host: localhost\r\n", true, false},
      {80, "Host: localhost:80\r\n", true, false},
      {80, "Origin: http://localhost:80\r\n", true, false},
      // Our own page's forms.
      {7580, "Host: 127.0.0.1\r\n", true, true},
      {7580, "Host: 127.0.0.1:7580\r\n", true, true},
      {7580, "Host: 127.0.0.1:7580\r\nOrigin: http://127.0.0.1:7580\r\n", true, true},
      {7580, "Host: 127.0.0.1:7580\r\nOrigin: zp://localhost\r\n", true, true},
      {80, "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:80\r\n", true, true},
      // The user's own page at http://[::1]:<port>/, ours exactly while localhost is.
      {7580, "Host: [::1]:7580\r\n", true, false},
      {7580, "Host: [::1]\r\n", true, false},
      {7580, "Host: [::1]:7580\r\nOrigin: http://[::1]:7580\r\n", true, false},
      {7580, "Host: 127.0.0.1:7580\r\nOrigin: http://[::1]:7580\r\n", true, false},
      // Never ours.
      {7580, "Host: [::1]:7581\r\n", false, false},
      {7580, "Host: [::2]:7580\r\n", false, false},
      {7580, "Host: 127.0.0.1:7580\r\nOrigin: http://[::1]:7581\r\n", false, false},
      {7580, "Host: localhost:7581\r\n", false, false},
      {7580, "Host: 127.0.0.1:7580\r\nOrigin: http://localhost:7581\r\n", false, false},
  };
  for (const auto& c : cases) {
    // The blank line ends the header block and full is false, so no case is refused for an
    // unfinished request.
    const std::string request = "GET /config HTTP/1.1\r\n" + c.headers + "\r\n";
    // The same verdict is expected on all five paths, state-changing and read-only alike, so this
    // check does not depend on the route.
    for (const char* path : {"/config", "/config/set", "/__activate", "/stream", "/"}) {
      EXPECT_EQ(request_allowed(request, c.port, false, match_route(path), LocalhostTrust::trusted),
                c.trusted_run)
          << c.port << " " << path << " " << c.headers;
      EXPECT_EQ(
          request_allowed(request, c.port, false, match_route(path), LocalhostTrust::untrusted),
          c.untrusted_run)
          << c.port << " " << path << " " << c.headers;
    }
  }
}

TEST(RequestAllowed, FetchMetadataKeepsOtherSitesAwayFromStateChangingRoutesAndTheStream) {
  const std::uint16_t port = 7580;
  // What Chromium and WebKit send for each way a page can reach us.
  const std::string img =
      "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n"
      "Sec-Fetch-Dest: image\r\n";
  const std::string no_cors =
      "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n"
      "Sec-Fetch-Dest: empty\r\n";
  const std::string form_get =
      "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n"
      "Sec-Fetch-Dest: document\r\nSec-Fetch-User: ?1\r\n";
  const std::string same_site_nav =
      "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: navigate\r\n"
      "Sec-Fetch-Dest: document\r\n";
  const std::string form_post = form_get + "Origin: http://evil.localhost:9000\r\n";
  const std::string web_view =
      "Origin: zp://localhost\r\nSec-Fetch-Site: cross-site\r\n"
      "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n";
  // The same cross-site value and origin as web_view, but in navigate mode. Guarded routes refuse
  // it, so only the web view's cors fetches reach them.
  const std::string web_view_nav =
      "Origin: zp://localhost\r\nSec-Fetch-Site: cross-site\r\n"
      "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n";
  const std::string own_page =
      "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n"
      "Sec-Fetch-Dest: empty\r\n";
  const std::string own_nav =
      "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: navigate\r\n"
      "Sec-Fetch-Dest: document\r\n";
  const std::string typed =
      "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n"
      "Sec-Fetch-Dest: document\r\n";
  // Same-site is accepted here because the Origin is localhost with our port. same_site_nav
  // carries no Origin and is refused on guarded routes.
  const std::string localhost_page =
      "Origin: http://localhost:7580\r\nSec-Fetch-Site: same-site\r\n"
      "Sec-Fetch-Mode: cors\r\n";
  const std::string unknown_site = "Sec-Fetch-Site: somewhere-else\r\n";
  // Names and values compare without regard to case, so "CROSS-SITE" counts as foreign, and one
  // foreign value outweighs a same-origin one.
  const std::string mixed = "Sec-Fetch-Site: same-origin\r\nsec-fetch-site: CROSS-SITE\r\n";
  struct Case {
    const char* name;
    std::string headers;
    bool guarded_served;  // for a route that changes state, and the event stream
    bool reader_served;   // for the page, the script, the beacons, the readers
  } cases[] = {
      {"no metadata (curl, our tools)", "", true, true},
      {"image from another site", img, false, true},
      {"no-cors fetch from another site", no_cors, false, true},
      {"form GET or top-level navigation from another site", form_get, false, true},
      {"navigation from a sibling site", same_site_nav, false, true},
      {"form POST with the foreign Origin", form_post, false, false},
      {"our web view's fetch from zp://localhost", web_view, true, true},
      {"a navigation of our web view's page", web_view_nav, false, true},
      {"our page at 127.0.0.1", own_page, true, true},
      {"our page navigating", own_nav, true, true},
      {"an address the user typed", typed, true, true},
      {"our page at localhost", localhost_page, true, true},
      {"a site value we do not know", unknown_site, false, true},
      {"one of several site headers is foreign", mixed, false, true},
  };
  // Each route by its path.
  const char* guarded[] = {"/__activate", "/__pair",  "/__peers/forget", "/haptics",
                           "/vibrate",    "/select",  "/rumble",         "/note",
                           "/config/set", "/uistate", "/stream"};
  // Reader paths differ from guarded ones only in ignoring foreign fetch metadata. Host and Origin
  // checks still apply to them.
  const char* readers[] = {"/__peers", "/app.js", "/config", "/__err",
                           "/__jsok",  "/__diag", "/__bg",   "/"};
  for (const auto& c : cases) {
    const std::string request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1:7580\r\n" + c.headers + "\r\n";
    for (const char* path : guarded)
      EXPECT_EQ(request_allowed(request, port, false, match_route(path), LocalhostTrust::trusted),
                c.guarded_served)
          << c.name << " route " << path;
    for (const char* path : readers)
      EXPECT_EQ(request_allowed(request, port, false, match_route(path), LocalhostTrust::trusted),
                c.reader_served)
          << c.name << " route " << path;
  }
}

}  // namespace
}  // namespace tarvellon
