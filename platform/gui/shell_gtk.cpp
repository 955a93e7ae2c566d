// GTK 3 + WebKitGTK backend of the webview shell. Every GTK/WebKit call runs
// on the main thread; replies and events from other threads are queued and
// handed over through the main loop.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "platform/gui/page_server.h"
#include "platform/gui/shell.h"
#include "platform/sys/exit.h"
#include "platform/sys/page_json.h"

namespace tavo::gui {
namespace {

// The custom scheme the pages are served from; create registers it as secure and CORS-enabled.
constexpr const char* kScheme = "tavo";
// A URI must start with this prefix to be served or navigated to.
constexpr std::string_view kOrigin = "tavo://app/";
// Must match the detail of the "script-message-with-reply-received::tavo" signal and the name the
// bridge script reads from window.webkit.messageHandlers.
constexpr const char* kHandlerName = "tavo";

// Installed before any page script runs. The page sees one frozen object;
// the message port is captured here so later changes to globals cannot
// redirect calls. Events arrive as JSON text and are parsed, never run.
constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  const port = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.tavo;
  if (!port) return;
  const post = port.postMessage.bind(port);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const Prom = Promise;
  const text = (e) => String(e && e.message !== undefined ? e.message : e);
  const listeners = new Map();
  let nextId = 1;

