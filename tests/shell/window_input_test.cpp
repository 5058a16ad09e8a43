// Input that reaches the real window from outside its pages: keyboard shortcuts of the
// window's menu bar, and files dropped onto the window by another program (this test
// process, as a GTK drag source), with real pointer and key events through XTEST.

#include "shell_page.h"

#include <gtest/gtest.h>

using namespace halvane::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path app_log(const ShellPage& app) { return app.home.data_dir() / "app.log"; }

// The page's view starts below the menu bar, if any, of the main window at 260, 90.
json view_height(ShellPage& app) {
  auto size = app.invoke("shell:webview|size");
  return size.contains("ok") ? size["ok"]["height"] : json(nullptr);
}

}  // namespace

TEST(WindowInput, MenuBarShortcutsActivateTheirItems) {
  ShellPage app;
  app.start();
  auto item = [&](const std::string& kind, const json& options) {
    return app.ok("shell:menu|create", {{"kind", kind}, {"options", options}});
  };
  auto open = item("MenuItem", {{"id", "open"}, {"text", "Open"}, {"accelerator", "CmdOrCtrl+O"}});
  auto wrap = item("Check", {{"id", "wrap"}, {"text", "Wrap"}, {"checked", true}, {"accelerator", "CmdOrCtrl+Shift+W"}});
  auto off = item("MenuItem", {{"id", "off"}, {"text", "Off"}, {"enabled", false}, {"accelerator", "CmdOrCtrl+D"}});
  auto about = item("MenuItem", {{"id", "about"}, {"text", "About"}, {"accelerator", "Alt+Shift+A"}});
  auto more = item("Submenu", {{"id", "more"}, {"text", "More"}, {"items", {about}}});
  auto bar = item("Menu", {{"items", {open, wrap, off, more}}});
  ASSERT_TRUE(app.record("shell:menu"));
  ASSERT_EQ(app.invoke("shell:menu|set_as_window_menu", {{"rid", bar[0]}}), (json{{"ok", nullptr}}));
  ASSERT_TRUE(poll_until([&] { return view_height(app) != json(900); }, std::chrono::seconds(10)));

  // Keys go to the window under the pointer (Xvfb runs no window manager). A disabled
  // item's shortcut does nothing; items of a submenu that is not open still answer.
  app.xdotool({"mousemove", "900", "500"});
  app.xdotool({"key", "--delay", "100", "ctrl+d", "ctrl+o", "ctrl+shift+w", "alt+shift+a"});
  EXPECT_EQ(app.wait_heard("shell:menu", 3), (json{"open", "wrap", "about"}));
  EXPECT_EQ(app.ok("shell:menu|is_checked", {{"rid", wrap[0]}}), false) << "the shortcut toggles the check item";

  // A changed shortcut replaces the old one at once.
  ASSERT_EQ(app.invoke("shell:menu|set_accelerator", {{"rid", open[0]}, {"accelerator", "CmdOrCtrl+Shift+O"}}),
            (json{{"ok", nullptr}}));
  app.xdotool({"key", "--delay", "100", "ctrl+o", "alt+shift+a", "ctrl+shift+o"});
  EXPECT_EQ(app.wait_heard("shell:menu", 5), (json{"open", "wrap", "about", "about", "open"}));

  // Removed from the bar, an item's shortcut goes with it.
  ASSERT_EQ(app.invoke("shell:menu|remove", {{"rid", bar[0]}, {"item", wrap}}), (json{{"ok", nullptr}}));
  app.xdotool({"key", "--delay", "100", "ctrl+shift+w", "ctrl+shift+o"});
  EXPECT_EQ(app.wait_heard("shell:menu", 6), (json{"open", "wrap", "about", "about", "open", "open"}));
}

namespace {

// A window of another program at (x, y), 200 x 200, that files or text can be dragged
// from.
struct DragSource {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  std::vector<std::string> uris;  // offered as a URI list when not empty
  std::string text;               // else offered as text
  int started = 0, ended = 0, failed = 0;

