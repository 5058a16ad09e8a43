// The real halvane window under Xvfb with a temporary HOME: start-up and exit, the
// setup hook, window geometry, and the pages driven through WebKitWebDriver.

#include "desktop_fixture.h"
#include "window_manager.h"
#include "diag/probe_cache.h"
#include "platform/data_protection.h"
#include "platform/known_folders.h"
#include "shell/assets.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <regex>
#include <set>
#include <sstream>

using namespace halvane;
using namespace halvane::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path app_log(const TempHome& home) { return home.data_dir() / "app.log"; }

bool log_has(const TempHome& home, std::string_view text) {
  return read_file(app_log(home)).find(text) != std::string::npos;
}

// The ids of the mapped windows titled `title`. Only mapped ones: GDK's own unmapped
// client-leader window carries the program name, which xdotool's case-insensitive
// match would take for the main window.
std::vector<std::string> visible_windows(const std::map<std::string, std::string>& env, const std::string& title) {
  return visible_window_ids(env, "^" + title + "$");
}

std::string first_window(const std::map<std::string, std::string>& env, const std::string& title) {
  std::vector<std::string> ids;
  poll_until([&] { return !(ids = visible_windows(env, title)).empty(); });
  return ids.empty() ? "" : ids.front();
}

// `bytes` read as windows-1252, in UTF-8.
std::string as_windows_1252_text(const std::string& bytes) {
  static const char16_t high[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                    0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  std::string out;
  for (unsigned char b : bytes) {
    char32_t c = b >= 0x80 && b < 0xA0 ? high[b - 0x80] : b;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

struct ProcessUnderTest {
  TempHome home;
  std::unique_ptr<Xvfb> x = std::make_unique<Xvfb>();
  std::map<std::string, std::string> env = desktop_env(home, *x);
  fs::path output = home.path() / "halvane.out";
  Child start() { return Child({HALVANE_EXE}, env, output.string()); }
};

}  // namespace

TEST(DesktopStart, SetupHookRunsInOrderAndExitClearsTheDragFolder) {
  ProcessUnderTest p;
  // A drag-out folder left by the last run, and a legacy plain-text probe cache with
  // one live and one expired entry.
  auto drag = *platform::private_temp_dir().path / "vyr-sftp-drag";
  write_file(drag / "left-over.txt", "x");
  auto now = static_cast<std::uint64_t>(std::time(nullptr));
  diag::L2Store legacy{1,
                       {{"db1", "os.release", "NAME=Rocky\nHOSTNAME=db1", "cat /etc/os-release", "os", now - 3 * 86400,
                         "static"},
                        {"db1", "net.routes", "default via 10.0.0.1", "ip route", "net", now - 7200, "semi_static"}}};
  write_file(p.home.data_dir() / "cache" / "probe_l2.json", diag::serialize_l2_store(legacy));

  Child app = p.start();
  ASSERT_TRUE(poll_until([&] { return log_has(p.home, "[probe-cache] Warmed L1"); }))
      << read_file(p.output) << read_file(app_log(p.home));
  EXPECT_FALSE(fs::exists(drag));
  EXPECT_FALSE(fs::exists(p.home.data_dir() / "cache" / "probe_l2.json"));
  ASSERT_TRUE(fs::exists(p.home.data_dir() / "cache" / "probe_l2.bin"));

  std::string log = read_file(app_log(p.home));
  const char* in_order[] = {
      "Logging initialized. Log file: ",
      "[app_start] version=2.5.11 pid=",
      "INFO tidewell_lib] [rdp] clipboard support initialized",
      "[probe-cache] Found legacy plain-text L2 cache, migrating to encrypted format...",
      "[probe-cache] Migrated 1 entries to encrypted L2",
      "[probe-cache] Deleted legacy plain-text L2 cache",
      "[probe-cache] Warmed L1 from L2 (encrypted): 1 entries loaded",
  };
  std::size_t at = 0;
  for (const char* line : in_order) {
    std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found;
  }
  EXPECT_NE(log.find(std::string("Log file: ") + app_log(p.home).string()), std::string::npos);
  EXPECT_EQ(log.find("[storage] moved"), std::string::npos) << "no store summary when nothing was upgraded";
  EXPECT_NE(log.find(fmt::format("pid={}", app.pid())), std::string::npos);

  // The protected cache holds the live entry only, as an excerpt.
  auto blob = read_file(p.home.data_dir() / "cache" / "probe_l2.bin");
  auto plain = platform::unprotect(std::span(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()), {});
  ASSERT_TRUE(plain.ok()) << plain.error();
  auto store = diag::parse_l2_store(std::string(plain->begin(), plain->end()));
  ASSERT_TRUE(store.ok());
  ASSERT_EQ(store->entries.size(), 1u);
  EXPECT_EQ(store->entries[0].stdout_excerpt, "NAME=Rocky");

  // The drag-out folder made while running is gone after the event loop ends.
  write_file(drag / "dragged.txt", "y");
  app.signal(SIGTERM);
  auto code = app.wait(std::chrono::seconds(30));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << read_file(p.output);
  EXPECT_FALSE(fs::exists(drag));
}

TEST(DesktopStart, MainWindowIsCentredWithItsSizeTitleAndMinimum) {
  ProcessUnderTest p;
  Child app = p.start();
  std::string id = first_window(p.env, "Halvane");
  ASSERT_FALSE(id.empty()) << read_file(p.output);
  std::string geometry;
  ASSERT_TRUE(poll_until([&] {
    geometry = command_output({"/usr/bin/xwininfo", "-id", id}, p.env);
    return geometry.find("Map State: IsViewable") != std::string::npos;
  })) << geometry << read_file(p.output);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(geometry, m, std::regex("Absolute upper-left X:\\s+(\\d+)[\\s\\S]*Absolute upper-left Y:\\s+(\\d+)[\\s\\S]*Width: (\\d+)[\\s\\S]*Height: (\\d+)")))
      << geometry;
  EXPECT_EQ(m[3], "1400");
  EXPECT_EQ(m[4], "900");
  EXPECT_EQ(m[1], "260") << "centred on the 1920 x 1080 screen";
  EXPECT_EQ(m[2], "90");
  std::string hints = command_output({"/usr/bin/xprop", "-id", id, "WM_NORMAL_HINTS", "WM_NAME", "_NET_WM_ICON"}, p.env);
  EXPECT_NE(hints.find("program specified minimum size: 1000 by 600"), std::string::npos) << hints;
  EXPECT_EQ(hints.find("maximum size"), std::string::npos) << hints;
  EXPECT_NE(hints.find("WM_NAME(STRING) = \"Halvane\""), std::string::npos) << hints;
  EXPECT_NE(hints.find("Icon (32 x 32)"), std::string::npos) << hints;

  // Closing the main window ends the program through its exit steps.
  ASSERT_TRUE(request_window_close(p.x->display(), std::stoul(id)));
  auto code = app.wait(std::chrono::seconds(30));
  ASSERT_TRUE(code) << "closing the last window ends the event loop";
  EXPECT_EQ(*code, 0);
}

namespace {

struct DrivenApp {
  TempHome home;
  Xvfb x;
  std::string driver_log = (home.path() / "webdriver.log").string();
  std::unique_ptr<WebDriver> wd = std::make_unique<WebDriver>(home, x, driver_log);

  void wait_for_page() {
    ASSERT_TRUE(poll_until([&] {
      auto r = wd->run("return document.readyState === 'complete' && !!window.__HALVANE__;");
      return r.is_boolean() && r.get<bool>();
    })) << read_file(driver_log);
  }
  // Opens a web-view window from the current page; its page carries the label in its
  // query so the test can tell the windows apart.
  json open_window(const std::string& label, const std::string& title = "") {
    return wd->invoke("shell:webview|create_webview_window",
                      {{"label", label},
                       {"options", {{"url", "index.html?label=" + label}, {"title", title.empty() ? label : title}}}});
  }
  // Clicks the first button labelled `text` (after its icon, if it has one); false while
  // there is none.
  bool click_button(const std::string& text) {
    auto r = wd->run(R"(
      const b = [...document.querySelectorAll('button')].find(
        (e) => e.lastChild && e.lastChild.textContent.trim() === arguments[0]);
      if (b) b.click();
      return !!b;)",
                     {text});
    return r.is_boolean() && r.get<bool>();
  }
  // Switches to the window whose page was opened for `label`.
  bool switch_to(const std::string& label) {
    return poll_until([&] {
      for (auto& h : wd->handles()) {
        wd->switch_to(h);
        auto q = wd->run("return location.search;");
        std::string want = label.empty() ? "" : "?label=" + label;
        if (q.is_string() && q.get<std::string>() == want) return true;
      }
      return false;
    });
  }
};

}  // namespace

