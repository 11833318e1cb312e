// Target extraction, route matching, UTF-8 repair and the sender check, without sockets.
#include <gtest/gtest.h>

#include <string>

#include "ui/server.hpp"

namespace tarvellon {
namespace {

TEST(MatchRoute, FollowsTheTableOrderWithExactAndPrefixRules) {
  struct Case {
    std::string target;
    UiRoute want;
  } cases[] = {
      {"/__activate", UiRoute::activate},
      {"/__activate?x=1", UiRoute::page},  // exact only
      {"/__peers", UiRoute::peers},
      {"/__peers?", UiRoute::peers},
      {"/__peers?a=1", UiRoute::peers},
      {"/__peersx", UiRoute::page},
      {"/__peers/forget?id=ab", UiRoute::peers_forget},
      {"/__pair?code=123456", UiRoute::pair},
      {"/__pairing", UiRoute::pair},
      {"/app.js", UiRoute::app_js},
      {"/app.jsxyz", UiRoute::app_js},
      {"/APP.JS", UiRoute::page},  // case-sensitive
      {"/haptics", UiRoute::haptics},
      {"/vibrate?motor=lm", UiRoute::vibrate},
      {"/select?vid=1", UiRoute::select},
      {"/rumble?lt=1", UiRoute::rumble},
      {"/note?t=a", UiRoute::note},
      {"/config/set?key=a", UiRoute::config_set},
      {"/config/settings", UiRoute::config_set},
      {"/config", UiRoute::config},
      {"/config?x", UiRoute::config},
      {"/configuration", UiRoute::config},
      {"/uistate?s=x", UiRoute::ui_state},
      {"/__err?err=x", UiRoute::err_beacon},
      {"/__jsok?page&1", UiRoute::jsok_beacon},
      {"/__diag", UiRoute::diag},
      {"/__diag?x", UiRoute::page},
      {"/stream", UiRoute::stream},
      {"/stream/", UiRoute::page},
      {"/__bg", UiRoute::background},
      {"/__bg?v=2", UiRoute::page},
      {"/", UiRoute::page},
      {"/cfg", UiRoute::page},
      {"/%61pp.js", UiRoute::page},  // nothing is decoded before matching
      {"", UiRoute::page},
  };
  for (const auto& c : cases) EXPECT_EQ(match_route(c.target), c.want) << c.target;
}

TEST(RequestTarget, IsTheSecondWhiteSpaceSeparatedWord) {
  struct Case {
    std::string request;
    std::string want;
  } cases[] = {
      {"GET /config HTTP/1.1\r\nHost: x\r\n\r\n", "/config"},
      {"POST\t/config/set?key=accent&value=00ff00 HTTP/1.1\r\n\r\n", "/config/set?key=accent&value=00ff00"},
      {"", "/"},
      {"GET", "/"},
      {"GET\r\n", "/"},
      {"GET\r\nHost: localhost\r\n\r\n", "Host:"},  // the header's name becomes the target
      {"  \r\n GET   /x  ", "/x"},
      {"GET\xE3\x80\x80/ideographic-space HTTP/1.1", "/ideographic-space"},  // U+3000
      {"GET\xC2\xA0/nbsp HTTP/1.1", "/nbsp"},                               // U+00A0
      {"GET\xC2\x85/nel", "/nel"},                                          // U+0085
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
  for (const auto& c : cases)
    EXPECT_EQ(request_allowed(c.request, port, c.full), c.want) << c.request;
}

}  // namespace
}  // namespace tarvellon
