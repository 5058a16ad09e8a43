#include "shell/desktop_shell.h"

#include "core/legacy_names.h"
#include "core/log.h"
#include "platform/app_windows.h"
#include "platform/known_folders.h"
#include "rdp/frame_events.h"
#include "shell/host.h"
#include "shell/navigation_guard.h"

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>

namespace halvane::shell {

namespace fs = std::filesystem;

namespace {
constexpr const char* kShellTarget = legacy::kShellLog;
constexpr const char* kChannelName = "halvane";

// Events of the bus wait in one queue for the main loop, and count as held until every
// page they went to has run them, so a page that falls behind holds the events back
// here instead of in WebKit's message queues. What is held is bounded:
//   - a desktop's frames: rdp::kFramesInFlight per session, never waited for; the
//     session keeps later damage and sends it merged once the page has run one of
//     them (rdp::FrameBacklog);
//   - every other event: never dropped and never merged; while the held events pass
//     either bound, an emitter off the main thread waits until the pages catch up, at
//     most kEmitterWait per event, and then queues its event anyway (with one warning
//     per overflow), so a page that has stopped costs at most one event per emitting
//     thread per wait and nothing is lost. The main thread never waits: it is the one
//     that drains.
constexpr std::size_t kHeldEventBytes = std::size_t{64} << 20;
constexpr std::size_t kHeldEvents = 4096;
constexpr auto kEmitterWait = std::chrono::seconds(2);

void on_event_script_done(GObject* view, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  delete static_cast<std::shared_ptr<void>*>(data);
}

// The text as a GVariant string that reads the text's own bytes (with the terminating
// NUL std::string keeps), holding a reference until WebKit lets go of it.
GVariant* borrowed_string(const core::EventText& text) {
  return g_variant_new_from_data(
      G_VARIANT_TYPE_STRING, text->c_str(), text->size() + 1, TRUE,
      [](gpointer p) { delete static_cast<core::EventText*>(p); }, new core::EventText(text));
}
}  // namespace

bool is_session_window_label(std::string_view label) { return label.starts_with("session-"); }

void post_to_main(std::function<void()> fn) {
  // Always through an idle source, also on the main thread, so a handler can post
  // work that must run after it returns (destroying the window it serves).
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

std::string app_page_url(std::string_view page) {
  if (auto parsed = parse_url(page); parsed && parsed->scheme.size() > 1) return std::string(page);
  while (page.starts_with('/')) page.remove_prefix(1);
  return fmt::format("{}://{}/{}", kAssetScheme, kAssetHost, page);
}

// ---- page replies ---------------------------------------------------------------

PageReply::PageReply(WebKitScriptMessageReply* reply, JSCContext* context, Shell* shell, WebKitWebView* view)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))),
      shell_(shell),
      view_(view) {}