TEST(DesktopPages, CommandsAndEventsWorkEndToEnd) {
  DrivenApp app;
  app.wait_for_page();
  auto path = app.wd->invoke("get_log_path");
  ASSERT_TRUE(path.contains("ok")) << path;
  EXPECT_EQ(path["ok"], (app.home.data_dir() / "app.log").string());
  // The front end itself calls the command: its settings page shows the log file.
  for (const char* button : {"\uC124\uC815", "\uC815\uBCF4"})  // "settings", then its "about" section
    ASSERT_TRUE(poll_until([&] { return app.click_button(button); })) << button;
  EXPECT_TRUE(poll_until([&] {
    auto text = app.wd->run("return document.body.innerText;");
    return text.is_string() && text.get<std::string>().find(path["ok"].get<std::string>()) != std::string::npos;
  })) << app.wd->run("return document.body.innerText;");

  auto missing = app.wd->invoke("no_such_command");
  EXPECT_EQ(missing["error"], "Command no_such_command not found");
  auto bad_args = app.wd->invoke("frontend_log", {{"level", "info"}});
  ASSERT_TRUE(bad_args.contains("error")) << bad_args;
  EXPECT_NE(bad_args["error"].get<std::string>().find("message"), std::string::npos) << bad_args;
  auto logged = app.wd->invoke("frontend_log", {{"level", "info"}, {"message", "hello from the page"}});
  EXPECT_TRUE(logged.contains("ok")) << logged;
  EXPECT_TRUE(poll_until([&] { return log_has(app.home, "hello from the page"); }));

  // An event round trip through the back end to a listening page.
  auto heard = app.wd->run_async(R"(
    const done = arguments[arguments.length - 1];
    window.__HALVANE__.listen('shell-test:ping', (e) => done(e.payload))
      .then(() => window.__HALVANE__.emit('shell-test:ping', {n: 7}))
      .catch((e) => done({error: String(e)}));)");
  EXPECT_EQ(heard, (json{{"n", 7}}));
  auto bad_name = app.wd->invoke("shell:event|emit", {{"event", "no spaces allowed"}});
  EXPECT_TRUE(bad_name.contains("error")) << bad_name;
}

