#pragma once
// A private X display for the RDP tests that need a desktop of their own (the
// clipboard, the Windows-key capture): Xvfb, GTK on it in this process, and the GTK
// main loop run by the test's thread while it waits.

#include "peers/rdp_shadow/rdp_shadow_peer.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace halvane::testing {

class XDesktop {
 public:
  // Starts Xvfb and points this process (and the programs it starts) at it. False when
  // GTK cannot open it.
  bool start() {
    xvfb_ = start_xvfb(800, 600);
    env_ = {{"DISPLAY", xvfb_.display}, {"NO_AT_BRIDGE", "1"}, {"GTK_A11Y", "none"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
    for (auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
    return gtk_init_check(nullptr, nullptr);
  }
  ~XDesktop() {
    if (xvfb_.pid > 0) {
      ::kill(xvfb_.pid, SIGTERM);
      ::waitpid(xvfb_.pid, nullptr, 0);
    }
  }

  // Runs the GTK main loop until `done` holds or the limit passes.
  static bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
      if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

 private:
  StartedXvfb xvfb_;
  std::map<std::string, std::string> env_;
};

}  // namespace halvane::testing
