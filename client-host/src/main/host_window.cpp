#include "main/host_window.hpp"

#include <gdk/gdkx.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/log.hpp"
#include "host/shared_state.hpp"
#include "main/page_protocol.hpp"
#include "main/page_reloads.hpp"
#include "main/window_rules.hpp"
#include "platform/descriptors.hpp"
#include "platform/paths.hpp"
#include "ui/embedded.hpp"
#include "ui/page_assembly.hpp"

namespace tarvellon {

namespace {

// Drops one GObject reference when it goes out of scope.
template <class T>
struct GObjectUnref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GBytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
struct UserScriptUnref {
  void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
};

// What the page scheme serves; built once and kept for the life of the process.
struct PageContent {
  std::string text;
  std::string_view background;
};

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* content = static_cast<const PageContent*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const PageReply reply =
      serve_page_protocol(path != nullptr ? path : "/", content->text, content->background);
  // The content outlives every request, so the stream can read it in place.
  std::unique_ptr<GBytes, GBytesUnref> bytes(
      g_bytes_new_static(reply.body.data(), reply.body.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(reply.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(),
                                              std::string(reply.content_type).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

using PageMessageSink = std::function<void(std::string)>;

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), g_free);
  if (text) (*static_cast<PageMessageSink*>(data))(text.get());
}

// Keeps the view on the program's own page: a link, script, frame or new window that would show
// anything else is dropped before a request is made.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && is_own_page_uri(uri)) return FALSE;
  }
  // The page opens no windows of its own.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

std::string_view termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "se cayó";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "superó el límite de memoria";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "lo terminó el programa";
  }
  return "motivo desconocido";
}

// Without its process the view stays black: the page is loaded again (which starts a new one),
// within the limit.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  app_log("vista web: el proceso de la página terminó (" + std::string(termination_reason(reason)) +
          ")");
  switch (static_cast<PageReloadLimit*>(data)->on_process_ended(std::chrono::steady_clock::now())) {
    case PageReload::reload:
      webkit_web_view_reload(view);
      break;
    case PageReload::give_up:
      app_log("vista web: el proceso de la página terminó " +
              std::to_string(PAGE_RELOADS_PER_MINUTE + 1) +
              " veces en un minuto; la página no se vuelve a cargar");
      break;
    case PageReload::given_up:
      break;
  }
}

// <data folder>/WebView, created; nullopt when there is no data folder or it cannot be made.
std::optional<std::string> web_view_data_dir() {
  auto root = platform::program_data_dir();
  if (!root) return std::nullopt;
  std::string dir = *root + "/WebView";
  if (!platform::make_dirs(dir)) return std::nullopt;
  return dir;
}

void add_document_start_script(WebKitUserContentManager* manager, const std::string& source) {
  std::unique_ptr<WebKitUserScript, UserScriptUnref> script(
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(manager, script.get());
}

int to_int(double v) {
  return static_cast<int>(std::lround(v));
}

}  // namespace

// Spelled out: Xlib, included above, defines Status as a macro.
Result<void> init_toolkit() {
  gdk_set_allowed_backends("x11,*");
  if (gtk_init_check(nullptr, nullptr)) return {};
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return Error(std::string("no se puede abrir la pantalla (DISPLAY=") + (x ? x : "") +
               ", WAYLAND_DISPLAY=" + (wayland ? wayland : "") + ")");
}

Result<GtkWindow*> create_main_window() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor =
      display != nullptr ? gdk_display_get_monitor_at_point(display, 0, 0) : nullptr;
  if (monitor == nullptr) return Error("no hay monitor principal");
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  // GDK reports logical pixels; the rule takes the physical rectangle and the scale.
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const EdgeRect physical{area.x * scale, area.y * scale, (area.x + area.width) * scale,
                          (area.y + area.height) * scale};
  const WindowPlacement place = initial_placement(physical, scale);

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (widget == nullptr) return Error("gtk_window_new");
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, std::string(WINDOW_TITLE).c_str());
  gtk_window_set_default_size(window, std::max(to_int(place.inner_width), MIN_INNER_WIDTH),
                              std::max(to_int(place.inner_height), MIN_INNER_HEIGHT));
  gtk_window_move(window, to_int(place.x), to_int(place.y));
  GdkGeometry hints{};
  hints.min_width = MIN_INNER_WIDTH;
  hints.min_height = MIN_INNER_HEIGHT;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The window exists on the display from here on, hidden until it is shown.
  gtk_widget_realize(widget);
  return window;
}

