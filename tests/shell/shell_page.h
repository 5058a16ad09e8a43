#pragma once
// The real halvane window under Xvfb driven through WebKitWebDriver, with what the
// tests of the window's own input and its tray need on top of desktop_fixture.h:
// pages that record the events they hear, and a GTK peer in the test process.

#include "desktop_fixture.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <sstream>

namespace halvane::testing {

struct ShellPage {
  TempHome home;
  Xvfb x;
  std::string driver_log = (home.path() / "webdriver.log").string();
  std::unique_ptr<WebDriver> wd;

  // The program's own output goes to the driver's log; a failed test shows it.
  ~ShellPage() {
    wd.reset();
    if (::testing::Test::HasFailure()) std::cerr << "--- WebKitWebDriver and halvane:\n" << read_file(driver_log);
  }

  // Starts the program; `env` goes on top of desktop_env().
  void start(const std::map<std::string, std::string>& env = {}) {
    wd = std::make_unique<WebDriver>(home, x, driver_log, env);
    wait_for_page();
  }
  void wait_for_page() {
    bool ready = poll_until([&] {
      auto r = wd->run("return document.readyState === 'complete' && !!window.__HALVANE__;");
      return r.is_boolean() && r.get<bool>();
    });
    if (!ready) throw std::runtime_error("the page did not load: " + read_file(driver_log));
  }
  nlohmann::json invoke(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return wd->invoke(name, std::move(args));
  }
  // The value of a call that must succeed; the whole answer otherwise, which no
  // expectation matches.
  nlohmann::json ok(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto r = invoke(name, args);
    return r.contains("ok") ? r["ok"] : nlohmann::json{{"failed", name}, {"answer", r}};
  }
  // From now on the page keeps the payload of every `event` it hears, in order.
  bool record(const std::string& event) {
    auto r = wd->run_async(R"(const done = arguments[arguments.length - 1];
      window.__heard = window.__heard || {};
      window.__heard[arguments[0]] = [];
      window.__HALVANE__.listen(arguments[0], (e) => window.__heard[arguments[0]].push(e.payload))
        .then(() => done(true), (e) => done(String(e)));)",
                           {event});
    return r == true;
  }
  nlohmann::json heard(const std::string& event) {
    return wd->run("return (window.__heard || {})[arguments[0]] || [];", {event});
  }
  // Polls until the page has heard `count` payloads of `event`; answers them all.
  nlohmann::json wait_heard(const std::string& event, std::size_t count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    nlohmann::json got = nlohmann::json::array();
    poll_until([&] { return (got = heard(event)).size() >= count; }, timeout);
    return got;
  }
  std::map<std::string, std::string> env() const { return desktop_env(home, x); }
  // Runs xdotool with `args` on the program's display.
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    command_output(args, env());
  }
};

// Runs this process's GTK main loop for `d`, or until `done` holds.
inline bool pump(std::chrono::milliseconds d, const std::function<bool()>& done = [] { return false; }) {
  auto deadline = Clock::now() + d;
  while (Clock::now() < deadline && !done()) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace halvane::testing
