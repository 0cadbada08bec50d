#include "shell/shell_app.h"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "lib/bridge_protocol.h"
#include "lib/dispatcher.h"
#include "lib/page_assets.h"
#include "lib/permissions.h"
#include "lib/run_events.h"
#include "lib/window_requests.h"
#include "paths/paths.h"
#include "shell/tray_indicator.h"
#include "support/log.h"
#include "support/url.h"
#include "tray/tray_events.h"
#include "tray/tray_menu.h"

namespace qz::shell {

namespace {

constexpr std::string_view kLogTarget = "orvane_client_react_lib";
constexpr std::string_view kWebViewDataFolder = "EBWebView";
constexpr std::string_view kMainLabel = "main";
constexpr int kWorkAreaMargin = 32;
constexpr std::string_view kFallbackTrayTitle = "Orvane";
// How soon a tray refresh that found the state busy is tried again.
constexpr std::chrono::milliseconds kTrayRetryDelay{300};
constexpr std::string_view kHiddenOnClose =
    "the window was closed and is hidden; the application goes on";

constexpr std::string_view kRefusedCaller =
    "refused command {} from a document that is not the application's page";
constexpr std::string_view kRefusedDocument =
    "refused to load a document that is not the application's page in the main window";
constexpr std::string_view kRefusedDownload = "refused a download that the web view would start";
constexpr std::string_view kRefusedPrint = "refused to print: the window prints nothing";
constexpr std::string_view kRefusedNewWindow =
    "refused a new window that the application's page did not ask for";
constexpr std::string_view kRefusedDialog = "refused a JavaScript dialog: the window shows none";
constexpr std::string_view kRefusedSignIn = "refused an HTTP sign-in: the window asks for none";
constexpr std::string_view kFilterFailed =
    "the main frame's document filter could not be set up: {}";
// How much of a refused message's command the log keeps.
constexpr std::size_t kRefusedExcerptBytes = 200;
// What frames and pages can cause as often as they like is logged at most once a second.
constexpr std::chrono::milliseconds kRefusalLogInterval{1000};
constexpr std::string_view kMainFrameFilterId = "main-frame-documents";
constexpr std::string_view kPageRequestFailed = "page request failed: {}";
constexpr std::string_view kWebProcessReloaded =
    "the page's web process ended ({}); the page is loaded again";
constexpr std::string_view kWebProcessGaveUp =
    "the page's web process ended ({}) {} times in a row; the page is not loaded again";
// A page whose web process ends again and again (one that crashes as it loads) is loaded
// again at most this many times in a row; a page that stayed up for the time below before
// its process ended begins a new row.
constexpr int kMaxPageReloads = 3;
constexpr std::chrono::seconds kPageUpForANewRow{60};
// How long the exit gives the command tasks still running before it leaves them behind.
constexpr std::chrono::milliseconds kExitTaskGrace{1000};
constexpr std::string_view kWebViewTempFolder = "qz-webview-XXXXXX";
constexpr std::string_view kWebViewDataTemporary =
    "the web view keeps its data in {} for this run: {}";
constexpr std::string_view kProblemTitle = "应用数据目录无法使用";
constexpr std::string_view kCreateFolderFailed = "create {}: {}";

GdkPixbuf* icon_pixbuf(const WindowIcon& icon) {
  if (icon.width <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width * icon.height * 4)) {
    return nullptr;
  }
  GdkPixbuf* borrowed =
      gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                               icon.height, icon.width * 4, nullptr, nullptr);
  GdkPixbuf* owned = gdk_pixbuf_copy(borrowed);
  g_object_unref(borrowed);
  return owned;
}

// The work area of the monitor the window will open on (the primary one, else the first).
bool work_area(GdkRectangle* area) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return false;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) return false;
  gdk_monitor_get_workarea(monitor, area);
  return area->width > 0 && area->height > 0;
}

Json size_json(int width, int height) { return Json{{"width", width}, {"height", height}}; }
Json position_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