Result<WebKitWebView*> create_web_view(GtkWindow* window, std::uint16_t ui_port,
                                       std::function<void(std::string)> on_page_message) {
  // Both live as long as the process: the scheme handler and the message handler use them.
  auto* content = new PageContent{build_index_page(ui_port), embedded::page_background.text()};
  auto* sink = new PageMessageSink(std::move(on_page_message));

  // The web engine starts its helper processes letting them inherit every descriptor that is not
  // close-on-exec; the network sockets of the "puente" thread must not stay open in them.
  platform::close_on_exec_all();
  GObjectPtr<WebKitWebContext> context;
  if (auto dir = web_view_data_dir()) {
    const std::string cache = *dir + "/cache";
    GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", dir->c_str(), "base-cache-directory", cache.c_str(), nullptr));
    context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  } else {
    context.reset(webkit_web_context_new());
  }
  if (!context) return Error("no se puede crear el contexto web");

  const std::string scheme(PAGE_SCHEME);
  // Secure and CORS-enabled, so the page's fetches and event stream to the interface server on
  // 127.0.0.1 are allowed from zp://localhost.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context.get(), scheme.c_str(), on_page_request, content,
                                         nullptr);

  GObjectPtr<WebKitUserContentManager> scripts(webkit_user_content_manager_new());
  add_document_start_script(scripts.get(), page_init_script(ui_port));
  add_document_start_script(scripts.get(), std::string(IPC_SCRIPT));
  const std::string handler(IPC_HANDLER_NAME);
  g_signal_connect(scripts.get(), ("script-message-received::" + handler).c_str(),
                   G_CALLBACK(on_script_message), sink);
  if (!webkit_user_content_manager_register_script_message_handler(scripts.get(),
                                                                   handler.c_str())) {
    return Error("no se puede registrar el manejador de mensajes de la página");
  }

  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                              "user-content-manager", scripts.get(), nullptr));
  if (widget == nullptr) return Error("no se puede crear la vista web");
  WebKitWebView* view = WEBKIT_WEB_VIEW(widget);
  const GdkRGBA black{0.0, 0.0, 0.0, 1.0};
  webkit_web_view_set_background_color(view, &black);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // The limit is the view's: it goes when the handler does, that is, with the view.
  g_signal_connect_data(
      view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), new PageReloadLimit,
      [](gpointer data, GClosure*) { delete static_cast<PageReloadLimit*>(data); },
      GConnectFlags{});
  gtk_container_add(GTK_CONTAINER(window), widget);
  gtk_widget_show(widget);
  platform::close_on_exec_all();
  webkit_web_view_load_uri(view, std::string(PAGE_URL).c_str());
  return view;
}

void install_aspect_hints(GtkWindow* window) {
  // The hints speak of the inner size, and X11 frames are the window manager's: the window keeps
  // the proportions the size rule gave its inner area, the page's box less the frame allowance.
  gint width = 0, height = 0;
  gtk_window_get_default_size(window, &width, &height);
  GdkGeometry hints{};
  hints.min_width = MIN_INNER_WIDTH;
  hints.min_height = MIN_INNER_HEIGHT;
  const double ratio = height > 0 ? static_cast<double>(width) / height : ASPECT_RATIO;
  // X11 carries the ratio as a fraction over 65536: a hair of slack keeps the first size itself
  // inside the range.
  hints.min_aspect = ratio * 0.9999;
  hints.max_aspect = ratio * 1.0001;
  // An explicit zero base: without one GTK sends the minimum size as the base, and the window
  // manager then takes the ratio over the size less that base while GTK takes it over the whole.
  hints.base_width = 0;
  hints.base_height = 0;
  gtk_window_set_geometry_hints(
      window, nullptr, &hints,
      static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_BASE_SIZE | GDK_HINT_ASPECT));
}

void hide_window(HostWindow& host) {
  PAGE_VISIBLE.store(false, std::memory_order_relaxed);
  app_log("interfaz: escondida: telemetría en pausa, enlace a plena velocidad");
  gtk_widget_hide(GTK_WIDGET(host.window));
  // A window mapped behind GTK's back (another client mapped it) is still hidden in GTK's own
  // state, so the widget call above leaves it on screen.
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(host.window));
  if (gdk_window != nullptr && gdk_window_is_visible(gdk_window)) gdk_window_hide(gdk_window);
}

bool window_visible(const HostWindow& host) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(host.window));
  return gtk_widget_get_visible(GTK_WIDGET(host.window)) ||
         (gdk_window != nullptr && gdk_window_is_visible(gdk_window));
}

void show_window(HostWindow& host) {
  gtk_widget_show(GTK_WIDGET(host.window));
  gtk_window_deiconify(host.window);
  if (!gtk_window_is_active(host.window)) {
    gtk_window_present_with_time(host.window, server_time(host.window));
  }
  PAGE_VISIBLE.store(true, std::memory_order_relaxed);
  app_log("interfaz: a la vista: se reanuda la telemetría");
}

void center_window(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window == nullptr) return;
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_window), gdk_window);
  if (monitor == nullptr) return;
  GdkRectangle frame{}, work{}, full{};
  gdk_window_get_frame_extents(gdk_window, &frame);
  gdk_monitor_get_workarea(monitor, &work);
  gdk_monitor_get_geometry(monitor, &full);
  const Point at =
      centred_position(EdgeRect{work.x, work.y, work.x + work.width, work.y + work.height},
                       EdgeRect{full.x, full.y, full.x + full.width, full.y + full.height},
                       frame.width, frame.height);
  gtk_window_move(window, at.x, at.y);
}

std::uint32_t server_time(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
    return gdk_x11_get_server_time(gdk_window);
  }
  return GDK_CURRENT_TIME;
}

void begin_move_drag(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window, 1, x, y, server_time(window));
}

void evaluate_script(WebKitWebView* view, std::string_view script) {
  const std::string text(script);
  webkit_web_view_evaluate_javascript(view, text.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

}  // namespace tarvellon