TEST(DesktopPages, AssetsAreServedUnderTheirPolicy) {
  DrivenApp app;
  app.wait_for_page();
  EXPECT_EQ(app.wd->url(), "halvane://app/index.html");
  for (const char* page : {"halvane://app/", "halvane://app/no/such/page"}) {
    app.wd->navigate(page);
    auto r = app.wd->run("return [document.title, document.documentElement.lang, !!document.getElementById('root')];");
    EXPECT_EQ(r, (json{"Halvane", "ko", true})) << page;
  }
  // A stored script module, served whole with its content type (the smallest one, so
  // the page text stays short).
  const shell::EmbeddedAsset* script = nullptr;
  for (const auto& a : shell::embedded_assets())
    if (a.path.ends_with(".js") && (!script || a.size < script->size)) script = &a;
  ASSERT_TRUE(script);
  auto stored = shell::decompress_asset(*script);
  ASSERT_TRUE(stored);
  app.wd->navigate("halvane://app" + std::string(script->path));
  EXPECT_EQ(app.wd->run("return document.contentType;"), "text/javascript");
  // Shown as a document, a script without a charset parameter is read as
  // windows-1252 (module scripts themselves are always read as UTF-8).
  EXPECT_EQ(app.wd->run("return document.body.textContent;"), as_windows_1252_text(*stored)) << script->path;
  for (auto [path, type] : {std::pair{"/favicon.svg", "image/svg+xml"}, std::pair{"/favicon.ico", "image/vnd.microsoft.icon"}}) {
    if (!shell::find_asset(shell::embedded_assets(), path)) continue;
    app.wd->navigate(std::string("halvane://app") + path);
    EXPECT_EQ(app.wd->run("return document.contentType;"), type) << path;
  }

  app.wd->navigate("halvane://app/index.html");
  app.wait_for_page();
  CountingServer server;
  auto blocked = app.wd->run_async(R"(
    const done = arguments[arguments.length - 1];
    const url = arguments[0];
    const seen = [];
    document.addEventListener('securitypolicyviolation', (e) => seen.push(e.effectiveDirective));
    const s = document.createElement('script');
    s.src = url + 'x.js';
    s.onload = () => done({loaded: true});
    s.onerror = () => fetch(url + 'data').then(() => done({fetched: true}), () => setTimeout(() => done({seen}), 100));
    document.head.appendChild(s);)",
                                     {server.url("/")});
  ASSERT_TRUE(blocked.contains("seen")) << blocked;
  EXPECT_EQ(blocked["seen"], (json{"script-src-elem", "connect-src"})) << blocked;
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(app.wd->run("return window.__reached === true;"), false);
}

