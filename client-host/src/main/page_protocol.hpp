// What the web view's own "zp" scheme answers, and the scripts put into every page it shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvellon {

inline constexpr std::string_view PAGE_SCHEME = "zp";
inline constexpr std::string_view PAGE_URL = "zp://localhost/";

// Whether `uri` is the program's own page (the "zp" scheme on host localhost, any path, query or
// fragment). The web view shows nothing else: a foreign page inside it would reach the program
// through the page's message bridge. Never fails.
bool is_own_page_uri(std::string_view uri);

// One answer of the page scheme: always status 200.
struct PageReply {
  std::string_view content_type;
  std::string_view body;
};

// For a request path (without its query): the background picture as image/jpeg when "__bg" is
// anywhere in it, otherwise the page text as HTML. Never fails; the views point into the
// arguments.
PageReply serve_page_protocol(std::string_view path, std::string_view page_text,
                              std::string_view background_jpeg);

// The script run at the start of every document: reports "init=<ms>" to the interface server's
// /__err at once, then every CSP violation and every script error, each report swallowing its
// own failure. One immediately invoked function, no global names. Never fails.
std::string page_init_script(std::uint16_t ui_port);

// The script that gives the page `window.ipc.postMessage(text)`, a non-configurable global that
// hands each text to the script message handler IPC_HANDLER_NAME.
inline constexpr std::string_view IPC_HANDLER_NAME = "ipc";
extern const std::string_view IPC_SCRIPT;

}  // namespace tarvellon