Json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  GdkRectangle geometry{}, area{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  Json out = Json::object();
  out["name"] = model != nullptr ? Json(model) : Json(nullptr);
  out["size"] = size_json(geometry.width * scale, geometry.height * scale);
  out["position"] = position_json(geometry.x * scale, geometry.y * scale);
  out["workArea"] = Json{{"position", position_json(area.x * scale, area.y * scale)},
                         {"size", size_json(area.width * scale, area.height * scale)}};
  out["scaleFactor"] = static_cast<double>(scale);
  return out;
}

#ifdef QZ_TEST_HOOKS
std::optional<std::string> read_text_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
#endif

}  // namespace

struct ShellApp::Widgets {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string start_uri;
  std::string test_page_script;  // Test builds only.
  bool committed = false;        // A document was committed and has not finished loading.
  // The page loaded again after its web process ended, since it last stayed up for
  // kPageUpForANewRow; and when the document shown finished loading.
  int reloads_in_row = 0;
  std::optional<std::chrono::steady_clock::time_point> page_up_since;
  // The refusals a frame or a page can cause at will; each kind writes a bounded number of
  // lines.
  log::BoundedLine refused_posts{kRefusalLogInterval};
  log::BoundedLine refused_documents{kRefusalLogInterval};
  log::BoundedLine refused_downloads{kRefusalLogInterval};
  log::BoundedLine refused_windows{kRefusalLogInterval};
  log::BoundedLine refused_prints{kRefusalLogInterval};
  log::BoundedLine refused_dialogs{kRefusalLogInterval};
  log::BoundedLine refused_sign_ins{kRefusalLogInterval};
};

namespace {

// "attachment" as the first token of a Content-Disposition header: WebKit turns such an
// answer into a download.
bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (headers == nullptr) return false;
  const char* disposition = soup_message_headers_get_one(headers, "Content-Disposition");
  return disposition != nullptr && is_attachment_disposition(disposition);
}

}  // namespace

// The GTK signal handlers; a friend, so they reach the application's members.
struct ShellCallbacks {
  static gboolean on_delete_event(GtkWidget* widget, GdkEvent* /*event*/, gpointer /*data*/) {
    // hide_main_window_on_close: closing hides; the application goes on.
    gtk_widget_hide(widget);
    if (gtk_widget_get_visible(widget)) {
      log::warn(tray::kTrayLogTarget, "隐藏主窗口失败：the window is still visible");
    }
    // Logged from an idle call, which runs only once the main loop goes on past this close
    // (an application that ended with it would never get there).
    g_idle_add(
        [](gpointer) -> gboolean {
          log::info(tray::kTrayLogTarget, kHiddenOnClose);
          return G_SOURCE_REMOVE;
        },
        nullptr);
    return TRUE;
  }