TEST(DesktopPages, NavigationStaysOnTheAppsOwnPages) {
  DrivenApp app;
  app.wait_for_page();
  CountingServer server;
  app.wd->run("location.href = 'index.html?view=2';");
  EXPECT_TRUE(poll_until([&] { return app.wd->url() == "halvane://app/index.html?view=2"; })) << app.wd->url();
  app.wait_for_page();

  app.wd->run("location.href = arguments[0];", {server.url("/outside")});
  ASSERT_TRUE(poll_until([&] { return log_has(app.home, "[navigation] blocked a navigation away from the app (http)"); }))
      << read_file(app_log(app.home));
  EXPECT_EQ(app.wd->url(), "halvane://app/index.html?view=2");
  EXPECT_EQ(read_file(app_log(app.home)).find("/outside"), std::string::npos) << "only the scheme is logged";

  // New windows are never opened by the page itself.
  auto opened = app.wd->run("return window.open('index.html?popup=1') === null;");
  EXPECT_EQ(opened, true);
  app.wd->run(R"(const a = document.createElement('a'); a.href = 'index.html?blank=1'; a.target = '_blank';
                 document.body.appendChild(a); a.click();)");
  app.wd->run("location.href = 'halvane://app/index.html?after=1';");
  EXPECT_TRUE(poll_until([&] { return app.wd->url() == "halvane://app/index.html?after=1"; }));
  EXPECT_EQ(app.wd->handles().size(), 1u);
  EXPECT_EQ(server.requests(), 0);
}

