// Files carried inside the program, turned into constants at build time
// (client-vh/cmake/embed_file.cmake).
#pragma once

#include <cstddef>
#include <string_view>

namespace tarvellon {

struct EmbeddedFile {
  const unsigned char* data = nullptr;
  std::size_t size = 0;

  [[nodiscard]] std::string_view text() const {
    return {reinterpret_cast<const char*>(data), size};
  }
};

namespace embedded {
// The page's files (client-vh/src/ui/page/, or the generated-assets folder for the font style
// and the picture).
extern const EmbeddedFile page_template;     // index.html
extern const EmbeddedFile page_messages;     // i18n-messages.js
extern const EmbeddedFile page_translation;  // i18n.js
extern const EmbeddedFile page_transport;    // transport.js
extern const EmbeddedFile page_script;       // app.js
extern const EmbeddedFile page_fonts;        // fonts.css
extern const EmbeddedFile page_gamepad;      // gamepad.svg
extern const EmbeddedFile page_background;   // background.jpg
// The tray icon: 64x64 pixels, rows from the top, red, green, blue, alpha (16,384 bytes).
extern const EmbeddedFile tray_icon;  // tray-icon.rgba
}  // namespace embedded

}  // namespace tarvellon