  function invoke(cmd, args) {
    return new Prom((resolve, reject) => {
      let msg;
      try {
        msg = stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        reject(text(e));
        return;
      }
      post(msg).then((answer) => {
        let a;
        try { a = parse(answer); } catch (e) { reject(text(e)); return; }
        if (a.ok) resolve(a.value); else reject(String(a.error));
      }, (e) => reject(text(e)));
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Prom.reject('handler is not a function');
    const name = String(event);
    let set = listeners.get(name);
    if (!set) { set = new Map(); listeners.set(name, set); }
    const id = nextId++;
    set.set(id, handler);
    return Prom.resolve(() => {
      const s = listeners.get(name);
      if (s) s.delete(id);
    });
  }

  function dispatch(batch) {
    const list = parse(batch);
    for (let i = 0; i < list.length; i++) {
      const e = list[i];
      const set = listeners.get(e.event);
      if (!set) continue;
      const handlers = Array.from(set.values());
      for (let k = 0; k < handlers.length; k++) {
        try {
          handlers[k]({ event: e.event, payload: e.payload });
        } catch (err) {
          setTimeout(() => { throw err; });
        }
      }
    }
  }

  const bridge = { invoke, listen };
  Object.defineProperty(bridge, Symbol.for('tavo.events'), { value: dispatch });
  Object.freeze(bridge);
  Object.defineProperty(window, '__TAVO__', {
    value: bridge, enumerable: true, writable: false, configurable: false,
  });
})();
)JS";

// The body of a function called with one argument named batch, the vardict key set in
// drain_events. It does nothing until the bridge has defined window.__TAVO__.
constexpr const char* kDispatchBody =
    "const b = window.__TAVO__;"
    "const d = b && b[Symbol.for('tavo.events')];"
    "if (d) d(batch);";

// Invalid UTF-8 is replaced instead of throwing, so an error text or event name with bad bytes
// still yields JSON.
std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A page call waiting for its answer; owned by whoever answers it.
struct PendingReply {
  // Referenced in answer_message and released in deliver_reply.
  WebKitScriptMessageReply* reply;
  // The script context the answer string is created in; it is held until delivery.
  JSCContext* context;
  std::string answer;  // {"ok":...} as JSON text
};

// Runs on the main thread. It hands the answer string to the page, where the bridge parses it to
// resolve or reject the promise, then drops both references and frees the record.
gboolean deliver_reply(gpointer data) {
  auto* p = static_cast<PendingReply*>(data);
  JSCValue* v = jsc_value_new_string(p->context, p->answer.c_str());
  webkit_script_message_reply_return_value(p->reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  delete p;
  return G_SOURCE_REMOVE;
}

// Holds the one window and webview, answers page commands through handler_ and queues native
// events for the page. Signal callbacks receive `this` as user data, and run never returns.
class GtkShellApp final : public App {
 public:
  GtkShellApp(AppConfig cfg, CommandHandler handler)
      : cfg_(std::move(cfg)), handler_(std::move(handler)) {}

  Status create();
  void post_event(const std::string& name, const std::string& payload_json) override;
  [[noreturn]] void run() override;

 private:
  static void on_scheme_request(WebKitURISchemeRequest* req, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d,
                                   WebKitPolicyDecisionType type, gpointer);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* req, gpointer);
  static gboolean drain_events(gpointer self);

  void answer_message(JSCValue* value, WebKitScriptMessageReply* reply);

  AppConfig cfg_;
  CommandHandler handler_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;

  // Guards events_ and drain_scheduled_, the members that post_event touches from any thread.
  std::mutex mu_;
  std::deque<std::pair<std::string, std::string>> events_;
  // True while a drain_events idle is queued, so a burst of post_event calls schedules one drain.
  bool drain_scheduled_ = false;
};

bool is_app_uri(const char* uri) {
  // A prefix test on the full URI; a null URI counts as outside the app.
  return uri && std::string_view(uri).starts_with(kOrigin);
}

void GtkShellApp::on_scheme_request(WebKitURISchemeRequest* req, gpointer self) {
  auto* app = static_cast<GtkShellApp*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  PageResponse page;
  // Anything outside the app origin gets a 404. The path passed on keeps its leading slash, e.g.
  // "/index.html".
  if (is_app_uri(uri)) {
    page = serve_page(app->cfg_.pages, webkit_uri_scheme_request_get_path(req));
  } else {
    page.status = 404;
    page.content_type = "text/plain";
    page.body = "not found";
  }
  // The body is copied because page.body goes out of scope when this method returns.
  GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
  webkit_uri_scheme_response_set_status(resp, page.status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, page.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", page.content_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkShellApp::answer_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // The reply and its context are referenced so the answer can be given after this callback
  // returns, from any thread.
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                                   {}};
  // The first answer wins; the pending call is handed to the main loop with it.
  auto slot = std::make_shared<std::atomic<PendingReply*>>(pending);
  CommandReply answer = [slot](bool ok, std::string text) {
    // exchange(nullptr) lets only the first call take the record; later calls return at once.
    PendingReply* p = slot->exchange(nullptr);
    if (!p) return;
    if (ok) {
      // The value text is spliced in unparsed, and empty text becomes null; e.g. "42" yields
      // {"ok":true,"value":42}.
      p->answer = "{\"ok\":true,\"value\":" + (text.empty() ? std::string("null") : text) + "}";
    } else {
      p->answer = dump({{"ok", false}, {"error", text}});
    }
    // A null context means the default one. From the main thread the reply is delivered at once;
    // from other threads it is queued to the main loop.
    g_main_context_invoke(nullptr, deliver_reply, p);
  };

  if (!jsc_value_is_string(value)) return answer(false, "invalid message");
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  // Refused before any step that recurses per level of nesting.
  if (platform::mend_page_json(text) > platform::kPageJsonDepth)
    return answer(false, platform::kPageJsonTooDeep);
  // Parses without exceptions; a malformed message comes back discarded and is refused below.
  nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string())
    return answer(false, "invalid message");
  std::string cmd = msg["cmd"].get<std::string>();
  // A message without args gets an empty object, as the bridge sends for undefined args, so
  // {"cmd":"ping"} reaches the handler with "{}".
  std::string args = msg.contains("args") ? dump(msg["args"]) : std::string("{}");
  // With no handler, every command is answered as not found.
  if (!handler_) return answer(false, "Command " + cmd + " not found");
  handler_(cmd, args, std::move(answer));
}

gboolean GtkShellApp::on_message(WebKitUserContentManager*, JSCValue* value,
                                 WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<GtkShellApp*>(self)->answer_message(value, reply);
  // Returning TRUE tells WebKit the reply will be given, possibly later through deliver_reply.
  return TRUE;
}