  DragSource(int x, int y) {
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
    gtk_window_move(GTK_WINDOW(window), x, y);
    g_signal_connect(window, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer self) {
                       ++static_cast<DragSource*>(self)->started;
                     }),
                     this);
    g_signal_connect(window, "drag-data-get", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data,
                                                             guint, guint, gpointer self) {
                       auto* s = static_cast<DragSource*>(self);
                       if (!s->uris.empty()) {
                         std::vector<gchar*> list;
                         for (auto& u : s->uris) list.push_back(u.data());
                         list.push_back(nullptr);
                         gtk_selection_data_set_uris(data, list.data());
                       } else {
                         gtk_selection_data_set_text(data, s->text.c_str(), -1);
                       }
                     }),
                     this);
    g_signal_connect(window, "drag-failed", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult,
                                                           gpointer self) -> gboolean {
                       ++static_cast<DragSource*>(self)->failed;
                       return TRUE;
                     }),
                     this);
    g_signal_connect(window, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer self) {
                       ++static_cast<DragSource*>(self)->ended;
                     }),
                     this);
    gtk_widget_show_all(window);
  }
  ~DragSource() { gtk_widget_destroy(window); }

  void offer_files(const std::vector<fs::path>& files) {
    uris.clear();
    for (const auto& f : files) {
      gchar* uri = g_filename_to_uri(f.c_str(), nullptr, nullptr);
      uris.emplace_back(uri);
      g_free(uri);
    }
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(targets, 0);
    gtk_drag_source_set(window, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_source_set_target_list(window, targets);
    gtk_target_list_unref(targets);
  }
  void offer_text(const std::string& t) {
    uris.clear();
    text = t;
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(targets, 0);
    gtk_drag_source_set(window, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_source_set_target_list(window, targets);
    gtk_target_list_unref(targets);
  }
};

// Drags with the real pointer from the source window at (100, 100) through the given
// screen points, releasing at the last one; pumps this process's GTK loop meanwhile,
// since it is the source. True once the drag has ended.
bool drag(ShellPage& app, DragSource& source, const std::vector<std::pair<int, int>>& path) {
  int ended = source.ended, started = source.started;
  auto step = [&](std::vector<std::string> args) {
    app.xdotool(std::move(args));
    pump(std::chrono::milliseconds(100));
  };
  step({"mousemove", "100", "100"});
  step({"mousedown", "1"});
  // Past GTK's drag threshold until the source has begun the drag.
  int wiggle = 0;
  if (!pump(std::chrono::seconds(20), [&] {
        step({"mousemove", std::to_string(110 + wiggle % 20), std::to_string(110 + wiggle % 20)});
        ++wiggle;
        return source.started > started;
      })) {
    step({"mouseup", "1"});
    return false;
  }
  int x = 120, y = 120;
  for (auto [tx, ty] : path) {
    for (int i = 1; i <= 4; ++i) step({"mousemove", std::to_string(x + (tx - x) * i / 4), std::to_string(y + (ty - y) * i / 4)});
    x = tx;
    y = ty;
  }
  step({"mouseup", "1"});
  return pump(std::chrono::seconds(20), [&] { return source.ended > ended; });
}

}  // namespace

