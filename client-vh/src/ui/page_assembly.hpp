// The page the window shows, assembled from the embedded page files for a given port, and the
// script pair served at "/app.js".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "update/update_types.hpp"

namespace tarvellon {

inline constexpr std::string_view UI_PORT_MARKER = "__UIPORT__";
inline constexpr std::string_view APP_JS_TAG = "<script src=\"/app.js\"></script>";

// The texts (and the picture's bytes) the page is made of.
struct PageFiles {
  std::string_view
      template_html;  // holds <!--FONTS-->, <!--GAMEPAD-->, __VERSION__, __UIPORT__, APP_JS_TAG
  std::string_view messages;     // message bundle script
  std::string_view translation;  // translation script
  std::string_view transport;    // transport script, holds __UIPORT__
  std::string_view page_script;
  std::string_view fonts;       // font-face rules
  std::string_view gamepad;     // controller drawing (SVG)
  std::string_view background;  // JPEG bytes
};

// The files built into the program (an absent file is empty). Never fails.
const PageFiles& embedded_page_files();

// A copy of `text` with every "__UIPORT__" replaced by `port_text`. Never fails.
std::string fill_ui_port(std::string_view text, std::string_view port_text);

// The whole document for `port`: scripts inline, font style, drawing, version and port filled
// in. Never fails.
std::string build_index_page(std::uint16_t port);
std::string build_index_page(std::uint16_t port, const PageFiles& files);

// The "/app.js" body: transport script, a line feed, page script, with the port filled in.
// Never fails.
std::string app_js_body(std::uint16_t port, const PageFiles& files);

}  // namespace tarvellon