PageReply::~PageReply() {
  // The last reference may go on a worker thread; WebKit objects are released on the
  // main thread.
  WebKitScriptMessageReply* reply = reply_;
  JSCContext* context = context_;
  bool answered = done_.load();
  post_to_main([reply, context, answered] {
    if (!answered) webkit_script_message_reply_return_error_message(reply, "the call was dropped");
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

void PageReply::send(std::string envelope) {
  if (done_.exchange(true)) return;
  WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
  JSCContext* context = JSC_CONTEXT(g_object_ref(context_));
  post_to_main([reply, context, envelope = std::move(envelope)] {
    JSCValue* v = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

void PageReply::ok_text(std::string json_text) {
  if (shell_ && view_ && json_text.size() > kParkedReplyThreshold) {
    park(std::move(json_text));
    return;
  }
  send("{\"ok\":true,\"value\":" + json_text + "}");
}

void PageReply::park(std::string json_text) {
  if (done_.exchange(true)) return;
  WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
  JSCContext* context = JSC_CONTEXT(g_object_ref(context_));
  // The view is only compared on the main thread, where the shell knows whether it
  // still exists; the text is moved, never copied, on its way to the parking.
  post_to_main([reply, context, shell = shell_, view = view_, text = std::move(json_text)]() mutable {
    std::optional<std::vector<std::string>> ids;
    try {
      ids = shell->park_reply(view, std::move(text));
    } catch (const std::exception& e) {
      log::warn(kShellTarget, "[shell] a reply could not be kept for its page: {}", e.what());
    }
    if (ids) {
      std::string envelope = "{\"ok\":true,\"body\":" + nlohmann::json(*ids).dump() + "}";
      JSCValue* v = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(reply, "the call was dropped");
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

void PageReply::ok(const nlohmann::json& value) {
  ok_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void PageReply::fail(std::string_view message) {
  send("{\"ok\":false,\"error\":" +
       nlohmann::json(std::string(message)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}");
}

// ---- signal handlers --------------------------------------------------------------

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool allowed = block_external_navigation(uri ? uri : "");
  // Pages open further windows only through the window facilities, under a label the
  // access rules can judge; a link with a target never opens one.
  if (!allowed || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<HostWindow*>(data);
  w->shell->destroy_later(*w);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* w = static_cast<HostWindow*>(data);
  w->shell->on_message(*w, value, reply);
  return TRUE;
}

void on_gtk_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<HostWindow*>(data);
  w->shell->on_window_destroyed(w);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<HostWindow*>(data);
  log::warn(kShellTarget, "[shell] the web process of window {} ended ({})", w->label,
            reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) { static_cast<Shell*>(data)->serve(request); }

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell*>(data)->on_automation_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->context().config.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), shell);
}

bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<fs::path> private_dir(std::optional<fs::path> base, const std::string& name) {
  if (!base) return std::nullopt;
  fs::path dir = *base / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

}  // namespace

// ---- the shell ---------------------------------------------------------------------

Shell::Shell(const AppContext& ctx, ipc::Dispatcher& dispatcher, core::EventHub& events, ShellOptions options)
    : ctx_(ctx), dispatcher_(dispatcher), events_(events), options_(options) {
  // Website data (local storage, IndexedDB) persists under the user's data folder.
  auto data = private_dir(platform::local_app_data_dir(), ctx.config.identifier);
  auto cache_base = platform::profile_dir() ? std::optional<fs::path>(fs::path(g_get_user_cache_dir())) : std::nullopt;
  auto cache = private_dir(cache_base, ctx.config.identifier);
  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data ? data->c_str() : nullptr,
                   "base-cache-directory", cache ? cache->c_str() : nullptr, nullptr));
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  webkit_web_context_register_uri_scheme(web_context_, std::string(kAssetScheme).c_str(), on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());

  std::string script(startup_script());
  std::string allow = fmt::format("{}://*/*", kAssetScheme);
  const char* allow_list[] = {allow.c_str(), nullptr};
  startup_script_ = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  main_thread_ = std::this_thread::get_id();
  hub_listener_ = events_.add_text_listener(
      [this](const std::string& name, const core::EventText& text) { queue_event(name, text); });
}

Shell::~Shell() {
  events_.remove_listener(hub_listener_);
  if (startup_script_) webkit_user_script_unref(startup_script_);
}

bool Shell::devtools_enabled() const {
#ifdef NDEBUG
  // Release builds never offer the inspector: anyone at a locked screen could open it
  // and clear the lock from the page.
  return false;
#else
  return true;
#endif
}

std::optional<std::vector<std::string>> Shell::park_reply(WebKitWebView* view, std::string json_text) {
  for (auto& [label, w] : windows_)
    if (w->view == view) return parked_.park(view, std::move(json_text));
  return std::nullopt;
}

namespace {

void finish_not_found(WebKitURISchemeRequest* request) {
  // A real response, not an error: fetch() sees a 404 instead of throwing.
  static constexpr char kNotFound[] = "Not Found";
  GInputStream* stream = g_memory_input_stream_new_from_data(kNotFound, sizeof kNotFound - 1, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, sizeof kNotFound - 1);
  webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "text/plain");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void Shell::serve_parked_reply(WebKitURISchemeRequest* request, std::string_view id) {
  GBytes* body = parked_.claim(id, webkit_uri_scheme_request_get_web_view(request));
  if (!body) {
    finish_not_found(request);
    return;
  }
  // The stream reads the reply's own bytes; they are freed once WebKit has read them.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  g_bytes_unref(body);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "application/json");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void Shell::serve(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path && std::string_view(path).starts_with(kParkedReplyPath)) {
    serve_parked_reply(request, std::string_view(path).substr(kParkedReplyPath.size()));
    return;
  }
  auto served = serve_asset(ctx_.assets.table, path && *path ? path : "/");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string body, content_type;
  int status = 200;
  if (served) {
    body = std::move(served->body);
    content_type = std::string(served->content_type);
    if (served->is_html)
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  ctx_.assets.policy_for(ctx_.config.csp, served->path).c_str());
  } else {
    // A real response, not an error: fetch() sees a 404 instead of throwing.
    status = 404;
    body = "Not Found";
    content_type = "text/plain";
  }
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  gsize size = body.size();
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), size), size, g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

core::Result<HostWindow*> Shell::create_window(const WindowOptions& o) {
  if (!valid_label(o.label))
    return core::err(fmt::format("window label `{}` may hold only letters, digits, '-', '/', ':' and '_'", o.label));
  if (windows_.count(o.label)) return core::err(fmt::format("a window with label `{}` already exists", o.label));

  auto hw = std::make_unique<HostWindow>();
  hw->shell = this;
  hw->label = o.label;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  hw->window = GTK_WINDOW(win);
  gtk_window_set_title(hw->window, o.title.c_str());
  gtk_window_set_default_size(hw->window, o.width, o.height);
  gtk_window_set_resizable(hw->window, o.resizable);
  gtk_window_set_decorated(hw->window, o.decorations);
  gtk_window_set_accept_focus(hw->window, o.focus);
  if (o.min_width > 0 || o.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = o.min_width;
    geometry.min_height = o.min_height;
    gtk_window_set_geometry_hints(hw->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (o.center) gtk_window_set_position(hw->window, GTK_WIN_POS_CENTER);
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(ctx_.icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr,
                                             nullptr);
  gtk_window_set_icon(hw->window, icon);
  g_object_unref(icon);

  // The window menu, when a page sets one, goes above the view.
  hw->box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(hw->box));
  if (!o.url.empty()) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_add_script(ucm, startup_script_);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kChannelName, nullptr);
    g_signal_connect(ucm, fmt::format("script-message-with-reply-received::{}", kChannelName).c_str(),
                     G_CALLBACK(on_script_message), hw.get());
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, devtools_enabled());
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    GObject* view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", ucm,
                                          "settings", settings, "is-controlled-by-automation",
                                          options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    g_object_unref(settings);
    hw->view = WEBKIT_WEB_VIEW(view);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), hw.get());
    g_signal_connect(view, "create", G_CALLBACK(on_create), hw.get());
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), hw.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), hw.get());
    take_file_drops(*hw);
    gtk_box_pack_end(hw->box, GTK_WIDGET(view), TRUE, TRUE, 0);
    webkit_web_view_load_uri(hw->view, app_page_url(o.url).c_str());
  }
  g_signal_connect(win, "destroy", G_CALLBACK(on_gtk_window_destroy), hw.get());
  if (o.maximized) gtk_window_maximize(hw->window);
  if (o.fullscreen) gtk_window_fullscreen(hw->window);
  if (o.visible) gtk_widget_show_all(win);
  HostWindow* raw = hw.get();
  platform::register_app_window(o.label, raw->window);
  windows_.emplace(o.label, std::move(hw));
  return raw;
}

