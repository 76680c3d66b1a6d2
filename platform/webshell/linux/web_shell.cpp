#include "webshell/linux/web_shell.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "system/errors.h"
#include "system/file_read.h"
#include "system/logging.h"
#include "system/paths.h"
#include "system/url.h"
#include "system/utf8.h"
#include "webshell/answers_file_dialogs.h"
#include "webshell/linux/file_dialogs.h"
#include "webshell/linux/range_stream.h"
#include "webshell/media_server.h"

namespace webshell::gtk {
namespace {

const vsys::Logger& logger() { return vsys::get_logger("webshell"); }

// A partial answer of the asset scheme is at most this long; media elements ask for the rest.
constexpr std::uint64_t kMaxPartialBytes = 8u << 20;

// The pages the bridge is injected into, as WebKit's user-content patterns write them.
constexpr const char* kAppPagePattern = "vellumo://localhost/*";

// The resize areas along the window's sides: how thick they are and how far from each end of a
// side they resize the corner instead.
constexpr int kEdgeThickness = 5;
constexpr double kCornerLength = 16;
constexpr const char* kSideKey = "vellumo-window-side";  // an area's side, kept on it as object data

// The page bridge, injected into the top frame before any page script runs. Replies come back
// as JSON text and rejections as the handler's message; events arrive through __emit as text.
constexpr const char* kPageBridge = R"js((() => {
  "use strict";
  if (window.__VELLUMO_SHELL__) return;
  const channel = window.webkit.messageHandlers.vellumo;
  const mediaBase = @MEDIA_BASE@;
  const post = (message) => channel.postMessage(JSON.stringify(message));
  const windowAction = (action) => post({ kind: "window", action }).then(() => undefined);
  const listeners = new Map();
  const shell = {
    invoke(name, args) {
      let text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (error) {
        return Promise.reject(String(error));
      }
      return post({ kind: "invoke", name: String(name), args: text }).then(
        (reply) => JSON.parse(reply),
        (error) => { throw error instanceof Error ? error.message : String(error); });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (payload) => handler({ event: name, payload });
      listeners.get(name).add(entry);
      return () => { listeners.get(name).delete(entry); };
    },
    assetUrl(path) { return "asset://localhost/" + encodeURIComponent(String(path)); },
    // The address a video element plays an asset URL from (the media player takes no custom
    // scheme); any other URL is its own.
    mediaUrl(url) {
      const text = String(url);
      const asset = "asset://localhost/";
      return mediaBase !== null && text.startsWith(asset) ? mediaBase + text.slice(asset.length) : text;
    },
    minimize() { return windowAction("minimize"); },
    toggleMaximize() { return windowAction("toggleMaximize"); },
    close() { return windowAction("close"); },
    startDragging() { return windowAction("startDragging"); },
  };
  Object.defineProperty(shell, "__emit", {
    value(event, text) {
      const entries = listeners.get(event);
      if (!entries || entries.size === 0) return;
      let payload;
      try {
        payload = JSON.parse(text);
      } catch (error) {
        console.error("Vellumo shell: unreadable payload of " + event, error);
        return;
      }
      for (const entry of [...entries]) {
        try { entry(payload); } catch (error) { console.error(error); }
      }
    },
  });
  Object.freeze(shell);
  Object.defineProperty(window, "__VELLUMO_SHELL__", { value: shell });
  window.addEventListener("mousedown", (event) => {
    if (event.button === 0 && event.target instanceof Element && event.target.hasAttribute("data-shell-drag-region")) {
      shell.startDragging();
    }
  }, true);
})();)js";