TEST(DesktopPages, FacilitiesFollowTheWindowLabel) {
  DrivenApp app;
  app.wait_for_page();
  EXPECT_EQ(app.wd->invoke("shell:window|title"), (json{{"ok", "Halvane"}}));
  EXPECT_EQ(app.wd->invoke("shell:window|set_title", {{"title", "x"}}),
            (json{{"error", "Command shell:window|set_title not allowed by ACL"}}));
  EXPECT_EQ(app.wd->invoke("shell:updater|check"), (json{{"error", "Command shell:updater|check not allowed by ACL"}}));
  EXPECT_EQ(app.wd->invoke("shell:app|version"), (json{{"ok", "2.5.11"}}));
  auto inner = app.wd->invoke("shell:window|inner_size");
  EXPECT_EQ(inner, (json{{"ok", {{"width", 1400}, {"height", 900}}}})) << inner;

  struct Case {
    std::string label;
    bool granted;
  } cases[] = {{"Main", false}, {"main2", false}, {"sessions-1", false}, {"session-7f3a", true}, {"monitor-1", true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(app.switch_to("")) << "back to the main window";
    // The main window's page has no query.
    auto made = app.open_window(c.label);
    ASSERT_TRUE(made.contains("ok")) << c.label << " " << made;
  }
  for (const auto& c : cases) {
    ASSERT_TRUE(app.switch_to(c.label)) << c.label;
    app.wait_for_page();
    auto title = app.wd->invoke("shell:window|title");
    auto listen = app.wd->invoke("shell:event|listen", {{"event", "x"}});
    if (c.granted) {
      EXPECT_EQ(title, (json{{"ok", c.label}})) << c.label;
      EXPECT_TRUE(listen.contains("ok")) << c.label;
    } else {
      EXPECT_EQ(title, (json{{"error", "Command shell:window|title not allowed by ACL"}})) << c.label;
      EXPECT_EQ(listen, (json{{"error", "Command shell:event|listen not allowed by ACL"}})) << c.label;
    }
    // Own commands work from every window.
    EXPECT_TRUE(app.wd->invoke("get_log_path").contains("ok")) << c.label;
  }
}

TEST(DesktopPages, SessionWindowsCloseWithTheMainWindow) {
  DrivenApp app;
  app.wait_for_page();
  for (const char* label : {"session-a", "session-", "monitor-1", "sessions-x"})
    ASSERT_TRUE(app.open_window(label, std::string("t ") + label).contains("ok")) << label;
  auto env = desktop_env(app.home, app.x);
  for (const char* label : {"session-a", "session-", "monitor-1", "sessions-x"})
    ASSERT_FALSE(first_window(env, std::string("t ") + label).empty()) << label;
  // The page goes with its window, so its answer may not make it back to the driver;
  // the windows that are left tell what happened.
  auto destroyed = app.wd->invoke("shell:window|destroy");
  EXPECT_FALSE(destroyed.is_object() && destroyed.value("error", "").find("not allowed") != std::string::npos)
      << destroyed;
  auto remaining = [&](const std::string& title) { return !visible_windows(env, title).empty(); };
  ASSERT_TRUE(poll_until([&] { return !remaining("Halvane") && !remaining("t session-a") && !remaining("t session-"); }));
  EXPECT_TRUE(remaining("t monitor-1"));
  EXPECT_TRUE(remaining("t sessions-x"));
}

TEST(DesktopPages, LocalStorageSurvivesARestart) {
  TempHome home;
  Xvfb x;
  std::string driver_log = (home.path() / "webdriver.log").string();
  {
    WebDriver wd(home, x, driver_log);
    ASSERT_TRUE(poll_until([&] { return wd.run("return !!window.__HALVANE__;") == true; }));
    wd.run("localStorage.setItem('halvane-test', 'kept');");
    EXPECT_EQ(wd.run("return localStorage.getItem('halvane-test');"), "kept");
  }
  WebDriver wd(home, x, driver_log);
  ASSERT_TRUE(poll_until([&] { return wd.run("return !!window.__HALVANE__;") == true; }));
  EXPECT_EQ(wd.run("return localStorage.getItem('halvane-test');"), "kept");
}

namespace {

// Runs this process's GTK main loop for `d`, or until `done` holds.
bool pump(std::chrono::milliseconds d, const std::function<bool()>& done = [] { return false; }) {
  auto deadline = Clock::now() + d;
  while (Clock::now() < deadline && !done()) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A window of another program that accepts dropped files, at (x, y) on the display.
struct DropTarget {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  std::vector<std::string> dropped;
  int hovered = 0;  // drag motions seen over the window

  DropTarget(int x, int y) {
    gtk_window_set_title(GTK_WINDOW(window), "drop target");
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
    gtk_window_move(GTK_WINDOW(window), x, y);
    gtk_drag_dest_set(window, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_dest_add_uri_targets(window);
    g_signal_connect(window, "drag-data-received", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint,
                                                                  GtkSelectionData* data, guint, guint, gpointer self) {
                       gchar** uris = gtk_selection_data_get_uris(data);
                       for (gchar** u = uris; u && *u; ++u) static_cast<DropTarget*>(self)->dropped.push_back(*u);
                       g_strfreev(uris);
                     }),
                     this);
    g_signal_connect(window, "drag-motion", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, guint,
                                                           gpointer self) -> gboolean {
                       ++static_cast<DropTarget*>(self)->hovered;
                       return FALSE;
                     }),
                     this);
    gtk_widget_show_all(window);
  }
  ~DropTarget() { gtk_widget_destroy(window); }
};

}  // namespace