HostWindow* Shell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<HostWindow*> Shell::windows() {
  std::vector<HostWindow*> out;
  for (auto& [label, w] : windows_) out.push_back(w.get());
  return out;
}

void Shell::destroy_later(HostWindow& w) {
  std::string label = w.label;
  post_to_main([this, label] {
    if (HostWindow* target = find(label)) gtk_widget_destroy(GTK_WIDGET(target->window));
  });
}

void Shell::on_window_destroyed(HostWindow* w) {
  std::string label = w->label;
  if (label == "main") {
    // Session windows belong to the main window; monitor windows stay open.
    std::vector<std::string> sessions;
    for (auto& [l, other] : windows_)
      if (is_session_window_label(l)) sessions.push_back(l);
    for (const auto& l : sessions)
      if (HostWindow* s = find(l)) gtk_widget_destroy(GTK_WIDGET(s->window));
  }
  if (w->view) parked_.drop_owner(w->view);
  auto it = windows_.find(label);
  if (it != windows_.end() && it->second.get() == w) {
    // The view's handlers hold this record; the view goes with the window.
    std::unique_ptr<HostWindow> gone = std::move(it->second);
    windows_.erase(it);
    platform::unregister_app_window(label);
    post_to_main([gone = std::shared_ptr<HostWindow>(std::move(gone))] {});
  }
  if (windows_.empty() && started_ && loop_) g_main_loop_quit(loop_);
}

