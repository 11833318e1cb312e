// The main window and its web view on GTK 3 and WebKitGTK: creation, hiding and showing (which
// also pause and resume the page's telemetry), centring, and the window commands of the page.
// Everything here runs on the main thread after the toolkit is initialised.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarvellon {

// The window and the web view that fills it; both live until the process ends.
struct HostWindow {
  GtkWindow* window = nullptr;
  WebKitWebView* web_view = nullptr;
};

// Opens the display, preferring X11 (placement, size hints and activation work there, through
// XWayland on Wayland desktops). Error: why no display could be opened.
Status init_toolkit();

// The hidden main window, sized and placed by the size rule on the primary monitor (the one
// holding 0,0). Error: the monitor cannot be read or the window cannot be made.
Result<GtkWindow*> create_main_window();

// The web view inside `window`: the "zp" scheme answered from memory with the page for
// `ui_port`, the start-up report script, `window.ipc.postMessage` handing each text to
// `on_page_message`, an opaque black background, data in the per-user data folder when it can
// be made, and nothing but the page ever shown in it; then it opens the page. When the page's
// process ends, that is logged and the page loaded again (PageReloadLimit). Error: the web view
// cannot be made.
Result<WebKitWebView*> create_web_view(GtkWindow* window, std::uint16_t ui_port,
                                       std::function<void(std::string)> on_page_message);

// Keeps the width-to-height ratio of the window's first inner size while the user resizes it
// (the window manager enforces it), and its minimum inner size. Never fails.
void install_aspect_hints(GtkWindow* window);

// Pauses the page's telemetry, logs the "escondida" line and hides the window. Never fails.
void hide_window(HostWindow& host);
// Whether the window is on screen, whoever mapped it. Never fails.
bool window_visible(const HostWindow& host);
// Shows the window, brings it to the front, resumes the telemetry and logs it. Never fails.
void show_window(HostWindow& host);
// Moves the window to the centre of its monitor's work area. Never fails.
void center_window(GtkWindow* window);

// A timestamp from the X server for focus requests (GDK_CURRENT_TIME elsewhere).
std::uint32_t server_time(GtkWindow* window);

// Starts moving the window with the mouse from the pointer's current position; failures are
// ignored.
void begin_move_drag(GtkWindow* window);

// Runs `script` in the page; its result and errors are ignored.
void evaluate_script(WebKitWebView* view, std::string_view script);

}  // namespace tarvellon
