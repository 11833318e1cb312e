/*
 * Answers the page scheme from two buffers the caller holds, checks whether a URI stays on that
 * scheme's origin, and builds the two document-start scripts; nothing here keeps state, and each
 * reply only borrows its inputs.
 */
#include "main/page_protocol.hpp"

namespace tarvellon {

bool is_own_page_uri(std::string_view uri) {
  // "zp://localhost" and then nothing, or the start of a path, query or fragment: a longer host
  // ("localhost.evil") or credentials ("localhost@evil") are someone else's.
  constexpr std::string_view origin = "zp://localhost";
  if (!uri.starts_with(origin)) return false;
  const std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

PageReply serve_page_protocol(std::string_view path, std::string_view page_text,
                              std::string_view background_jpeg) {
  // A substring test, so "/a__bgb" also gets the picture; the views borrow the caller's buffers,
  // which must outlive the reply.
  if (path.find("__bg") != std::string_view::npos) return {"image/jpeg", background_jpeg};
  return {"text/html; charset=utf-8", page_text};
}

std::string page_init_script(std::uint16_t ui_port) {
  // The port is spliced between two raw literals; each report is a GET to that port through an
  // Image load.
  return R"JS((function () {
  var base = 'http://127.0.0.1:)JS" +
         std::to_string(ui_port) + R"JS(/__err?';
  function report(query) {
    var img = new Image();
    img.src = base + query;
  }
  function text(v) {
    return v === undefined || v === null ? '' : String(v);
  }
  try { report('init=' + Date.now()); } catch (e) {}
  document.addEventListener('securitypolicyviolation', function (e) {
    try {
      report('csp=' + encodeURIComponent(text(e.violatedDirective) + ' | ' + text(e.blockedURI) +
        ' | ' + text(e.sourceFile)));
    } catch (x) {}
  });
  window.addEventListener('error', function (e) {
    try {
      report('err=' + encodeURIComponent(text(e.message) + ' @' + text(e.filename) + ':' +
        text(e.lineno)));
    } catch (x) {}
  });
})();
)JS";
}

// Frozen and non-writable as well, so page code cannot swap postMessage; each message is
// stringified first.
const std::string_view IPC_SCRIPT = R"JS((function () {
  function postMessage(message) {
    window.webkit.messageHandlers.ipc.postMessage(String(message));
  }
  Object.defineProperty(window, 'ipc', {
    value: Object.freeze({ postMessage: postMessage }),
    configurable: false,
    enumerable: false,
    writable: false
  });
})();
)JS";

}  // namespace tarvellon