// Runs `task` on the main loop, in order with everything else posted there.
void post_to_main(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The bridge with the media server's address (null without a server) in its place.
std::string page_bridge(const MediaServer* media) {
  std::string script = kPageBridge;
  const std::string marker = "@MEDIA_BASE@";
  script.replace(script.find(marker), marker.size(), media ? nlohmann::json(media->base()).dump() : "null");
  return script;
}

constexpr const char* kEmitCall = "window.__VELLUMO_SHELL__ && window.__VELLUMO_SHELL__.__emit(event, text);";

// A string for the page; invalid UTF-8 becomes U+FFFD instead of being refused.
GVariant* utf8_variant(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return g_variant_new_string(text.c_str());
  }
  return g_variant_new_take_string(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
}

// Frees a kept asset when WebKit is done with its bytes.
GBytes* bytes_of(std::shared_ptr<const std::string> text) {
  auto* keeper = new std::shared_ptr<const std::string>(std::move(text));
  return g_bytes_new_with_free_func((*keeper)->data(), (*keeper)->size(),
                                    [](gpointer data) { delete static_cast<std::shared_ptr<const std::string>*>(data); },
                                    keeper);
}

struct Answer {
  guint status = 200;
  const char* reason = "OK";
  std::string mime_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  GInputStream* body = nullptr;  // owned; empty when null
  gint64 length = 0;
};

void finish(WebKitURISchemeRequest* request, Answer answer) {
  if (answer.body == nullptr) answer.body = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(answer.body, answer.length);
  webkit_uri_scheme_response_set_status(response, answer.status, answer.reason);
  webkit_uri_scheme_response_set_content_type(response, answer.mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(answer.body);
}

Answer text_answer(guint status, const char* reason) {
  Answer answer;
  answer.status = status;
  answer.reason = reason;
  answer.body = g_memory_input_stream_new_from_data(g_strdup(reason), static_cast<gssize>(std::strlen(reason)), g_free);
  answer.length = static_cast<gint64>(std::strlen(reason));
  return answer;
}

// The page's origin differs from the asset scheme's: it may read these answers, refusals too.
Answer with_page_access(Answer answer) {
  answer.headers.emplace_back("Access-Control-Allow-Origin", kAppOrigin);
  answer.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges");
  return answer;
}


// Answers one page call with the WebKit reply object it came with, on the main thread.
class ScriptReplySink final : public ReplySink {
 public:
  ScriptReplySink(WebKitScriptMessageReply* reply, JSCContext* context, std::thread::id main_thread)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        main_thread_(main_thread) {}

  void send(bool resolved, std::string text) override {
    // Called once (InvokeReply sees to it); the WebKit objects travel with the answer.
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* context = std::exchange(context_, nullptr);
    auto deliver = [reply, context, resolved, text = std::move(text)] {
      if (resolved) {
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, text.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (std::this_thread::get_id() == main_thread_) {
      deliver();
    } else {
      post_to_main(std::move(deliver));
    }
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::thread::id main_thread_;
};

class GtkShell final : public App {
 public:
  GtkShell(Builder builder, Context context, Options options)
      : App(std::move(builder), std::move(context), installed_resource_dir(), vsys::user_data_dir()),
        options_(options),
        main_thread_(std::this_thread::get_id()) {
    if (!gtk_init_check(nullptr, nullptr)) {
      throw vsys::RuntimeError("No display is available for the Vellumo window.");
    }
    try {
      media_ = std::make_unique<MediaServer>(asset_scope());
    } catch (const std::exception& error) {
      logger().warning("Videos will not play in the window: %s", error.what());
    }
    create_web_context();
    create_web_view();
    create_window();
    dialogs_ = test_dialogs_from_environment();
    if (!dialogs_) {
      native_dialogs_ = std::make_shared<NativeFileDialogs>(GTK_WINDOW(window_));
      dialogs_ = native_dialogs_;
    }
  }

  ~GtkShell() override {
    for (guint source : signal_sources_) g_source_remove(source);
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (content_ != nullptr) g_object_unref(content_);
    if (web_context_ != nullptr) g_object_unref(web_context_);
  }

  int run(RunEventHandler handler) override {
    handler_ = std::move(handler);
    run_setup();
    gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view_, context().window.url.c_str());
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
    loop_finished_ = true;
    gtk_widget_destroy(std::exchange(window_, nullptr));
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (options_.end_process_on_exit) end_process(exit_code_);
    return exit_code_;
  }

  void emit(const std::string& event, const std::string& json) override {
    post_to_main([this, event, json] {
      // Events may carry camera frames and file paths: they go to the app's page alone.
      const char* page = window_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
      if (page == nullptr || !is_app_page(page)) return;
      // The payload reaches the page as a string argument that the page parses: whatever it
      // holds, it never becomes code, and it is scanned once there.
      GVariantBuilder arguments;
      g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&arguments, "{sv}", "event", utf8_variant(event));
      g_variant_builder_add(&arguments, "{sv}", "text", utf8_variant(json));
      webkit_web_view_call_async_javascript_function(view_, kEmitCall, -1, g_variant_builder_end(&arguments), nullptr,
                                                     nullptr, nullptr, nullptr, nullptr);
    });
  }

  void present(const std::string& startup_id) override {
    post_to_main([this, startup_id] {
      if (window_ == nullptr) return;
      // A launcher's id ends in "_TIME<the user's action time>": the window comes forward as
      // of that action, so the desktop's focus rules let it, and the launch is marked done.
      guint32 time = GDK_CURRENT_TIME;
      if (const auto at = startup_id.rfind("_TIME"); at != std::string::npos) {
        time = static_cast<guint32>(std::strtoul(startup_id.c_str() + at + 5, nullptr, 10));
      }
      if (!startup_id.empty()) gtk_window_set_startup_id(GTK_WINDOW(window_), startup_id.c_str());
      gtk_window_present_with_time(GTK_WINDOW(window_), time);
    });
  }

  void request_exit(int code) override {
    // Without a loop to carry it, the exit still happens.
    if (loop_finished_ && options_.end_process_on_exit) end_process(code);
    post_to_main([this, code] { deliver_exit(code); });
  }

 private:
  [[noreturn]] static void end_process(int code) {
    std::fflush(nullptr);
    ::_exit(code);
  }

  void create_web_context() {
    const auto data = data_dir() / "webview";
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", (data / "data").c_str(), "base-cache-directory",
                                        (data / "cache").c_str(), nullptr);
    // The view loads only the app's own scheme and the media server on loopback, whose addresses
    // carry its token and the files' paths: a proxy of the desktop or the environment must never
    // see them. The app's own requests go through its own route selection, not the view.
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);

    webkit_web_context_register_uri_scheme(
        web_context_, "vellumo",
        [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkShell*>(self)->serve_app(request); }, this,
        nullptr);
    webkit_web_context_register_uri_scheme(
        web_context_, "asset",
        [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkShell*>(self)->serve_asset(request); },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    for (const char* scheme : {"vellumo", "asset"}) {
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }

    // Nothing the view is shown is saved behind the app's back, by whatever route a download
    // starts; the address stays out of the log (the media server's carry its token).
    g_signal_connect(web_context_, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                       webkit_download_cancel(download);
                       logger().warning("Refused a download in the window: the app saves only the files it writes");
                     }),
                     nullptr);

    if (options_.automation) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(web_context_, "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                         static_cast<GtkShell*>(self)->on_automation_started(session);
                       }),
                       this);
    }
  }

  void create_web_view() {
    content_ = webkit_user_content_manager_new();
    const gchar* const app_pages[] = {kAppPagePattern, nullptr};
    WebKitUserScript* bridge = webkit_user_script_new(page_bridge(media_.get()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, app_pages, nullptr);
    webkit_user_content_manager_add_script(content_, bridge);
    webkit_user_script_unref(bridge);
    g_signal_connect(content_, "script-message-with-reply-received::vellumo",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       static_cast<GtkShell*>(self)->on_page_message(message, reply);
                       return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, "vellumo", nullptr);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         content_, "is-controlled-by-automation", options_.automation, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, TRUE);

    g_signal_connect(view_, "button-press-event", G_CALLBACK((+[](GtkWidget*, GdkEventButton* event, gpointer self) -> gboolean {
                       auto* shell = static_cast<GtkShell*>(self);
                       shell->last_press_ = Press{.button = event->button, .x_root = event->x_root,
                                                  .y_root = event->y_root, .time = event->time};
                       return FALSE;
                     })),
                     this);
    // Closing the page (the driver's "close window") is closing the window.
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                       static_cast<GtkShell*>(self)->deliver_exit(std::nullopt);
                     }),
                     this);
    // A page whose web process ended (a crash, its memory limit, a kill) is loaded again: the
    // app's jobs run on in the app, and the new page says why it started over.
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                       static_cast<GtkShell*>(self)->on_page_ended(reason);
                     }),
                     this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                       if (event == WEBKIT_LOAD_FINISHED) logger().info("Page loaded: %s", webkit_web_view_get_uri(view));
                     }),
                     nullptr);
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) -> gboolean { return decide_policy(decision, type); }),
                     nullptr);
    // window.open asks here; a link to a new window asks decide-policy first.
    g_signal_connect(view_, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer) -> GtkWidget* {
                       refuse_new_window(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
                       return nullptr;
                     }),
                     nullptr);
    // WebKit would load whatever is dropped on it as the page; the window takes drops instead.
    gtk_drag_dest_unset(GTK_WIDGET(view_));
    // The page has no browser menu: its items would save the source picture or video, open it in
    // a window or copy the media server's address. A text field keeps its editing items.
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                    gpointer) -> gboolean { return only_editing_items(menu, hit); }),
                     nullptr);
  }

  // Keeps a text field's cut, copy, paste, delete and select-all; TRUE (no menu) when nothing is left.
  static gboolean only_editing_items(WebKitContextMenu* menu, WebKitHitTestResult* hit) {
    if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* entry = items; entry != nullptr; entry = entry->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(entry->data);
      switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
          break;
        default:
          webkit_context_menu_remove(menu, item);
      }
    }
    g_list_free(items);
    return webkit_context_menu_get_n_items(menu) == 0;
  }

  static void refuse_new_window(const char* uri) {
    logger().warning("Refused a new window for %s: the app has no window but its own", loggable(uri).c_str());
  }

  static std::string loggable(const char* uri) {
    return uri != nullptr ? loggable_address(uri) : "a request without an address";
  }

  // Only the app's page is ever loaded: every other navigation, redirect, new window or response
  // is refused here and the page stays as it was. Answers TRUE when it decided.
  static gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    const char* uri = nullptr;
    bool redirect = false;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      uri = webkit_uri_response_get_uri(
          webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision)));
    } else {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      redirect = webkit_navigation_action_is_redirect(action);
    }
    const std::string shown = loggable(uri);
    const char* address = shown.c_str();
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      refuse_new_window(uri);
    } else if (uri != nullptr && is_app_page(uri)) {
      return FALSE;  // the app's own pages keep WebKit's defaults
    } else if (redirect) {
      logger().warning("Refused a redirect to %s: the window shows only the app's page", address);
    } else {
      logger().warning("Refused to load %s into the window: it shows only the app's page", address);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The work area (the screen less its panels) of the monitor the window is centred on, in the
  // logical pixels GTK sizes windows in, whatever GDK_SCALE is.
  static std::pair<int, int> work_area() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
    if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0) {
      monitor = gdk_display_get_monitor(display, 0);
    }
    if (monitor == nullptr) return {0, 0};
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return {area.width, area.height};
  }

  void create_window() {
    const auto [area_width, area_height] = work_area();
    const WindowConfig config = fit_to_work_area(context().window, area_width, area_height);
    if (config.width != context().window.width || config.height != context().window.height) {
      logger().info("The window opens at %d x %d to fit a work area of %d x %d", config.width, config.height,
                    area_width, area_height);
    }
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window_), config.width, config.height);
    if (config.min_width > 0 || config.min_height > 0) {
      GdkGeometry geometry{};
      geometry.min_width = config.min_width;
      geometry.min_height = config.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (config.centred) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    set_icon(config.icon_asset);
    GtkWidget* layers = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(layers), GTK_WIDGET(view_));
    add_resize_edges(GTK_OVERLAY(layers));
    gtk_container_add(GTK_CONTAINER(window_), layers);
    take_drops();
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkShell*>(self)->deliver_exit(std::nullopt);
                       return TRUE;  // the window goes when the process does
                     }),
                     this);
    for (int signal_number : {SIGTERM, SIGINT}) {
      signal_sources_.push_back(g_unix_signal_add(
          signal_number,
          [](gpointer self) -> gboolean {
            static_cast<GtkShell*>(self)->deliver_exit(std::nullopt);
            return G_SOURCE_CONTINUE;
          },
          this));
    }
  }

  // The window has no frame (the page draws its own title bar), so thin areas along its sides,
  // above the page, resize it as a frame would. They step aside while it is maximised.
  void add_resize_edges(GtkOverlay* layers) {
    for (const Side side : {Side::top, Side::bottom, Side::left, Side::right}) {
      GtkWidget* area = gtk_event_box_new();
      const bool across = side == Side::top || side == Side::bottom;
      gtk_widget_set_size_request(area, across ? -1 : kEdgeThickness, across ? kEdgeThickness : -1);
      gtk_widget_set_halign(area, side == Side::left    ? GTK_ALIGN_START
                                  : side == Side::right ? GTK_ALIGN_END
                                                        : GTK_ALIGN_FILL);
      gtk_widget_set_valign(area, side == Side::top      ? GTK_ALIGN_START
                                  : side == Side::bottom ? GTK_ALIGN_END
                                                         : GTK_ALIGN_FILL);
      gtk_widget_add_events(area, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
      g_object_set_data(G_OBJECT(area), kSideKey, GINT_TO_POINTER(static_cast<int>(side)));
      g_signal_connect(area, "motion-notify-event", G_CALLBACK(on_edge_motion), nullptr);
      g_signal_connect(area, "button-press-event", G_CALLBACK(on_edge_press), nullptr);
      gtk_overlay_add_overlay(layers, area);
      edges_.push_back(area);
    }
    g_signal_connect(window_, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer self) -> gboolean {
                       const auto filling = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
                       const bool framed = (event->new_window_state & filling) == 0;
                       for (GtkWidget* area : static_cast<GtkShell*>(self)->edges_) gtk_widget_set_visible(area, framed);
                       return FALSE;
                     }),
                     this);
  }

  enum class Side { top, bottom, left, right };

  static gboolean on_edge_motion(GtkWidget* area, GdkEventMotion* event, gpointer) {
    GdkWindow* window = gtk_widget_get_window(area);
    GdkCursor* cursor =
        gdk_cursor_new_from_name(gdk_window_get_display(window), cursor_name(edge_of(area, event->x, event->y)));
    gdk_window_set_cursor(window, cursor);
    if (cursor != nullptr) g_object_unref(cursor);
    return TRUE;
  }

  static gboolean on_edge_press(GtkWidget* area, GdkEventButton* event, gpointer) {
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
    gtk_window_begin_resize_drag(GTK_WINDOW(gtk_widget_get_toplevel(area)), edge_of(area, event->x, event->y),
                                 static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                                 static_cast<gint>(event->y_root), event->time);
    return TRUE;
  }

  // The edge a point of a side's area stands for: the corners near its ends.
  static GdkWindowEdge edge_of(GtkWidget* area, double x, double y) {
    const auto side = static_cast<Side>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(area), kSideKey)));
    const bool across = side == Side::top || side == Side::bottom;
    const double along = across ? x : y;
    const double length = across ? gtk_widget_get_allocated_width(area) : gtk_widget_get_allocated_height(area);
    const int end = along < kCornerLength ? -1 : along > length - kCornerLength ? 1 : 0;
    switch (side) {
      case Side::top:
        return end < 0 ? GDK_WINDOW_EDGE_NORTH_WEST : end > 0 ? GDK_WINDOW_EDGE_NORTH_EAST : GDK_WINDOW_EDGE_NORTH;
      case Side::bottom:
        return end < 0 ? GDK_WINDOW_EDGE_SOUTH_WEST : end > 0 ? GDK_WINDOW_EDGE_SOUTH_EAST : GDK_WINDOW_EDGE_SOUTH;
      case Side::left:
        return end < 0 ? GDK_WINDOW_EDGE_NORTH_WEST : end > 0 ? GDK_WINDOW_EDGE_SOUTH_WEST : GDK_WINDOW_EDGE_WEST;
      case Side::right:
        return end < 0 ? GDK_WINDOW_EDGE_NORTH_EAST : end > 0 ? GDK_WINDOW_EDGE_SOUTH_EAST : GDK_WINDOW_EDGE_EAST;
    }
    return GDK_WINDOW_EDGE_SOUTH_EAST;
  }

  static const char* cursor_name(GdkWindowEdge edge) {
    switch (edge) {
      case GDK_WINDOW_EDGE_NORTH: return "n-resize";
      case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
      case GDK_WINDOW_EDGE_WEST: return "w-resize";
      case GDK_WINDOW_EDGE_EAST: return "e-resize";
      case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
      case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
      case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
      case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
    }
    return "default";
  }

  // Files dropped anywhere on the window go to the app's drop handler as local paths; links
  // and other addresses are refused here and never reach the page.
  void take_drops() {
    // Copy or link only: a move would let the source delete its files once we took them.
    gtk_drag_dest_set(window_, GTK_DEST_DEFAULT_ALL, nullptr, 0,
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK));
    gtk_drag_dest_add_uri_targets(window_);
    g_signal_connect(window_, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                    gpointer self) { static_cast<GtkShell*>(self)->on_drop(data); }),
                     this);
  }

  void on_drop(GtkSelectionData* data) {
    std::vector<std::filesystem::path> paths;
    gchar** uris = gtk_selection_data_get_uris(data);
    for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
      if (auto path = local_file(*uri)) {
        paths.push_back(std::move(*path));
      } else {
        logger().warning("Refused a dropped link: %s", loggable_address(*uri).c_str());
      }
    }
    g_strfreev(uris);
    deliver_drop(paths);
  }

  // The path of a file:// address on this machine; nothing for any other address.
  static std::optional<std::filesystem::path> local_file(const char* uri) {
    gchar* host = nullptr;
    gchar* name = g_filename_from_uri(uri, &host, nullptr);
    std::optional<std::filesystem::path> path;
    if (name != nullptr && (host == nullptr || std::strcmp(host, "localhost") == 0)) path = std::filesystem::path(name);
    g_free(name);
    g_free(host);
    return path;
  }

  // X carries all of a window's icons in one property, and GDK drops them all when they exceed
  // the display's largest request (a 512-pixel icon already does): the window gets the picture
  // scaled to the sizes a desktop shows, up to 256 pixels.
  void set_icon(const std::string& key) {
    if (key.empty() || !context().assets) return;
    const auto asset = context().assets->find(key);
    if (!asset) {
      logger().warning("The window icon %s is not among the app's files", key.c_str());
      return;
    }
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(asset->bytes->data()), asset->bytes->size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader);
      const int width = gdk_pixbuf_get_width(picture);
      const int height = gdk_pixbuf_get_height(picture);
      GList* icons = nullptr;
      for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        const int longer = std::max(width, height);
        if (size > longer) break;
        icons = g_list_append(icons, gdk_pixbuf_scale_simple(picture, std::max(1, width * size / longer),
                                                             std::max(1, height * size / longer), GDK_INTERP_HYPER));
      }
      if (icons == nullptr) icons = g_list_append(icons, g_object_ref(picture));
      gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
      g_list_free_full(icons, g_object_unref);
    } else {
      logger().warning("The window icon %s could not be read", key.c_str());
    }
    g_object_unref(loader);
  }

  void on_page_ended(WebKitWebProcessTerminationReason reason) {
    if (!loop_running_ || window_ == nullptr) return;
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "it crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it used more memory than allowed"
                                                                           : "it was ended";
    if (page_failures_.give_up_after(PageFailures::Clock::now())) {
      logger().error("The window's page stopped (%s), %d times within a minute: the app closes", why,
                     PageFailures::kLimit);
      show_page_failure_message();
      return;
    }
    logger().warning("The window's page stopped (%s): it is loaded again", why);
    post_to_main([this] {
      if (loop_running_ && window_ != nullptr) webkit_web_view_load_uri(view_, reloaded_url().c_str());
    });
  }

  // The page's address with the mark of a reload after a failure.
  std::string reloaded_url() const {
    std::string url = context().window.url;
    if (const auto fragment = url.find('#'); fragment != std::string::npos) url.erase(fragment);
    url += url.find('?') == std::string::npos ? '?' : '&';
    return url + kReloadedAfterFailure;
  }

  // Once the page cannot be kept alive: a message over the window, and the app's orderly end
  // when it is closed. Until then the window's own close still ends the app.
  void show_page_failure_message() {
    if (failure_message_ != nullptr) return;
    failure_message_ = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                              GTK_BUTTONS_CLOSE, "The %s window stopped working %d times within a minute.",
                                              context().product_name.c_str(), PageFailures::kLimit);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(failure_message_),
                                             "%s closes now; start it again to go on.",
                                             context().product_name.c_str());
    gtk_window_set_title(GTK_WINDOW(failure_message_), context().product_name.c_str());
    g_signal_connect(failure_message_, "response", G_CALLBACK(+[](GtkDialog* dialog, gint, gpointer self) {
                       gtk_widget_hide(GTK_WIDGET(dialog));
                       static_cast<GtkShell*>(self)->deliver_exit(std::nullopt);
                     }),
                     this);
    gtk_widget_show_all(failure_message_);
  }

  void deliver_exit(std::optional<int> code) {
    if (!loop_running_) return;
    ExitRequest request(code);
    if (handler_) handler_(*this, request);
    if (request.prevented()) return;
    exit_code_ = code.value_or(0);
    loop_running_ = false;
    gtk_main_quit();
    // A dialog runs a loop of its own, which the quit above does not end.
    if (native_dialogs_) native_dialogs_->cancel_shown();
  }

  void on_automation_started(WebKitAutomationSession* session) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, context().product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(context().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The driver's session gets this window; the app has no other.
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                       return static_cast<GtkShell*>(self)->view_;
                     }),
                     this);
  }

  void on_page_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    // content_ serves view_ alone, so the message came from view_'s page: anything but the app's
    // own page gets nothing run.
    const char* sender = webkit_web_view_get_uri(view_);
    if (sender == nullptr || !is_app_page(sender)) {
      logger().warning("Refused a shell message from %s",
                       sender != nullptr ? loggable_address(sender).c_str() : "a page without an address");
      webkit_script_message_reply_return_error_message(reply, "Unknown shell message");
      return;
    }
    nlohmann::json parsed;
    if (jsc_value_is_string(message)) {
      char* text = jsc_value_to_string(message);
      parsed = nlohmann::json::parse(text, nullptr, false);
      g_free(text);
    }
    const auto field = [&](const char* name) -> std::string {
      const auto found = parsed.is_object() ? parsed.find(name) : parsed.end();
      return found != parsed.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    const std::string kind = field("kind");
    if (kind == "invoke") {
      InvokeCall call{field("name"), field("args"),
                      InvokeReply(field("name"), std::make_shared<ScriptReplySink>(
                                                     reply, jsc_value_get_context(message), main_thread_))};
      dispatch(call);
      return;
    }
    if (kind == "window" && window_action(field("action"))) {
      JSCValue* nothing = jsc_value_new_null(jsc_value_get_context(message));
      webkit_script_message_reply_return_value(reply, nothing);
      g_object_unref(nothing);
      return;
    }
    webkit_script_message_reply_return_error_message(reply, "Unknown shell message");
  }

  bool window_action(const std::string& action) {
    GtkWindow* window = GTK_WINDOW(window_);
    if (action == "minimize") {
      gtk_window_iconify(window);
    } else if (action == "toggleMaximize") {
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
    } else if (action == "close") {
      gtk_window_close(window);
    } else if (action == "startDragging") {
      if (last_press_.button != 0) {
        gtk_window_begin_move_drag(window, static_cast<gint>(last_press_.button), static_cast<gint>(last_press_.x_root),
                                   static_cast<gint>(last_press_.y_root), last_press_.time);
      }
    } else {
      return false;
    }
    return true;
  }

  void serve_app(WebKitURISchemeRequest* request) {
    std::string key = webkit_uri_scheme_request_get_path(request);
    if (key.empty() || key == "/") key = "/index.html";
    std::optional<Asset> asset;
    try {
      asset = context().assets ? context().assets->find(key) : std::nullopt;
    } catch (const std::exception& error) {
      logger().error("%s", error.what());
      finish(request, text_answer(500, "Internal Server Error"));
      return;
    }
    if (!asset) {
      finish(request, text_answer(404, "Not Found"));
      return;
    }
    Answer answer;
    answer.mime_type = asset->mime_type;
    answer.headers.emplace_back("Content-Security-Policy",
                                media_ ? with_media_origin(context().content_security_policy, media_->origin())
                                       : context().content_security_policy);
    answer.length = static_cast<gint64>(asset->bytes->size());
    GBytes* bytes = bytes_of(asset->bytes);
    answer.body = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    finish(request, std::move(answer));
  }

  // Opening a file and reading it take as long as its storage does, so neither happens on the
  // loop: a worker opens the file and the answer's stream is read on GLib's own threads.
  void serve_asset(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* range = headers != nullptr ? soup_message_headers_get_one(headers, "Range") : nullptr;
    std::optional<std::string> asked = range ? std::optional<std::string>(range) : std::nullopt;
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    g_object_ref(request);
    blocking_pool().submit([&scope = asset_scope(), request, uri = std::move(uri), asked = std::move(asked)] {
      Answer answer = asset_answer(scope, uri, asked);
      post_to_main([request, answer] {
        finish(request, answer);
        g_object_unref(request);
      });
    });
  }

  static Answer asset_answer(const AssetScope& scope, const std::string& uri, const std::optional<std::string>& range) {
    const auto requested = asset_url_path(uri);
    auto file = requested ? scope.open(*requested) : std::nullopt;
    if (!file) {
      // The address is a file's path: it stays out of the log.
      logger().warning("Refused a page's request for a file outside the asset scope or not a regular file");
      return with_page_access(text_answer(403, "Forbidden"));
    }
    const std::uint64_t size = file->size;
    const RangeAnswer part = answer_range(range ? std::optional<std::string_view>(*range) : std::nullopt, size,
                                          kMaxPartialBytes);
    Answer answer = with_page_access({});
    answer.mime_type = mime_type_for(file->path.filename().string());
    answer.headers.emplace_back("Accept-Ranges", "bytes");
    if (part.kind == RangeAnswer::Kind::unsatisfiable) {
      answer.status = 416;
      answer.reason = "Range Not Satisfiable";
      answer.headers.emplace_back("Content-Range", content_range(part, size));
      return answer;
    }
    if (part.kind == RangeAnswer::Kind::partial) {
      answer.status = 206;
      answer.reason = "Partial Content";
      answer.headers.emplace_back("Content-Range", content_range(part, size));
    }
    answer.length = static_cast<gint64>(part.length);
    answer.body = range_stream_new(std::move(file->fd), part.offset, part.length);
    return answer;
  }

  struct Press {
    guint button = 0;
    double x_root = 0;
    double y_root = 0;
    guint32 time = 0;
  };

  Options options_;
  std::thread::id main_thread_;
  std::unique_ptr<MediaServer> media_;  // none when it could not listen; goes before the scope it reads
  RunEventHandler handler_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;  // owned by the window
  GtkWidget* window_ = nullptr;
  std::vector<guint> signal_sources_;
  std::vector<GtkWidget*> edges_;  // owned by the window
  std::shared_ptr<NativeFileDialogs> native_dialogs_;  // none when tests answer the dialogs
  Press last_press_;
  PageFailures page_failures_;  // main thread only
  GtkWidget* failure_message_ = nullptr;  // owned by the window; shown once the page cannot be kept
  bool loop_running_ = false;  // main thread only
  std::atomic<bool> loop_finished_{false};
  int exit_code_ = 0;
};

}  // namespace

