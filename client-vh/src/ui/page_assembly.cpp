/*
 * Assembles the served page and the /app.js body from the embedded texts. build_index_page wraps
 * the message, translation, transport and page scripts in script elements and puts them in place
 * of the app.js tag. It then fills in the fonts, drawing, version and port markers, each by a
 * replacement over the whole document. app_js_body joins only the transport and page scripts.
 */
#include "ui/page_assembly.hpp"

#include "ui/embedded.hpp"

namespace tarvellon {

namespace {

// Copies text with each non-overlapping marker, found left to right, replaced. Inserted values are
// not rescanned, so "a__X__b" with "__X__" replaced by "1" gives "a1b".
std::string replace_all(std::string_view text, std::string_view marker, std::string_view value) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(marker); at != std::string_view::npos;
       at = text.find(marker, from)) {
    out.append(text.substr(from, at - from));
    out.append(value);
    from = at + marker.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string script_element(std::string_view body) {
  std::string out = "<script>\n";
  out.append(body);
  out.append("\n</script>");
  return out;
}

}  // namespace

const PageFiles& embedded_page_files() {
  // Built on the first call and shared by every later one; its views refer to the embedded texts.
  static const PageFiles files{
      embedded::page_template.text(),    embedded::page_messages.text(),
      embedded::page_translation.text(), embedded::page_transport.text(),
      embedded::page_script.text(),      embedded::page_fonts.text(),
      embedded::page_gamepad.text(),     embedded::page_background.text(),
  };
  return files;
}

std::string fill_ui_port(std::string_view text, std::string_view port_text) {
  return replace_all(text, UI_PORT_MARKER, port_text);
}

std::string build_index_page(std::uint16_t port) {
  return build_index_page(port, embedded_page_files());
}

std::string build_index_page(std::uint16_t port, const PageFiles& files) {
  const std::string port_text = std::to_string(port);
  // Order matters: the translation script reads the bundle at start, and the page script needs
  // both the transport and the translations.
  std::string scripts = script_element(files.messages);
  for (std::string_view body : {files.translation, files.transport, files.page_script}) {
    scripts += '\n';
    scripts += script_element(body);
  }
  std::string doc = replace_all(files.template_html, APP_JS_TAG, scripts);
  std::string fonts = "<style>\n";
  fonts.append(files.fonts);
  fonts.append("\n</style>");
  // Each later replacement also sees text inserted by earlier ones, so a __VERSION__ or __UIPORT__
  // inside a script or the drawing is filled in too.
  doc = replace_all(doc, "<!--FONTS-->", fonts);
  doc = replace_all(doc, "<!--GAMEPAD-->", files.gamepad);
  doc = replace_all(doc, "__VERSION__", APP_VERSION);
  // Over the whole document, so the transport's address and the settings screen get it too.
  return fill_ui_port(doc, port_text);
}

std::string app_js_body(std::uint16_t port, const PageFiles& files) {
  std::string body(files.transport);
  body += '\n';
  body.append(files.page_script);
  return fill_ui_port(body, std::to_string(port));
}

}  // namespace tarvellon