void Shell::queue_event(std::string name, core::EventText text) {
  if (!text) return;
  const bool frame = rdp::is_frame_event_name(name);
  const std::size_t bytes = text->size() + name.size();
  std::unique_lock g(events_m_);
  if (!frame && std::this_thread::get_id() != main_thread_) {
    auto over = [&] {
      return held_events_ > 0 && (held_event_bytes_ + bytes > kHeldEventBytes || held_events_ >= kHeldEvents);
    };
    if (over() && !events_cv_.wait_for(g, kEmitterWait, [&] { return !over(); }) && !overflow_reported_) {
      overflow_reported_ = true;
      log::warn(kShellTarget, "[shell] the windows are not taking events ({} waiting, {} bytes); queueing past the bound",
                held_events_, held_event_bytes_);
    }
  }
  if (frame) rdp::frame_backlog().queued(name);
  held_event_bytes_ += bytes;
  ++held_events_;
  queued_events_.push_back({std::move(name), std::move(text)});
  if (!drain_posted_) {
    drain_posted_ = true;
    post_to_main([this] { drain_events(); });
  }
}

void Shell::drain_events() {
  std::deque<QueuedEvent> batch;
  {
    std::lock_guard g(events_m_);
    batch.swap(queued_events_);
    drain_posted_ = false;
  }
  for (auto& e : batch) {
    // Releases the event's hold once the last page that got it has run it, or at once
    // when no page listens.
    std::string frame_name = rdp::is_frame_event_name(e.name) ? e.name : std::string();
    std::shared_ptr<void> settler(nullptr, [this, bytes = e.text->size() + e.name.size(),
                                            frame_name = std::move(frame_name)](void*) {
      event_settled(bytes, frame_name);
    });
    try {
      deliver_event_text(e.name, e.text, nullptr, settler);
    } catch (const std::exception& ex) {
      log::warn(kShellTarget, "[shell] an event could not be delivered: {}", ex.what());
    }
  }
}

void Shell::event_settled(std::size_t bytes, const std::string& frame_name) {
  {
    std::lock_guard g(events_m_);
    held_event_bytes_ -= std::min(bytes, held_event_bytes_);
    if (held_events_ > 0) --held_events_;
    if (held_event_bytes_ <= kHeldEventBytes / 2 && held_events_ <= kHeldEvents / 2) overflow_reported_ = false;
  }
  events_cv_.notify_all();
  if (!frame_name.empty()) rdp::frame_backlog().taken(frame_name);
}

void Shell::deliver_event(const std::string& name, const nlohmann::ordered_json& payload, const std::string* target) {
  deliver_event_text(name, std::make_shared<const std::string>(core::event_payload_text(payload)), target, nullptr);
}

void Shell::deliver_event_text(const std::string& name, const core::EventText& text, const std::string* target,
                               const std::shared_ptr<void>& settled) {
  // The payload goes to the page as a function argument that reads the text's own
  // bytes: no copy, no escaping; the page parses it when a listener asks for it.
  std::string name_text = nlohmann::json(name).dump();
  for (auto& [label, w] : windows_) {
    if (!w->view || (target && label != *target)) continue;
    std::vector<std::int64_t> ids;
    for (auto& [id, event] : w->listeners)
      if (event == name) ids.push_back(id);
    if (ids.empty()) continue;
    std::string body = "return window.__HALVANE_DELIVER__ ? window.__HALVANE_DELIVER__(" + name_text + "," +
                       nlohmann::json(ids).dump() + ",payload) : null";
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "payload", borrowed_string(text));
    // WebKit reads the arguments during the call and leaves their reference to us.
    GVariant* args = g_variant_ref_sink(g_variant_builder_end(&builder));
    webkit_web_view_call_async_javascript_function(w->view, body.c_str(), static_cast<gssize>(body.size()), args,
                                                   nullptr, nullptr, nullptr, on_event_script_done,
                                                   settled ? new std::shared_ptr<void>(settled) : nullptr);
    g_variant_unref(args);
  }
}