TEST(DesktopPages, DragOutHandsTheFilesToWhereTheyAreDropped) {
  DrivenApp app;
  app.wait_for_page();
  auto env = desktop_env(app.home, app.x);
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // Left of the centred main window (x 260 to 1660).
  DropTarget target(20, 20);
  pump(std::chrono::milliseconds(300));
  auto file = app.home.path() / "report one.txt";
  write_file(file, "x");
  auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    command_output(args, env);
    pump(std::chrono::milliseconds(150));
  };

  struct Case {
    int drop_x, drop_y;
    const char* result;
  } cases[] = {{100, 100, "Dropped"}, {1800, 1050, "Cancelled"}};  // onto the target; onto the bare desktop
  for (const auto& c : cases) {
    // The operator presses on the page; the page starts the drag.
    xdotool({"mousemove", "900", "500"});
    xdotool({"mousedown", "1"});
    app.wd->run(R"(window.__drag = null;
      window.__HALVANE__.invoke('shell:drag|start_drag', {item: [arguments[0]]})
        .then((r) => { window.__drag = r; }, (e) => { window.__drag = {error: String(e)}; });)",
                {file.string()});
    // Over the target until it sees the drag (the drag starts once the shell has the
    // call), then on to where the button is released.
    int seen = target.hovered, wiggle = 0;
    ASSERT_TRUE(pump(std::chrono::seconds(60), [&] {
      xdotool({"mousemove", std::to_string(100 + wiggle % 2), std::to_string(100 + wiggle % 2)});
      ++wiggle;
      return target.hovered > seen;
    })) << "the drag did not reach the target";
    for (int step = 1; step <= 4; ++step)
      xdotool({"mousemove", std::to_string(100 + (c.drop_x - 100) * step / 4),
               std::to_string(100 + (c.drop_y - 100) * step / 4)});
    xdotool({"mouseup", "1"});
    json outcome;
    EXPECT_TRUE(pump(std::chrono::seconds(60), [&] { return !(outcome = app.wd->run("return window.__drag;")).is_null(); }))
        << c.result;
    EXPECT_EQ(outcome, (json{{"result", c.result}})) << c.result;
  }
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  EXPECT_EQ(target.dropped, std::vector<std::string>{uri}) << "dropped once, as a file URI";
  g_free(uri);

  auto relative = app.wd->invoke("shell:drag|start_drag", {{"item", {"report one.txt"}}});
  ASSERT_TRUE(relative.contains("error")) << relative;
  EXPECT_NE(relative["error"].get<std::string>().find("is not an absolute path"), std::string::npos) << relative;
}