  static void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto response = serve_page_request(app->context_, uri != nullptr ? uri : "");
    if (!response) {
      log::error(kLogTarget, fmt::format(fmt::runtime(kPageRequestFailed), response.error()));
      GError* error =
          g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, response.error().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* body = new std::string(std::move(response->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response->status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response->headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    if (auto type = response->header("Content-Type")) {
      webkit_uri_scheme_response_set_content_type(answer, type->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_script_message(WebKitUserContentManager* /*manager*/, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    std::string text;
    if (jsc_value_is_string(value)) {
      char* raw = jsc_value_to_string(value);
      text = raw != nullptr ? raw : "";
      g_free(raw);
    }
    auto held_reply = std::shared_ptr<WebKitScriptMessageReply>(
        webkit_script_message_reply_ref(reply), webkit_script_message_reply_unref);
    auto held_js = std::shared_ptr<JSCContext>(
        static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value))), g_object_unref);
    Responder respond = [held_reply, held_js](commands::CommandAnswer answer) {
      const std::string reply_text = bridge_reply(answer);
      JSCValue* result = jsc_value_new_string(held_js.get(), reply_text.c_str());
      webkit_script_message_reply_return_value(held_reply.get(), result);
      g_object_unref(result);
    };

    // Only the application's own page, in the top frame of the window "main", holds the
    // token; and the window must still show that page when the message arrives.
    WebKitWebView* view = app->widgets_->view;
    const char* current = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    const bool own_page = current != nullptr && is_own_page_uri(current);
    auto call = parse_bridge_message(text, app->bridge_token_);
    if (!call || !own_page) {
      const std::string command = !call              ? refused_message_command(text)
                                  : call->new_window ? "?"
                                                     : call->command;
      // The command is the sender's text: only a short excerpt with its line breaks escaped
      // reaches the log, and a bounded number of such lines.
      app->widgets_->refused_posts.write(
          log::Level::kWarn, kLogTarget,
          fmt::format(fmt::runtime(kRefusedCaller),
                      log::escape_line(command, kRefusedExcerptBytes)));
      respond(fail(command_not_allowed_text(command)));
      return TRUE;
    }
    if (call->new_window) {
      // The page's own request for a new window (see the bridge script).
      handle_new_window_request(*call->new_window);
      respond(Json(nullptr));
      return TRUE;
    }
    app->router_.invoke(commands::CommandContext{*app, app->state_},
                        InvokeCaller{std::string(kMainLabel), true}, call->command,
                        std::move(call->args), std::move(respond));
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // The web view cannot tell which frame asked for a new window, so it opens nothing
      // itself: the page's own requests come through the bridge instead.
      app->widgets_->refused_windows.write(log::Level::kWarn, kLogTarget, kRefusedNewWindow);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      // The top frame's content rules and response check see only documents that are
      // fetched; one made without a request (about:blank, data:, blob:) would replace the
      // page unseen, a frame's click on "top.location" is enough. The view does not tell
      // which frame a navigation is for, so such documents are refused in every frame: the
      // page frames none.
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request =
          action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
      const char* raw = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
      const std::string_view uri = raw != nullptr ? raw : "";
      if (!app->is_main_frame_document(uri) && !is_fetched_document_uri(uri)) {
        app->widgets_->refused_documents.write(log::Level::kWarn, kLogTarget, kRefusedDocument);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // No frame starts a download: an attachment, or a type the view cannot show, is
      // refused here (the product downloads only through its own update command).
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
      if (is_attachment(response) ||
          !webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
        app->widgets_->refused_downloads.write(log::Level::kWarn, kLogTarget, kRefusedDownload);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
        return FALSE;
      }
      // The document filter refuses other documents before they are requested; this is the
      // last check, for a filter that could not be set up.
      const char* uri = webkit_uri_request_get_uri(
          webkit_response_policy_decision_get_request(response_decision));
      if (!app->is_main_frame_document(uri != nullptr ? uri : "")) {
        app->widgets_->refused_documents.write(log::Level::kWarn, kLogTarget, kRefusedDocument);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  // A main-frame load the document filter blocked: the page stays as it is, with no error
  // page in its place.
  static gboolean on_load_failed(WebKitWebView* /*view*/, WebKitLoadEvent /*event*/,
                                 const char* failing_uri, GError* /*error*/, gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    if (app->is_main_frame_document(failing_uri != nullptr ? failing_uri : "")) return FALSE;
    app->widgets_->refused_documents.write(log::Level::kWarn, kLogTarget, kRefusedDocument);
    return TRUE;
  }

  static void on_download_started(WebKitWebContext* /*context*/, WebKitDownload* download,
                                  gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    // Whatever started it (a link with a download attribute, a script), it ends here, before
    // it has a file.
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_destination), nullptr);
    webkit_download_cancel(download);
    app->widgets_->refused_downloads.write(log::Level::kWarn, kLogTarget, kRefusedDownload);
  }

  static gboolean on_download_destination(WebKitDownload* download, gchar* /*name*/,
                                          gpointer /*data*/) {
    webkit_download_cancel(download);
    return TRUE;  // Handled: no destination is chosen.
  }

  static void on_filter_saved(GObject* store, GAsyncResult* result, gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    GError* error = nullptr;
    WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
        WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
    if (filter != nullptr) {
      webkit_user_content_manager_add_filter(
          webkit_web_view_get_user_content_manager(app->widgets_->view), filter);
      webkit_user_content_filter_unref(filter);
    } else {
      log::error(kLogTarget,
                 fmt::format(fmt::runtime(kFilterFailed), error != nullptr ? error->message : "?"));
      if (error != nullptr) g_error_free(error);
    }
    g_object_unref(store);
    webkit_web_view_load_uri(app->widgets_->view, app->widgets_->start_uri.c_str());
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    // A refused navigation also finishes a load, without committing a new document: the
    // script runs once per committed document.
    if (event == WEBKIT_LOAD_COMMITTED) app->widgets_->committed = true;
    if (event != WEBKIT_LOAD_FINISHED || !app->widgets_->committed) return;
    app->widgets_->committed = false;
    app->widgets_->page_up_since = std::chrono::steady_clock::now();
    if (app->widgets_->test_page_script.empty()) return;
    webkit_web_view_evaluate_javascript(view, app->widgets_->test_page_script.c_str(), -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                           : "ended by the view";
    // The back end runs on: the page comes back, unless it keeps ending its process.
    ShellApp::Widgets& widgets = *app->widgets_;
    const auto now = std::chrono::steady_clock::now();
    if (widgets.page_up_since && now - *widgets.page_up_since >= kPageUpForANewRow) {
      widgets.reloads_in_row = 0;
    }
    widgets.page_up_since.reset();
    if (widgets.reloads_in_row >= kMaxPageReloads) {
      log::error(kLogTarget,
                 fmt::format(fmt::runtime(kWebProcessGaveUp), why, widgets.reloads_in_row + 1));
      return;
    }
    ++widgets.reloads_in_row;
    log::error(kLogTarget, fmt::format(fmt::runtime(kWebProcessReloaded), why));
    app->widgets_->committed = false;
    webkit_web_view_reload(view);
  }

  // Any frame can ask to print (window.print(), with no user action), and the print dialog
  // would run a loop of its own under the main loop; the window prints nothing.
  static gboolean on_print(WebKitWebView* /*view*/, WebKitPrintOperation* /*operation*/,
                           gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    app->widgets_->refused_prints.write(log::Level::kWarn, kLogTarget, kRefusedPrint);
    return TRUE;
  }

  // Any frame can open a JavaScript dialog, with no user action and as often as it likes; a
  // dialog would cover the page under the application's name and stop the page's script
  // while it is open. The page itself uses none: each is answered at once, as dismissed.
  static gboolean on_script_dialog(WebKitWebView* /*view*/, WebKitScriptDialog* dialog,
                                   gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
        break;
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        // A frame's "stay on this page" would hold back the page's own reload.
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        break;
      case WEBKIT_SCRIPT_DIALOG_ALERT:
      case WEBKIT_SCRIPT_DIALOG_PROMPT:  // No text set: prompt() returns null.
        break;
    }
    app->widgets_->refused_dialogs.write(log::Level::kWarn, kLogTarget, kRefusedDialog);
    return TRUE;
  }

  // A frame's server that answers 401 would have the view ask for a user name and password
  // over the page; the page never signs in over HTTP.
  static gboolean on_authenticate(WebKitWebView* /*view*/, WebKitAuthenticationRequest* request,
                                  gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    webkit_authentication_request_cancel(request);
    app->widgets_->refused_sign_ins.write(log::Level::kWarn, kLogTarget, kRefusedSignIn);
    return TRUE;
  }

  static gboolean on_unix_signal(gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    // A signal during a restart turns it into a quit.
    app->signalled_ = true;
    app->restart_ = false;
    app->request_exit(0);
    return G_SOURCE_CONTINUE;
  }

  // Once the exit has begun, no loop dispatches the main context: a signal only takes the
  // restart back.
  static gboolean on_exit_signal(gpointer data) {
    static_cast<ShellApp*>(data)->restart_ = false;
    return G_SOURCE_CONTINUE;
  }
};

ShellApp::ShellApp(const BuiltinContext& context)
    : context_(context),
      config_values_{context.config.product_name, context.config.identifier,
                     context.config.version},
      state_(core::DesktopCoreState::make_default()),
      router_(context, default_registry(), *this),
      widgets_(std::make_unique<Widgets>()),
      bridge_token_(new_bridge_token()) {
  // From the start, before the window is shown: a signal that comes while the window, the tray
  // and the page are being set up waits for the loop instead of ending the process unstopped.
  for (const int signal : kExitSignals) {
    signal_sources_.push_back(g_unix_signal_add(signal, ShellCallbacks::on_unix_signal, this));
  }
}

ShellApp::~ShellApp() {
  for (const guint id : signal_sources_) g_source_remove(id);
  if (widgets_->window != nullptr) gtk_widget_destroy(GTK_WIDGET(widgets_->window));
}

Status ShellApp::setup_app() {
  if (!context_.config.windows.empty() && widgets_->window == nullptr) {
    const WindowEntry& entry = context_.config.windows.front();
    auto runtime = paths::app_runtime_dir(*this);
    if (!runtime) return fail(runtime.error());
    std::filesystem::path data_dir = *runtime / kWebViewDataFolder;
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) {
      // An unusable data directory (a file, read-only) is shown to the user once the window
      // is up; the window still opens, with the web view's data in a private folder of this
      // run.
      const std::string why =
          fmt::format(fmt::runtime(kCreateFolderFailed), data_dir.string(), ec.message());
      gchar* temporary = g_dir_make_tmp(std::string(kWebViewTempFolder).c_str(), nullptr);
      if (temporary == nullptr) return fail(why);
      data_dir = temporary;
      temporary_data_dir_ = data_dir;
      g_free(temporary);
      log::warn(kLogTarget,
                fmt::format(fmt::runtime(kWebViewDataTemporary), data_dir.string(), why));
    }

    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory",
        (data_dir / "cache").c_str(), nullptr);
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    webkit_web_context_register_uri_scheme(web_context, std::string(kPageScheme).c_str(),
                                           ShellCallbacks::on_page_request, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(
        webkit_web_context_get_security_manager(web_context), std::string(kPageScheme).c_str());
    g_signal_connect(web_context, "download-started",
                     G_CALLBACK(ShellCallbacks::on_download_started), this);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string handler(kBridgeHandlerName);
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(ShellCallbacks::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                           nullptr);
    const std::string pattern = std::string(kPageOrigin) + "/*";
    const char* allow_list[] = {pattern.c_str(), nullptr};
    const std::string script = bridge_script(bridge_token_);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, entry.devtools ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", content, "settings", settings,
                                              nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(web_context);
    g_signal_connect(view, "decide-policy", G_CALLBACK(ShellCallbacks::on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(ShellCallbacks::on_load_changed), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(ShellCallbacks::on_load_failed), this);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(ShellCallbacks::on_web_process_terminated), this);
    g_signal_connect(view, "print", G_CALLBACK(ShellCallbacks::on_print), this);
    g_signal_connect(view, "script-dialog", G_CALLBACK(ShellCallbacks::on_script_dialog), this);
    g_signal_connect(view, "authenticate", G_CALLBACK(ShellCallbacks::on_authenticate), this);

    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, entry.title.c_str());
    int width = static_cast<int>(entry.width), height = static_cast<int>(entry.height);
    int min_width = static_cast<int>(entry.min_width.value_or(0));
    int min_height = static_cast<int>(entry.min_height.value_or(0));
    // Keep the new window inside the work area less the margin.
    if (GdkRectangle area{}; work_area(&area)) {
      const int max_width = std::max(1, area.width - kWorkAreaMargin);
      const int max_height = std::max(1, area.height - kWorkAreaMargin);
      width = std::min(width, max_width);
      height = std::min(height, max_height);
      min_width = std::min(min_width, max_width);
      min_height = std::min(min_height, max_height);
    }
    gtk_window_set_default_size(window, width, height);
    if (min_width > 0 || min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = min_width;
      hints.min_height = min_height;
      gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(window, entry.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(window, entry.decorations ? TRUE : FALSE);
    gtk_window_set_deletable(window, entry.closable ? TRUE : FALSE);
    gtk_window_set_keep_above(window, entry.always_on_top ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(window, entry.skip_taskbar ? TRUE : FALSE);
    if (entry.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (GdkPixbuf* icon = icon_pixbuf(context_.icon)) {
      gtk_window_set_default_icon(icon);
      gtk_window_set_icon(window, icon);
      g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    widgets_->window = window;
    widgets_->view = view;

    widgets_->start_uri = std::string(kPageOrigin) + "/" + entry.url;
#ifdef QZ_TEST_HOOKS
    // Test builds: QZ_TEST_START_URL loads another document first (to show that it cannot
    // reach the back end); QZ_TEST_PAGE_SCRIPT names a file of script run after each load.
    if (const char* start = std::getenv("QZ_TEST_START_URL"); start != nullptr && *start != 0) {
      widgets_->start_uri = start;
      if (auto url = parse_url(start)) {
        extra_page_origin_ = url->scheme + "://" + url->host +
                             (url->port ? fmt::format(":{}", *url->port) : std::string());
      }
    }
    if (const char* file = std::getenv("QZ_TEST_PAGE_SCRIPT"); file != nullptr && *file != 0) {
      widgets_->test_page_script = read_text_file(file).value_or("");
    }
#endif
    // The page loads once the filter that keeps the main frame on it is in place.
    std::vector<std::string> origins = {std::string(kPageOrigin)};
    if (extra_page_origin_) origins.push_back(*extra_page_origin_);
    const std::string rules = main_frame_filter_rules(origins);
    WebKitUserContentFilterStore* store =
        webkit_user_content_filter_store_new((data_dir / "filters").c_str());
    GBytes* source = g_bytes_new(rules.data(), rules.size());
    webkit_user_content_filter_store_save(store, std::string(kMainFrameFilterId).c_str(), source,
                                          nullptr, ShellCallbacks::on_filter_saved, this);
    g_bytes_unref(source);
    if (entry.maximized) gtk_window_maximize(window);
    if (entry.fullscreen) gtk_window_fullscreen(window);
    if (entry.visible) {
      gtk_widget_show_all(GTK_WIDGET(window));
      if (entry.focus) {
        gtk_window_present(window);
        gtk_widget_grab_focus(GTK_WIDGET(view));
      }
    }
  }

  if (tray_ == nullptr) {
    tray_ = std::make_unique<TrayIndicator>(*this, [this](const std::string& id) {
      // Quit and restart stop the core before they end the loop: the window and the icon
      // go first, so that nothing of the application stays on screen, unanswering,
      // meanwhile.
      if (id == tray::kQuitId || id == tray::kRestartId) leave();
      tray::handle_tray_menu_event(*this, state_, id);
    });
    const std::string title =
        context_.config.product_name.value_or(std::string(kFallbackTrayTitle));
    if (auto created = tray_->create(title, context_.icon, tray::build_tray_menu(state_));
        !created) {
      return fail(created.error());
    }
  }

  if (widgets_->window != nullptr) {
    g_signal_connect(widgets_->window, "delete-event", G_CALLBACK(ShellCallbacks::on_delete_event),
                     this);
  }
  return {};
}

int ShellApp::run_loop() {
  gtk_main();
  finish_exit();
  return exit_code_;
}

void ShellApp::finish_exit() {
  quitting_ = true;
  // The signals keep a handler for the rest of the process: one that comes during the exit is
  // absorbed, instead of the default action ending the process before the core is stopped,
  // and it turns a restart into a quit. Their sources move to a context of the exit's own
  // (the new ones first, so that the signals never go without a handler), which is looked at
  // once the core is stopped.
  exit_context_ = g_main_context_new();
  for (const int signal : kExitSignals) {
    GSource* source = g_unix_signal_source_new(signal);
    g_source_set_callback(source, ShellCallbacks::on_exit_signal, this, nullptr);
    g_source_attach(source, exit_context_);
    g_source_unref(source);
  }
  for (const guint id : signal_sources_) g_source_remove(id);
  signal_sources_.clear();
  leave();
  handle_run_event(RunEvent::kExitRequested);
  handle_run_event(RunEvent::kExit);
  // A task may wait for minutes (an update download, a line test, a slow core): the exit
  // gives them a moment and then leaves them to end with the process. The exit's stop
  // (stop_core_on_exit) is what keeps any of them from starting a core after it.
  tasks_abandoned_ = !tasks_.wait_idle_for(kExitTaskGrace);
  while (g_main_context_iteration(exit_context_, FALSE)) {
  }
  if (temporary_data_dir_) {
    // The web view's own processes may still add a file while the folder goes: tried again.
    std::error_code ec;
    for (int attempt = 0; attempt < 3 && std::filesystem::exists(*temporary_data_dir_, ec);
         ++attempt) {
      std::filesystem::remove_all(*temporary_data_dir_, ec);
    }
  }
}

void ShellApp::end_main_loop() {
  // A loop of its own that runs under the main loop (a modal dialog's) keeps gtk_main from
  // returning for as long as it runs: the exit then happens here, and the process ends from
  // inside that loop.
  if (g_main_depth() > 1 && end_process_) {
    finish_exit();
    end_process_(exit_code_, restart_);
  }
  gtk_main_quit();
}

void ShellApp::leave() {
  if (left_) return;
  left_ = true;
  if (widgets_->window != nullptr) gtk_widget_hide(GTK_WIDGET(widgets_->window));
  if (tray_ != nullptr) tray_->remove();
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  if (quit_hook_) quit_hook_();
}

void ShellApp::show_startup_problem(const std::string& text) {
  GtkWidget* dialog =
      gtk_message_dialog_new(widgets_->window, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                             GTK_BUTTONS_CLOSE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(kProblemTitle).c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(dialog);
}

void ShellApp::handle_run_event(RunEvent event) {
  switch (event) {
    case RunEvent::kExitRequested:
    case RunEvent::kExit:
      stop_core_on_exit(state_, *this);
      break;
    case RunEvent::kReopen:
      show_main_window();
      break;
  }
}

void ShellApp::show_main_window() {
  GtkWindow* window = widgets_->window;
  if (window == nullptr) return;
  gtk_window_deiconify(window);
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
}

bool ShellApp::is_main_frame_document(std::string_view uri) const {
  if (is_own_page_uri(uri)) return true;
  return extra_page_origin_ && is_document_of_origin(uri, *extra_page_origin_);
}

std::filesystem::path ShellApp::resource_dir() const {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

void ShellApp::emit_event(std::string_view name, EventTarget target,
                          const nlohmann::ordered_json& payload) {
  run_on_main([this, name = std::string(name), target, payload = payload] {
    router_.emit(name, target, payload);
  });
}

void ShellApp::refresh_tray() {
  if (tray::refresh_tray_menu(state_, tray_.get()) == tray::RefreshOutcome::kKept) {
    // The menu stays as it is; a little later, off the main thread, the refresh is tried
    // again, so that the menu shows the change once the state is free.
    tray_->retry_later(kTrayRetryDelay, [this] { tasks_.spawn([this] { refresh_tray(); }); });
  }
}

void ShellApp::window_action(WindowAction action) {
  run_on_main([this, action] {
    GtkWindow* window = widgets_->window;
    if (window == nullptr) return;
    // A minimised window stays "visible" to GTK, but the user does not see it: it counts as
    // not shown, so that the toggle brings it back instead of hiding it.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    const bool iconified =
        gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    const bool shown = gtk_widget_get_visible(GTK_WIDGET(window)) && !iconified;
    if (action == WindowAction::kShow || (action == WindowAction::kToggle && !shown)) {
      show_main_window();
    } else {
      gtk_widget_hide(GTK_WIDGET(window));
    }
  });
}

void ShellApp::request_exit(int code) {
  run_on_main([this, code] {
    if (quitting_) return;
    quitting_ = true;
    exit_code_ = code;
    end_main_loop();
  });
}

void ShellApp::request_restart() {
  run_on_main([this] {
    if (quitting_) return;
    quitting_ = true;
    restart_ = !signalled_;
    end_main_loop();
  });
}

void ShellApp::run_on_main(std::function<void()> work) {
  // Idle sources of one priority run in the order they were added.
  auto* boxed = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void ShellApp::deliver_event(std::string_view label, std::string_view event,
                             const std::vector<std::uint64_t>& ids, const Json& payload) {
  WebKitWebView* view = widgets_->view;
  if (label != kMainLabel || view == nullptr) return;
  const char* current = webkit_web_view_get_uri(view);
  if (current == nullptr || !is_own_page_uri(current)) return;  // Events are for our page only.
  const std::string script = bridge_delivery_script(event, ids, payload);
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

std::optional<commands::CommandAnswer> ShellApp::window_command(std::string_view command,
                                                                const Json& args,
                                                                std::string_view label) {
  GtkWindow* window = widgets_->window;
  if (label != kMainLabel || window == nullptr) return std::nullopt;
  GtkWidget* widget = GTK_WIDGET(window);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
  const int scale = gtk_widget_get_scale_factor(widget);
  const WindowEntry& entry = context_.config.windows.front();
  const Json null(nullptr);

  if (command == "title") return Json(gtk_window_get_title(window));
  if (command == "set_title") {
    auto title = commands::required_arg<std::string>(args, "value", "set_title");
    if (!title) return fail(title.error());
    gtk_window_set_title(window, title->c_str());
    return null;
  }
  if (command == "minimize") {
    gtk_window_iconify(window);
    return null;
  }
  if (command == "maximize") {
    gtk_window_maximize(window);
    return null;
  }
  if (command == "unmaximize") {
    gtk_window_unmaximize(window);
    return null;
  }
  if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
    return null;
  }
  if (command == "close") {
    gtk_window_close(window);  // Goes through close-to-hide.
    return null;
  }
  if (command == "is_maximized") return Json(gtk_window_is_maximized(window) != FALSE);
  if (command == "is_minimized") return Json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (command == "is_fullscreen") return Json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (command == "is_always_on_top") return Json((state & GDK_WINDOW_STATE_ABOVE) != 0);
  if (command == "is_visible") return Json(gtk_widget_get_visible(widget) != FALSE);
  if (command == "is_focused") return Json(gtk_window_is_active(window) != FALSE);
  if (command == "is_decorated") return Json(gtk_window_get_decorated(window) != FALSE);
  if (command == "is_resizable") return Json(gtk_window_get_resizable(window) != FALSE);
  if (command == "is_enabled") return Json(gtk_widget_get_sensitive(widget) != FALSE);
  if (command == "is_closable") return Json(gtk_window_get_deletable(window) != FALSE);
  if (command == "is_maximizable") return Json(entry.maximizable && entry.resizable);
  if (command == "is_minimizable") return Json(entry.minimizable);
  if (command == "scale_factor") return Json(static_cast<double>(scale));
  if (command == "inner_size") {
    return size_json(gtk_widget_get_allocated_width(widget) * scale,
                     gtk_widget_get_allocated_height(widget) * scale);
  }
  if (command == "outer_size") {
    GdkRectangle frame{0, 0, gtk_widget_get_allocated_width(widget),
                       gtk_widget_get_allocated_height(widget)};
    if (gdk != nullptr) gdk_window_get_frame_extents(gdk, &frame);
    return size_json(frame.width * scale, frame.height * scale);
  }
  if (command == "inner_position" || command == "outer_position") {
    int x = 0, y = 0;
    if (gdk != nullptr && command == "inner_position") {
      gdk_window_get_origin(gdk, &x, &y);
    } else {
      gtk_window_get_position(window, &x, &y);
    }
    return position_json(x * scale, y * scale);
  }
  if (command == "get_all_windows") return Json::array({std::string(kMainLabel)});
  if (command == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return Json(dark ? "dark" : "light");
  }
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (command == "current_monitor") {
    return gdk != nullptr ? monitor_json(gdk_display_get_monitor_at_window(display, gdk)) : null;
  }
  if (command == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
  if (command == "available_monitors") {
    Json all = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    return all;
  }
  if (command == "monitor_from_point") {
    // Physical pixels; GDK takes logical ones. A point beyond int is refused, not converted.
    using Coordinate = json_record::WholeNumber<int>;
    auto x = commands::required_arg<Coordinate>(args, "x", "monitor_from_point");
    if (!x) return fail(x.error());
    auto y = commands::required_arg<Coordinate>(args, "y", "monitor_from_point");
    if (!y) return fail(y.error());
    return monitor_json(
        gdk_display_get_monitor_at_point(display, x->value / scale, y->value / scale));
  }
  if (command == "cursor_position") {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
    return position_json(x * scale, y * scale);
  }
  return std::nullopt;  // activity_name, scene_identifier: mobile only.
}

}  // namespace qz::shell