void Shell::on_message(HostWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto page = std::make_shared<PageReply>(reply, jsc_value_get_context(value), this, w.view);
  const char* uri = w.view ? webkit_web_view_get_uri(w.view) : nullptr;
  auto parsed = parse_url(uri ? uri : "");
  PageOrigin origin{parsed && parsed->scheme == kAssetScheme, uri ? uri : ""};
  nlohmann::json message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
  }
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    page->fail("invalid call: expected {\"cmd\": <name>, \"args\": {...}}");
    return;
  }
  std::string cmd = message["cmd"].get<std::string>();
  CallCheck check = check_frontend_call(ctx_.access, cmd, w.label, w.label, origin);
  // Own commands go unchecked by window, but the channel serves only the
  // application's own pages: the commands read and write files and run commands on
  // servers.
  if (check.verdict == CallVerdict::OwnCommand && !origin.local) check.verdict = CallVerdict::Refused;
  switch (check.verdict) {
    case CallVerdict::Refused:
      page->fail(not_allowed_message(cmd));
      return;
    case CallVerdict::Granted: {
      static const nlohmann::json kNoArgs = nlohmann::json::object();
      const nlohmann::json& args = message.contains("args") ? message["args"] : kNoArgs;
      FacilityCall call{*this, w, args, page};
      try {
        run_facility(cmd, call);
      } catch (const std::exception& e) {
        page->fail(e.what());
      }
      return;
    }
    case CallVerdict::OwnCommand: break;
  }
  ipc::Call call;
  call.name = cmd;
  if (message.contains("raw") && message["raw"].is_string()) {
    gsize len = 0;
    guchar* bytes = g_base64_decode(message["raw"].get_ref<const std::string&>().c_str(), &len);
    call.payload = ipc::Payload::bytes(std::string(reinterpret_cast<char*>(bytes), len));
    g_free(bytes);
  } else {
    call.payload = ipc::Payload::object(message.contains("args") ? message["args"] : nlohmann::json::object());
  }
  call.window = ipc::CallingWindow{w.label, w.window};
  // Failures arrive as a JSON string already; wrap them as errors, not values.
  call.reply = ipc::Reply([page](bool ok, std::string json_text) {
    if (ok) {
      page->ok_text(std::move(json_text));
    } else {
      auto parsed_error = nlohmann::json::parse(json_text, nullptr, false);
      page->fail(parsed_error.is_string() ? parsed_error.get<std::string>() : json_text);
    }
  });
  dispatcher_.handle(std::move(call));
}

WebKitWebView* Shell::on_automation_view() {
  if (!find("main") && !ctx_.config.windows.empty()) {
    start_windows();
    if (HostWindow* m = find("main")) return m->view;
  }
  WindowOptions o;
  o.label = fmt::format("automation-{}", ++automation_views_);
  o.url = "index.html";
  o.title = ctx_.config.product_name;
  auto w = create_window(o);
  return w ? (*w)->view : nullptr;
}

void Shell::start_windows() {
  for (const auto& s : ctx_.config.windows) {
    if (find(s.label)) continue;
    WindowOptions o;
    o.label = s.label;
    o.url = s.url;
    o.title = s.title;
    o.width = s.width;
    o.height = s.height;
    o.min_width = s.min_width;
    o.min_height = s.min_height;
    o.center = s.center;
    o.resizable = s.resizable;
    o.visible = s.visible;
    o.focus = s.focus;
    o.decorations = s.decorations;
    o.maximized = s.maximized;
    o.fullscreen = s.fullscreen;
    auto made = create_window(o);
    if (!made) {
      std::fprintf(stderr, "failed to setup app: error encountered during setup hook: %s\n", made.error().c_str());
      std::fflush(stderr);
      std::_Exit(101);
    }
  }
}

void Shell::close_all() {
  // The main window first: it takes its session windows with it.
  std::vector<std::string> labels{"main"};
  for (auto& [l, w] : windows_) labels.push_back(l);
  for (const auto& l : labels)
    if (HostWindow* w = find(l)) gtk_widget_destroy(GTK_WIDGET(w->window));
  if (windows_.empty() && loop_) g_main_loop_quit(loop_);
}

int Shell::run(ShellHooks hooks) {
  hooks_ = std::move(hooks);
  loop_ = g_main_loop_new(nullptr, FALSE);
  // Ending the session (SIGTERM) or an interrupt closes the windows like the operator
  // would, so the exit steps still run.
  auto on_signal = +[](gpointer data) -> gboolean {
    static_cast<Shell*>(data)->close_all();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, on_signal, this);
  g_unix_signal_add(SIGINT, on_signal, this);
  post_to_main([this] {
    if (!options_.automation) start_windows();
    started_ = true;
    if (hooks_.setup) hooks_.setup();
    if (windows_.empty() && !options_.automation) g_main_loop_quit(loop_);
  });
  g_main_loop_run(loop_);
  remove_tray_icons();
  if (hooks_.on_exit) hooks_.on_exit();
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  return 0;
}

int run_desktop_shell(const AppContext& context, ipc::Dispatcher& dispatcher, core::EventHub& events,
                      ShellHooks hooks, ShellOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "failed to setup app: cannot open the display %s\n", display ? display : "(DISPLAY is unset)");
    return 101;
  }
  // The shell lives until the process ends: pages and WebKit may still call into it
  // while the process exits.
  auto* shell = new Shell(context, dispatcher, events, options);
  return shell->run(std::move(hooks));
}

}  // namespace halvane::shell