TEST(DesktopPages, MenusAreBuiltByThePageAndShownAsTheWindowMenu) {
  DrivenApp app;
  app.wait_for_page();
  auto create = [&](const json& args) {
    auto r = app.wd->invoke("shell:menu|create", args);
    EXPECT_TRUE(r.contains("ok")) << args << r;
    return r.value("ok", json::array({0}))[0];
  };
  auto call = [&](const std::string& op, const json& args) { return app.wd->invoke("shell:menu|" + op, args); };
  auto open = create({{"kind", "MenuItem"}, {"options", {{"id", "open"}, {"text", "Open"}, {"accelerator", "CmdOrCtrl+O"}}}});
  auto wrap = create({{"kind", "Check"}, {"options", {{"id", "wrap"}, {"text", "Wrap"}, {"checked", true}}}});
  auto separator = create({{"kind", "Predefined"}, {"options", {{"id", "sep"}, {"item", "Separator"}}}});
  auto more = create({{"kind", "Submenu"}, {"options", {{"id", "more"}, {"text", "More"}}}});
  auto menu = create({{"kind", "Menu"}, {"options", {{"id", "bar"}, {"items", {open, wrap}}}}});
  EXPECT_TRUE(call("append", {{"rid", menu}, {"items", {more}}}).contains("ok"));
  EXPECT_TRUE(call("insert", {{"rid", menu}, {"items", {separator}}, {"position", 2}}).contains("ok"));
  EXPECT_EQ(call("items", {{"rid", menu}}),
            (json{{"ok",
                   {{open, "MenuItem", "open"}, {wrap, "Check", "wrap"}, {separator, "Predefined", "sep"},
                    {more, "Submenu", "more"}}}}));
  EXPECT_EQ(call("remove_at", {{"rid", menu}, {"position", 2}}), (json{{"ok", {separator, "Predefined", "sep"}}}));
  EXPECT_EQ(call("get", {{"rid", menu}, {"id", "wrap"}}), (json{{"ok", {wrap, "Check", "wrap"}}}));
  EXPECT_EQ(call("get", {{"rid", menu}, {"id", "nothing"}}), (json{{"ok", nullptr}}));

  struct Case {
    std::string op;
    json args, answer;
  } cases[] = {
      {"set_text", {{"rid", more}, {"text", "Further"}}, {{"ok", nullptr}}},
      {"text", {{"rid", more}}, {{"ok", "Further"}}},
      {"is_checked", {{"rid", wrap}}, {{"ok", true}}},
      {"set_checked", {{"rid", wrap}, {"checked", false}}, {{"ok", nullptr}}},
      {"is_checked", {{"rid", wrap}}, {{"ok", false}}},
      {"set_enabled", {{"rid", more}, {"enabled", false}}, {{"ok", nullptr}}},
      {"is_enabled", {{"rid", more}}, {{"ok", false}}},
      {"is_checked", {{"rid", open}}, {{"error", "invalid args for shell:menu|is_checked: not a check item"}}},
      {"set_accelerator", {{"rid", open}, {"accelerator", "Hyper+O"}},
       {{"error", "invalid args for shell:menu|set_accelerator: invalid accelerator `Hyper+O`"}}},
      {"append", {{"rid", open}, {"items", {wrap}}},
       {{"error", fmt::format("invalid args for shell:menu|append: resource id {} holds no items", open.get<int>())}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.op, c.args), c.answer) << c.op << " " << c.args;

  // Shown as the window's menu bar: it takes room above the page, and activating an
  // item reaches the page as an event.
  EXPECT_EQ(app.wd->invoke("shell:webview|size"), (json{{"ok", {{"width", 1400}, {"height", 900}}}}));
  auto listening = app.wd->run_async(R"(const done = arguments[arguments.length - 1];
    window.__menu = null;
    window.__HALVANE__.listen('shell:menu', (e) => { window.__menu = e.payload; }).then(() => done(true), (e) => done(String(e)));)");
  ASSERT_EQ(listening, true);
  EXPECT_TRUE(call("set_as_window_menu", {{"rid", menu}}).contains("ok"));
  int height = 900;
  EXPECT_TRUE(poll_until([&] {
    auto size = app.wd->invoke("shell:webview|size");
    height = size.contains("ok") ? size["ok"].value("height", 900) : 900;
    return height < 900;
  })) << height;
  auto env = desktop_env(app.home, app.x);
  // "Open" is the first entry of the bar at the window's top left (the window sits at
  // 260, 90 on the screen).
  // GTK takes a press and release closer than half a second on a menu bar for the
  // opening of a menu, not for a choice. The X server stamps each when it gets to it,
  // so a server that is slow to take the press shortens the gap: it is held well over.
  command_output({"/usr/bin/xdotool", "mousemove", "280", std::to_string(90 + (900 - height) / 2), "mousedown", "1",
                  "sleep", "1.5", "mouseup", "1"},
                 env);
  EXPECT_TRUE(poll_until([&] { return app.wd->run("return window.__menu;") == "open"; }))
      << app.wd->run("return window.__menu;");

  // The same menu as a pop-up at the pointer, chosen from with the keyboard: its second
  // entry is the check item.
  app.wd->run("window.__menu = null;");
  command_output({"/usr/bin/xdotool", "mousemove", "900", "500"}, env);
  EXPECT_TRUE(call("popup", {{"rid", menu}}).contains("ok"));
  // Keys reach the menu once it holds the keyboard.
  ASSERT_TRUE(poll_until([&] { return keyboard_grabbed(app.x.display()); })) << "the pop-up never took the keyboard";
  command_output({"/usr/bin/xdotool", "key", "--delay", "150", "Down", "Down", "Return"}, env);
  EXPECT_TRUE(poll_until([&] { return app.wd->run("return window.__menu;") == "wrap"; }))
      << app.wd->run("return window.__menu;") << read_file(app.driver_log);
  EXPECT_EQ(call("is_checked", {{"rid", wrap}}), (json{{"ok", true}})) << "choosing the check item checks it";
}

namespace {

// In the page: `arguments[2]` letters a, then a text of `arguments[0]` KiB with every
// kind of character JSON escapes, written to `arguments[1]` and read back through the
// back end; answers what came back, the URLs the page fetched on the way, and the
// status of fetching each again.
const char* kReadBackLargeText = R"(
  const done = arguments[arguments.length - 1];
  const [kib, path, pad] = arguments;
  const unit = 'line "quoted" \\ back\tslash \u00e9\u00e8 \ud55c\uae00 \ud83d\ude00 \u0001\n';
  const text = 'a'.repeat(pad) + unit.repeat(Math.ceil((kib << 10) / unit.length));
  const seen = [];
  const realFetch = window.fetch;
  window.fetch = (url, init) => { seen.push(String(url)); return realFetch(url, init); };
  const H = window.__HALVANE__;
  H.invoke('write_text_to_path', { path, content: text })
    .then(() => H.invoke('read_text_from_path', { path }))
    .then(async (back) => {
      window.fetch = realFetch;
      const again = [];
      for (const url of seen) again.push((await realFetch(url)).status);
      done({ same: back === text, length: back.length, seen, again });
    }, (e) => { window.fetch = realFetch; done({ error: String(e) }); });)";

}  // namespace

