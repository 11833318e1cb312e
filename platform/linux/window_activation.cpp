/*
 * Brings forward the first top-level X11 window whose title equals a given text, through the
 * window manager's EWMH hints. It opens the default display, reads the root's _NET_CLIENT_LIST,
 * and reads each client's UTF-8 _NET_WM_NAME. On an exact match it sends a _NET_ACTIVE_WINDOW
 * request to the root window. Any failure, from no display to no match, returns silently, and the
 * display closes on return.
 */
#include "platform/window_activation.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>
#include <string>

namespace tarvellon::platform {

namespace {

struct DisplayClose {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
struct XDataFree {
  void operator()(unsigned char* data) const { XFree(data); }
};
using XData = std::unique_ptr<unsigned char, XDataFree>;

// One property of `window` of `type` in `format` bits; nullptr when absent.
XData read_property(Display* display, Window window, Atom property, Atom type, int format,
                    unsigned long& items) {
  // Returns nullptr when the call fails or when the type or format differs from the one asked; an
  // absent property reports type None and lands there too. The data is owned before that check, so
  // it is freed on every path.
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  items = 0;
  // The length is in 32-bit units: enough for any title or client list.
  if (XGetWindowProperty(display, window, property, 0, 1L << 20, False, type, &actual_type,
                         &actual_format, &items, &remaining, &data) != Success) {
    return nullptr;
  }
  XData owned(data);
  if (actual_type != type || actual_format != format) return nullptr;
  return owned;
}

}  // namespace

void activate_window_titled(std::string_view title) {
  std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
  if (!display) return;
  Display* d = display.get();
  const Window root = DefaultRootWindow(d);
  const Atom client_list = XInternAtom(d, "_NET_CLIENT_LIST", False);
  const Atom wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);

  unsigned long count = 0;
  XData clients = read_property(d, root, client_list, XA_WINDOW, 32, count);
  if (!clients) return;
  // Format-32 properties arrive as an array of long.
  const auto* windows = reinterpret_cast<const unsigned long*>(clients.get());
  for (unsigned long i = 0; i < count; ++i) {
    const Window w = windows[i];
    unsigned long length = 0;
    // For format 8, length counts bytes; the title need not end in a null, so it is compared using
    // that length.
    XData name = read_property(d, w, wm_name, utf8, 8, length);
    if (!name || std::string_view(reinterpret_cast<const char*>(name.get()), length) != title) {
      continue;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = active;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // the request comes from a pager-like tool: honoured as is
    event.xclient.data.l[1] = CurrentTime;
    // Sent to the root with these masks so the window manager, not the target window, receives the
    // request.
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(d);
    return;
  }
}

}  // namespace tarvellon::platform