TEST(WindowInput, FilesDroppedOnTheWindowReachThePage) {
  ShellPage app;
  app.start();
  for (const char* e : {"shell:drag-enter", "shell:drag-over", "shell:drag-drop", "shell:drag-leave"})
    ASSERT_TRUE(app.record(e)) << e;
  auto env = app.env();
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  DragSource source(20, 20);  // left of the centred main window (x 260 to 1660)
  pump(std::chrono::milliseconds(300));
  fs::path one = app.home.path() / "report one.txt", two = app.home.path() / "\u00fcbersicht.csv";
  write_file(one, "1");
  write_file(two, "2");
  json paths = {one.string(), two.string()};

  // Dropped at 900, 500 on the screen: 640, 410 in the page's view.
  source.offer_files({one, two});
  ASSERT_TRUE(drag(app, source, {{700, 300}, {900, 500}}));
  auto dropped = app.wait_heard("shell:drag-drop", 1);
  ASSERT_EQ(dropped.size(), 1u) << read_file(app_log(app));
  EXPECT_EQ(dropped[0], (json{{"paths", paths}, {"position", {{"x", 640}, {"y", 410}}}}));
  EXPECT_EQ(source.failed, 0) << "the source learns that its files were taken";
  auto entered = app.heard("shell:drag-enter");
  ASSERT_EQ(entered.size(), 1u) << entered;
  EXPECT_EQ(entered[0]["paths"], paths);
  auto over = app.heard("shell:drag-over");
  ASSERT_FALSE(over.empty());
  EXPECT_EQ(over.back(), (json{{"position", {{"x", 640}, {"y", 410}}}}));
  EXPECT_EQ(app.wd->url(), "halvane://app/index.html") << "the page stays where it was";

  // Carried over the window and back out: the page hears it leave, and nothing drops.
  ASSERT_TRUE(drag(app, source, {{900, 500}, {100, 100}}));
  EXPECT_EQ(app.wait_heard("shell:drag-leave", 1), (json{nullptr})) << "one leave: none came with the drop";
  EXPECT_EQ(app.heard("shell:drag-enter").size(), 2u);
  EXPECT_EQ(app.heard("shell:drag-drop").size(), 1u);
  EXPECT_EQ(source.failed, 1);

  // Text is no file: it stays with the page's own drop handling.
  app.wd->run(R"(const t = document.createElement('textarea');
    t.id = 'drop-here';
    t.style = 'position: fixed; left: 0; top: 0; width: 100vw; height: 100vh; z-index: 2147483647';
    document.body.appendChild(t);)");
  source.offer_text("dropped text");
  ASSERT_TRUE(drag(app, source, {{900, 500}}));
  EXPECT_TRUE(poll_until([&] { return app.wd->run("return document.getElementById('drop-here').value;") == "dropped text"; },
                         std::chrono::seconds(20)))
      << app.wd->run("return document.getElementById('drop-here').value;");
  EXPECT_EQ(app.heard("shell:drag-enter").size(), 2u);
  EXPECT_EQ(app.heard("shell:drag-drop").size(), 1u);
  EXPECT_EQ(read_file(app_log(app)).find("[navigation] blocked"), std::string::npos) << read_file(app_log(app));
}

TEST(WindowInput, OwnCommandsFromAPageThatIsNotOursAreRefusedByTheAccessRules) {
  ShellPage app;
  app.start();
  // A blank page passes the navigation guard, and the message channel of the view is
  // open to it, but it is not one of the application's pages.
  app.wd->navigate("about:blank");
  ASSERT_TRUE(poll_until([&] { return app.wd->url() == "about:blank"; })) << app.wd->url();
  auto send = [&](const json& message) {
    return app.wd->run_async(R"(const done = arguments[arguments.length - 1];
      window.webkit.messageHandlers.halvane.postMessage(arguments[0])
        .then((r) => done(JSON.parse(r)), (e) => done({rejected: String(e)}));)",
                             {message.dump()});
  };
  struct Case {
    json message, answer;
  } cases[] = {
      {{{"cmd", "get_log_path"}}, {{"ok", false}, {"error", "Command get_log_path not allowed by ACL"}}},
      {{{"cmd", "frontend_log"}, {"args", {{"level", "info"}, {"message", "from outside"}}}},
       {{"ok", false}, {"error", "Command frontend_log not allowed by ACL"}}},
      {{{"cmd", "no_such_command"}}, {{"ok", false}, {"error", "Command no_such_command not allowed by ACL"}}},
      {{{"cmd", "shell:window|title"}}, {{"ok", false}, {"error", "Command shell:window|title not allowed by ACL"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.message), c.answer) << c.message;
  EXPECT_EQ(read_file(app_log(app)).find("from outside"), std::string::npos);

  // Back on the application's own page, the same commands work.
  app.wd->navigate("halvane://app/index.html");
  app.wait_for_page();
  EXPECT_TRUE(app.invoke("get_log_path").contains("ok"));
}

// Fontconfig keeps the configuration it loads for the life of the process, by design;
// GTK in this process loads it once it starts a drag.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