TEST(DesktopPages, LargeRepliesComeThroughTheAssetSchemeOnce) {
  DrivenApp app;
  app.wait_for_page();
  // The reply's text opens with its quote, so a pad of 8 MiB - 2 letters puts the
  // next character's three bytes across the first part's end.
  const int straddle = (8 << 20) - 2;
  struct Case {
    int kib;
    int pad;
    std::size_t parts;  // 0: the channel
  } cases[] = {{4, 0, 0}, {3 << 10, 0, 1}, {6 << 10, straddle, 3}};
  for (const auto& c : cases) {
    std::string path = (app.home.path() / ("text-" + std::to_string(c.kib) + ".txt")).string();
    auto r = app.wd->run_async(kReadBackLargeText, {c.kib, path, c.pad});
    ASSERT_FALSE(r.contains("error")) << c.kib << " KiB: " << r;
    EXPECT_EQ(r["same"], true) << c.kib << " KiB: " << r["length"];
    ASSERT_EQ(r["seen"].size(), c.parts) << c.kib << " KiB: " << r["seen"];
    std::set<std::string> distinct;
    for (const auto& url : r["seen"]) {
      EXPECT_TRUE(std::regex_match(url.get<std::string>(), std::regex("halvane://app/\\.reply/[0-9a-f]{32}"))) << url;
      distinct.insert(url.get<std::string>());
    }
    EXPECT_EQ(distinct.size(), c.parts);
    EXPECT_EQ(r["again"], json(std::vector<int>(c.parts, 404))) << "a part is handed out once";
  }
  // Ids the shell never gave out, and what is not an id, answer a plain 404.
  auto statuses = app.wd->run_async(R"(
    const done = arguments[arguments.length - 1];
    Promise.all(['/.reply/', '/.reply/' + '0'.repeat(32), '/.reply/zz', '/.reply/' + 'a'.repeat(32) + '/x']
        .map((p) => fetch(p).then(async (r) => [r.status, r.headers.get('Content-Type'), await r.text()])))
      .then(done, (e) => done(String(e)));)");
  EXPECT_EQ(statuses, (json{{404, "text/plain", "Not Found"},
                            {404, "text/plain", "Not Found"},
                            {404, "text/plain", "Not Found"},
                            {404, "text/plain", "Not Found"}}));
  // Failures keep going the way they always went.
  auto missing = app.wd->invoke("read_text_from_path", {{"path", (app.home.path() / "no such file").string()}});
  EXPECT_EQ(missing, (json{{"error", "Failed to read file: No such file or directory"}}));
}

TEST(DesktopPages, AParkedReplyIsServedOnlyToTheWindowThatAsked) {
  DrivenApp app;
  app.wait_for_page();
  std::string path = (app.home.path() / "big.json").string();
  // Window A asks, but keeps the shell's envelope from being claimed: it learns the
  // body's URL and the call fails.
  auto held = app.wd->run_async(R"(
    const done = arguments[arguments.length - 1];
    const H = window.__HALVANE__;
    const realFetch = window.fetch;
    H.invoke('write_text_to_path', { path: arguments[0], content: 'x'.repeat(2 << 20) }).then(() => {
      window.fetch = (url) => { window.__held = String(url); return Promise.reject('held'); };
      return H.invoke('read_text_from_path', { path: arguments[0] });
    }).then(() => done({ error: 'not held' }), () => { window.fetch = realFetch; done(window.__held); });)",
                                    {path});
  ASSERT_TRUE(held.is_string()) << held;
  ASSERT_TRUE(app.open_window("monitor-1").contains("ok"));
  ASSERT_TRUE(app.switch_to("monitor-1"));
  app.wait_for_page();
  const char* fetch_status = R"(
    const done = arguments[arguments.length - 1];
    fetch(arguments[0]).then(async (r) => done([r.status, r.ok ? (await r.text()).length : 0]), (e) => done(String(e)));)";
  EXPECT_EQ(app.wd->run_async(fetch_status, {held}), (json{404, 0})) << "another window's body";
  ASSERT_TRUE(app.switch_to(""));
  EXPECT_EQ(app.wd->run_async(fetch_status, {held}), (json{200, (2 << 20) + 2})) << "still kept for its own window";
  EXPECT_EQ(app.wd->run_async(fetch_status, {held}), (json{404, 0}));
}
