#pragma once
// The desktop shell on GTK 3 + WebKitGTK 4.1: owns the GTK main loop, the web
// context (persistent website data, the asset scheme), every window and its web view,
// the script-message channel of each page, and event delivery to listening pages.
//
// Threads: run_desktop_shell() runs on the main thread and does not return until the
// last window is gone. Everything that touches GTK or WebKit happens on that thread;
// command replies and events from other threads are posted to it.
//
// A page's call is checked by the access rules first: own commands go to the
// dispatcher from any window (but only from pages of the asset scheme), built-in
// facilities run only when granted, otherwise the call fails with
// "Command {} not allowed by ACL".

#include "core/events.h"
#include "ipc/dispatcher.h"
#include "shell/app_context.h"

#include <functional>
#include <string>
#include <string_view>

namespace halvane::shell {

struct ShellHooks {
  // Once, on the main thread, after the start windows exist.
  std::function<void()> setup;
  // Once, on the main thread, after the last window is gone and before the shell
  // returns.
  std::function<void()> on_exit;
};

struct ShellOptions {
  // Let WebKitWebDriver drive the windows (the driver starts the program with
  // "--automation"). The main window is then made when the driver asks for its first
  // browsing context.
  bool automation = false;
};

// Labels of the windows that close with the main window.
bool is_session_window_label(std::string_view label);

// Runs the GTK main loop. Returns the process exit code: 0 after the last window
// closed, 101 when no display could be opened (the message goes to standard error).
int run_desktop_shell(const AppContext& context, ipc::Dispatcher& dispatcher, core::EventHub& events,
                      ShellHooks hooks, ShellOptions options);

}  // namespace halvane::shell