gboolean GtkShellApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d,
                                       WebKitPolicyDecisionType type, gpointer) {
  // Pages may never open new windows.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Navigation away from the app origin is ignored. Returning FALSE leaves every other decision
    // to WebKit's default handling.
    if (!is_app_uri(uri)) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean GtkShellApp::on_permission(WebKitWebView*, WebKitPermissionRequest* req, gpointer) {
  // The pages need none of the browser's permissions (location, media,
  // notifications...).
  webkit_permission_request_deny(req);
  return TRUE;
}

void GtkShellApp::post_event(const std::string& name, const std::string& payload_json) {
  std::lock_guard lock(mu_);
  events_.emplace_back(name, payload_json);
  if (drain_scheduled_) return;
  drain_scheduled_ = true;
  // Only the first event of a batch schedules the idle; the idle receives `this` with no destroy
  // notify.
  g_idle_add_full(G_PRIORITY_DEFAULT, drain_events, this, nullptr);
}

gboolean GtkShellApp::drain_events(gpointer self) {
  auto* app = static_cast<GtkShellApp*>(self);
  std::deque<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard lock(app->mu_);
    batch.swap(app->events_);
    // The flag is cleared under the same lock as the swap, so an event posted after this point
    // schedules a new drain instead of waiting.
    app->drain_scheduled_ = false;
  }
  // One array in emission order; payloads are JSON texts already.
  std::string text = "[";
  for (const auto& [name, payload] : batch) {
    if (text.size() > 1) text += ',';
    // Payloads go in as raw JSON text, and empty ones become null; ("a","1") and ("b","") give
    // [{"event":"a","payload":1},{"event":"b","payload":null}].
    text +=
        "{\"event\":" + dump(name) + ",\"payload\":" + (payload.empty() ? "null" : payload) + "}";
  }
  text += "]";
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_string(text.c_str()));
  // The call is not awaited and its result is ignored.
  webkit_web_view_call_async_javascript_function(app->view_, kDispatchBody, -1,
                                                 g_variant_builder_end(&args), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

GdkPixbuf* icon_pixbuf(std::span<const unsigned char> rgba) {
  // Anything but exactly 1024 bytes (16 x 16 x 4) yields no icon, and the window keeps the toolkit
  // default.
  if (rgba.size() != 16 * 16 * 4) return nullptr;
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  // The rowstride of 64 is four bytes per pixel times sixteen pixels; the alpha flag matches RGBA
  // input.
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4);
  g_bytes_unref(bytes);
  return pb;
}

Status GtkShellApp::create() {
  const auto& w = cfg_.window;
  if (!cfg_.product_name.empty()) g_set_prgname(cfg_.product_name.c_str());
  g_set_application_name(w.title.c_str());

  WebKitWebContext* context = webkit_web_context_get_default();
  // Scheme requests reach on_scheme_request with this app as user data.
  webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Registered in the default script world (null), the one the bridge script runs in.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                              nullptr)) {
    g_object_unref(content);
    return Err{"WebKit 无法注册页面通信通道"};
  }
  g_signal_connect(content, "script-message-with-reply-received::tavo", G_CALLBACK(on_message),
                   this);
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  // The view holds its own reference to the content manager, so this one is dropped.
  g_object_unref(content);
  if (!view_) return Err{"WebKit 无法创建网页视图"};
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
#ifdef NDEBUG
  // Developer tools are available only in builds without NDEBUG.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, w.title.c_str());
  gtk_window_set_role(win, w.label.c_str());
  gtk_window_set_default_size(win, w.width, w.height);
  GdkGeometry geometry{};
  geometry.min_width = w.min_width;
  geometry.min_height = w.min_height;
  // Only the minimum size is taken from the geometry.
  gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(win, w.resizable);
  if (w.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = icon_pixbuf(cfg_.icon_rgba)) {
    gtk_window_set_default_icon(icon);
    gtk_window_set_icon(win, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Closing the window ends gtk_main, after which run ends the process.
  g_signal_connect(window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  return {};
}

void GtkShellApp::run() {
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  std::string start = std::string(kOrigin) + cfg_.window.start_page;
  webkit_web_view_load_uri(view_, start.c_str());
  gtk_main();
  // Download and pool threads may still be running: end at once.
  platform::exit_now(0);
}

}  // namespace

Result<std::unique_ptr<App>> Builder::build(const AppConfig& config) {
  // Test seam: lets the start-failure path be exercised on a working machine.
  // Not meant for users; the name says so.
  if (const char* forced = std::getenv("TAVO_TEST_FORCE_BUILD_FAILURE"); forced && *forced)
    return Err{forced};
  // Without a usable display, no shell is built.
  if (!gtk_init_check(nullptr, nullptr))
    return Err{"无法打开图形显示（DISPLAY 未设置或显示服务不可用）"};
  // The config and handler are copied into the app, so the builder may be discarded afterwards.
  auto app = std::make_unique<GtkShellApp>(config, handler_);
  if (auto st = app->create(); !st) return Err{st.error()};
  return std::unique_ptr<App>(std::move(app));
}

void show_start_failure(const std::string& caption, const std::string& text) {
  // Without a display the text goes to standard error, and the caption is dropped.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // gtk_dialog_run blocks in its own loop until the dialog is answered or closed.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace tavo::gui
