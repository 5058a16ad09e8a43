#pragma once
// Internals of the desktop shell shared by its window host and its built-in
// facilities. Main thread only.

#include "core/events.h"
#include "core/result.h"
#include "ipc/dispatcher.h"
#include "shell/app_context.h"
#include "shell/desktop_shell.h"
#include "shell/parked_replies.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvane::shell {

class Shell;

struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
};

struct HostWindow {
  Shell* shell = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;  // null for a window without a page
  GtkBox* box = nullptr;           // the window's content: its menu bar, if any, then the view
  GtkWidget* menu_bar = nullptr;
  std::optional<std::uint32_t> menu;  // the menu shown as the window's menu bar
  GtkAccelGroup* accels = nullptr;     // the menu bar's shortcuts; owned by the window
  std::map<std::int64_t, std::string> listeners;
  std::map<std::uint32_t, Image> resources;
  std::uint32_t next_resource = 1;
};

// A reply to one page call; answer exactly once, from any thread. A value above
// kParkedReplyThreshold is parked with `shell` for `view`, and the page gets
// {"ok":true,"body":["<id>", ...]} to read its parts from the asset scheme; without
// a shell every value goes on the channel as {"ok":true,"value":...}.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context, Shell* shell = nullptr,
            WebKitWebView* view = nullptr);
  ~PageReply();
  void ok_text(std::string json_text);
  void ok(const nlohmann::json& value);
  void fail(std::string_view message);

 private:
  void send(std::string envelope);
  void park(std::string json_text);
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  Shell* shell_;
  WebKitWebView* view_;
  std::atomic<bool> done_{false};
};

struct FacilityCall {
  Shell& shell;
  HostWindow& caller;
  const nlohmann::json& args;
  std::shared_ptr<PageReply> reply;
};

struct WindowOptions {
  std::string label;
  std::string url;  // empty: a window without a page
  std::string title;
  int width = 800, height = 600, min_width = 0, min_height = 0;
  bool center = true, resizable = true, visible = true, focus = true, decorations = true;
  bool maximized = false, fullscreen = false;
};

class Shell {
 public:
  Shell(const AppContext& ctx, ipc::Dispatcher& dispatcher, core::EventHub& events, ShellOptions options);
  ~Shell();

  const AppContext& context() const { return ctx_; }
  core::EventHub& events() { return events_; }

  // Fails with a message when the label is taken or not valid.
  core::Result<HostWindow*> create_window(const WindowOptions& o);
  HostWindow* find(std::string_view label);
  std::vector<HostWindow*> windows();
  // Destroys the window later, from the main loop, so a page may close its own window.
  void destroy_later(HostWindow& w);

  std::int64_t next_listener_id() { return next_listener_++; }
  // Delivers to the listeners of `name` in every window, or only in `target`; main
  // thread. The text form hands `json_text` to each page as it is; `settled`, when
  // given, is released once every page that got the event has run it.
  void deliver_event(const std::string& name, const nlohmann::ordered_json& payload,
                     const std::string* target = nullptr);
  void deliver_event_text(const std::string& name, const core::EventText& json_text, const std::string* target,
                          const std::shared_ptr<void>& settled);

  bool devtools_enabled() const;

  int run(ShellHooks hooks);

  // Signal trampolines.
  void on_window_destroyed(HostWindow* w);
  void on_message(HostWindow& w, JSCValue* value, WebKitScriptMessageReply* reply);
  WebKitWebView* on_automation_view();
  void serve(WebKitURISchemeRequest* request);

  // Parks a reply for the page of `view`; the ids of its parts, or nothing when that
  // view is gone.
  std::optional<std::vector<std::string>> park_reply(WebKitWebView* view, std::string json_text);

 private:
  void serve_parked_reply(WebKitURISchemeRequest* request, std::string_view id);

  void start_windows();
  void close_all();

  // The event bus's events on their way to the pages (desktop_shell.cpp says how they
  // are bounded).
  void queue_event(std::string name, core::EventText json_text);
  void drain_events();
  void event_settled(std::size_t bytes, const std::string& frame_name);
  struct QueuedEvent {
    std::string name;
    core::EventText text;
  };
  std::mutex events_m_;
  std::condition_variable events_cv_;
  std::deque<QueuedEvent> queued_events_;
  std::size_t held_event_bytes_ = 0;  // queued here or handed to a page that has not run it yet
  std::size_t held_events_ = 0;
  bool drain_posted_ = false;
  bool overflow_reported_ = false;
  std::thread::id main_thread_;

  const AppContext& ctx_;
  ipc::Dispatcher& dispatcher_;
  core::EventHub& events_;
  ShellOptions options_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserScript* startup_script_ = nullptr;
  std::map<std::string, std::unique_ptr<HostWindow>, std::less<>> windows_;
  std::int64_t next_listener_ = 1;
  int hub_listener_ = 0;
  int automation_views_ = 0;
  GMainLoop* loop_ = nullptr;
  ShellHooks hooks_;
  bool started_ = false;
  bool quitting_ = false;
  ParkedReplies parked_;
};

// Runs a granted built-in facility (answers through call.reply).
void run_facility(std::string_view identifier, FacilityCall& call);

// Files that other programs drop onto the window's view go to its page as the events
// "shell:drag-enter", "shell:drag-over", "shell:drag-drop" and "shell:drag-leave".
void take_file_drops(HostWindow& w);

// Removes every tray icon and its icon files; at exit.
void remove_tray_icons();

// Runs `fn` on the main loop; callable from any thread.
void post_to_main(std::function<void()> fn);

// "halvane://app/<path>" for a page path; absolute URLs pass unchanged.
std::string app_page_url(std::string_view page);

}  // namespace halvane::shell