bool PageFailures::give_up_after(Clock::time_point at) {
  while (!recent_.empty() && at - recent_.front() >= kWindow) recent_.pop_front();
  recent_.push_back(at);
  return static_cast<int>(recent_.size()) >= kLimit;
}

bool is_app_page(std::string_view uri) {
  const std::string_view origin = kAppOrigin;
  return uri.size() > origin.size() && uri.substr(0, origin.size()) == origin && uri[origin.size()] == '/';
}

bool automation_requested() {
  std::string command_line;
  try {
    command_line = vsys::read_file_bytes("/proc/self/cmdline");
  } catch (const std::exception&) {
    return false;
  }
  std::size_t start = command_line.find('\0');  // past the program name
  while (start != std::string::npos && start + 1 < command_line.size()) {
    const std::size_t end = command_line.find('\0', start + 1);
    if (command_line.substr(start + 1, end - start - 1) == kAutomationOption) return true;
    start = end;
  }
  return false;
}

std::string loggable_address(std::string_view uri) {
  if (const auto parsed = vsys::url::parse(uri)) {
    if (!parsed->host) return parsed->scheme + ":";
    return parsed->scheme + "://" + *parsed->host + (parsed->port ? ":" + std::to_string(*parsed->port) : "");
  }
  // Not read as a URL (a file address among them): its scheme alone, when it has one.
  const auto colon = uri.find(':');
  const bool scheme = colon != std::string_view::npos && colon > 0 &&
                      std::all_of(uri.begin(), uri.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
                        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                      });
  return scheme ? vsys::ascii_lower(uri.substr(0, colon)) + ":" : "an address that cannot be read";
}

std::unique_ptr<App> build(Builder builder, Context context, Options options) {
  return std::make_unique<GtkShell>(std::move(builder), std::move(context), options);
}

}  // namespace webshell::gtk
