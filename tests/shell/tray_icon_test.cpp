// The tray icon facilities against a desktop's side of the StatusNotifierItem
// protocol: a private session bus (dbus-daemon) and a StatusNotifierWatcher served by
// this test over GDBus. The test reads the item and its com.canonical.dbusmenu menu
// over the bus as a panel would, and clicks its menu items.

#include "shell_page.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace halvane::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A session bus of the test's own, with no services to start.
class PrivateBus {
 public:
  // Starts a dbus-daemon on a socket under `dir` and returns once its address is known. The daemon
  // picks the socket name itself, so the address comes back through a pipe. It throws when the
  // pipe cannot be made or when no address arrives within 30 seconds.
  explicit PrivateBus(const fs::path& dir) {
    fs::create_directories(dir);
    fs::path config = dir / "bus.conf";
    // The `allow` rules matter: without `allow own` the daemon would refuse the watcher its
    // well-known name, and without `allow send_destination` method calls between the test and the
    // program would be turned away.
    write_file(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig><type>session</type><listen>unix:dir=" + dir.string() + "</listen>"
                       "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    // The daemon gets the pipe's write end as a plain descriptor number, so that descriptor has to
    // be open under the same number in the child. `--nofork` keeps the daemon in the process that
    // `daemon_` stands for, instead of a detached one.
    daemon_ = Child({"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                     "--print-address=" + std::to_string(fds[1])},
                    {}, "/dev/null", fds[1]);
    // The parent gives up its copy of the write end. If the daemon exits early, the read below
    // then sees end of file at once, where an open copy here would hold it until the deadline.
    close(fds[1]);
    auto deadline = Clock::now() + std::chrono::seconds(30);
    // Reads one byte at a time up to the newline, which is not kept. The time left is worked out
    // again for each byte, so the 30 seconds cover the whole line. A timeout, an error or end of
    // file leaves the loop early.
    for (char c = 0; c != '\n';) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fds[0], POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0 || read(fds[0], &c, 1) != 1) break;
      if (c != '\n') address_.push_back(c);
    }
    close(fds[0]);
    if (address_.empty()) throw std::runtime_error("dbus-daemon did not report its address");
  }
  const std::string& address() const { return address_; }

 private:
  Child daemon_;
  std::string address_;
};

// Opens a private connection and hands the caller the reference to it. The MESSAGE_BUS flag makes
// GDBus say hello to the daemon, which gives the connection its unique name. The error text is
// copied before the GError is freed, since the exception outlives it.
GDBusConnection* connect_to(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!c) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot connect to the test bus: " + message);
  }
  return c;
}

// GDBus checks incoming calls against this description before they reach the handlers in
// `Watcher::run`, so those can unpack the arguments without testing their types. A method or
// property added here needs a matching branch there.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Where an item is reached on the bus: the connection that serves it and its object path there.
// `Panel` needs both for its calls.
struct Item {
  std::string bus_name, path;
};

// The desktop's StatusNotifierWatcher, with a host registered, on a thread of its own.
class Watcher {
 public:
  // Returns only when the bus has granted the name, so a program started afterwards finds the
  // watcher in place. When that fails, the destructor will not run for the half-built object, so
  // the thread is joined here; destroying a joinable `std::thread` would end the process. The lock
  // is released first because `stop()` takes the same mutex, and so does the thread on its way
  // out.
  explicit Watcher(const std::string& address) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return owned_ || failed_; });
    if (!owned_) {
      lock.unlock();
      stop();
      throw std::runtime_error("the watcher could not take its name");
    }
  }
  ~Watcher() { stop(); }
  // Returns a copy, as the watcher's thread may add an item while the test still looks at the
  // list.
  std::vector<Item> items() {
    std::lock_guard lock(m_);
    return items_;
  }

 private:
  // Asks the thread to finish and waits for it. `stopping_` covers a request that comes before
  // `run` has published its loop; otherwise the loop is told to quit. The mutex is let go before
  // the join, because `run` needs it to clear `loop_`.
  void stop() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
      if (loop_) g_main_loop_quit(loop_);
    }
    if (thread_.joinable()) thread_.join();
  }
  // The thread's body: connect, export the object, request the name, serve until told to stop,
  // then take it all down. The new context is made the thread's default before anything is
  // registered, since GDBus delivers callbacks to the context that was the default at
  // registration. Without that they would go to the global context, which this thread does not
  // run, and `owned_` would stay false.
  void run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* c = nullptr;
    try {
      c = connect_to(address);
    } catch (const std::exception&) {
      std::lock_guard lock(m_);
      failed_ = true;
      cv_.notify_all();
    }
    if (!c) {
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // The handlers are lambdas without captures, turned into C function pointers by the `+`; the
    // watcher reaches them as the user data given at registration.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection* c, const gchar* sender, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
          auto* w = static_cast<Watcher*>(self);
          if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            // `&s` lends the string from `params` without copying it. It is valid during this
            // call, and `Item` keeps its own copy.
            g_variant_get(params, "(&s)", &service);
            // An item names either its object path (on the caller's connection) or
            // a bus name (at the protocol's default path).
            Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
            {
              std::lock_guard lock(w->m_);
              w->items_.push_back(item);
            }
            // Name and path are joined without a separator, as the path brings its own slash:
            // `:1.5` and `/StatusNotifierItem` give `:1.5/StatusNotifierItem`. The property below
            // lists items in the same form.
            std::string registered = item.bus_name + item.path;
            g_dbus_connection_emit_signal(c, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                          "StatusNotifierItemRegistered", g_variant_new("(s)", registered.c_str()),
                                          nullptr);
          }
          // Answers both methods with an empty reply. A host registration needs nothing more,
          // because the watcher reports a host from the start. Without a reply the caller would
          // wait until its call timed out.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
            gpointer self) -> GVariant* {
          auto* w = static_cast<Watcher*>(self);
          std::string_view p = property;
          if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (p == "ProtocolVersion") return g_variant_new_int32(0);
          // What remains is the list of registered items, since GDBus asks only for properties
          // named in the XML. `items()` takes the mutex itself, so this handler must not hold it
          // already.
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
          for (const auto& i : w->items()) g_variant_builder_add(&b, "s", (i.bus_name + i.path).c_str());
          return g_variant_builder_end(&b);
        },
        nullptr,
        {}};
    // The object is exported before the name is requested, so a program that reacts to the name's
    // appearance finds something to call.
    g_dbus_connection_register_object(c, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    // One of these callbacks wakes the constructor. Both run from the main loop below, so no
    // answer arrives until it is running. The second is called when the name is refused and also
    // when it is lost later, for instance with the connection.
    g_bus_own_name_on_connection(
        c, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer self) {
          auto* w = static_cast<Watcher*>(self);
          std::lock_guard lock(w->m_);
          w->owned_ = true;
          w->cv_.notify_all();
        },
        +[](GDBusConnection*, const gchar*, gpointer self) {
          auto* w = static_cast<Watcher*>(self);
          std::lock_guard lock(w->m_);
          w->failed_ = true;
          w->cv_.notify_all();
        },
        this, nullptr);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    bool stop_now = false;
    {
      // Publishing the loop and reading `stopping_` under one lock lets a stop request made
      // earlier be noticed here, when `stop()` had no loop to quit yet.
      std::lock_guard lock(m_);
      loop_ = loop;
      stop_now = stopping_;
    }
    if (!stop_now) g_main_loop_run(loop);
    {
      // Cleared under the lock before the loop is released, so that `stop()` cannot quit a loop
      // that is already gone.
      std::lock_guard lock(m_);
      loop_ = nullptr;
    }
    g_main_loop_unref(loop);
    // The connection is closed while its context still exists. The iterations below then deliver
    // what is still queued; those callbacks use the watcher, which is alive because `stop()` is
    // waiting in the join.
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    g_dbus_node_info_unref(node);
    while (g_main_context_pending(context)) g_main_context_iteration(context, FALSE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Started in the constructor's body and not in an initializer, because `run` uses the members
  // declared after this one.
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  // Null except between the loop's creation and its end in `run`; guarded by `m_`.
  GMainLoop* loop_ = nullptr;
  // Guarded by `m_`. The watcher's thread sets the first two and signals `cv_`; `stop()` sets the
  // third.
  bool owned_ = false, failed_ = false, stopping_ = false;
  std::vector<Item> items_;
};

// Turns a D-Bus value into JSON for comparison and leaves the caller's reference alone. Types
// without a branch here become GVariant's text form with type marks, so an empty string array
// reads `@as []`.
json to_json(GVariant* v) {
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    return g_variant_get_string(v, nullptr);
  // `gboolean` is an int; the comparison makes it a JSON boolean and not the number 1 or 0.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) return g_variant_get_boolean(v) != FALSE;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    // A boxed value is unwrapped by recursion, so the result shows the content and not the box.
    GVariant* inner = g_variant_get_variant(v);
    json out = to_json(inner);
    g_variant_unref(inner);
    return out;
  }
  gchar* text = g_variant_print(v, TRUE);
  json out = std::string(text);
  g_free(text);
  return out;
}

// A panel's view of the item: its properties, and its menu as dbusmenu lays it out.
class Panel {
 public:
  explicit Panel(const std::string& address) : c_(connect_to(address)) {}
  ~Panel() {
    g_dbus_connection_close_sync(c_, nullptr, nullptr);
    g_object_unref(c_);
  }

  // The item's properties; an object with "error" when the call fails.
  json properties(const Item& item) {
    GVariant* r = call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "GetAll",
                       g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    if (!r) return json{{"error", last_error_}};
    json out = json::object();
    GVariantIter* it = nullptr;
    g_variant_get(r, "(a{sv})", &it);
    // `g_variant_iter_loop` releases the previous value on each turn and the last one when it runs
    // out, so nothing is unreferenced here. Leaving the loop early would leave a value to release.
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_loop(it, "{&sv}", &key, &value)) out[key] = to_json(value);
    g_variant_iter_free(it);
    g_variant_unref(r);
    return out;
  }

  // The menu tree: each entry its dbusmenu properties plus "id" and "children".
  json menu(const Item& item) {
    std::string path = properties(item).value("Menu", "");
    // Asks for the layout from the root entry (0), at unlimited depth (-1), with an empty name
    // list that stands for all properties.
    GVariant* r = call(item.bus_name, path, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!r) return json{{"error", last_error_}};
    // Child 0 of the reply is the layout's revision; the tree is child 1.
    GVariant* layout = g_variant_get_child_value(r, 1);
    json out = entry(layout);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }

  // Clicks the menu entry `id` as a panel does when the operator chooses it.
  bool click(const Item& item, int id) {
    std::string path = properties(item).value("Menu", "");
    // True means that the program answered the call, not that the page has heard of the click.
    // Tests wait for the event separately.
    GVariant* r = call(item.bus_name, path, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
    return r != nullptr;
  }

 private:
  // Converts one `(ia{sv}av)` node and, by recursion, those below it. The `@` formats hand out new
  // references, released at the end. "children" is set even when there are none, so a leaf and a
  // submenu can be read alike.
  static json entry(GVariant* v) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(v, "(i@a{sv}@av)", &id, &props, &children);
    json out = {{"id", id}};
    GVariantIter it;
    g_variant_iter_init(&it, props);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_loop(&it, "{&sv}", &key, &value)) out[key] = to_json(value);
    json list = json::array();
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      // Each child comes boxed in a variant, so there are two references to drop: the box and the
      // node inside it.
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      list.push_back(entry(child));
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    out["children"] = list;
    g_variant_unref(props);
    g_variant_unref(children);
    return out;
  }

  // Makes one blocking call, with a limit of 30 seconds. The caller owns the reply; null means
  // failure, with the reason in `last_error_`.
  GVariant* call(const std::string& name, const std::string& path, const char* iface, const char* method,
                 GVariant* params) {
    // A path read from a failed call is empty; GDBus refuses it without an error.
    if (!g_variant_is_object_path(path.c_str())) {
      // `params` arrives floating, and a GDBus call would take it over. As no call is made on this
      // path, it is sunk and released by hand.
      g_variant_unref(g_variant_ref_sink(params));
      last_error_ = "not an object path: `" + path + "`";
      return nullptr;
    }
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(c_, name.c_str(), path.c_str(), iface, method, params, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    if (!r) {
      last_error_ = error ? error->message : "the call failed";
      if (error) g_error_free(error);
    }
    return r;
  }

  GDBusConnection* c_;
  std::string last_error_;
};

// The labels of a menu level, with a "-" for a separator.
std::vector<std::string> labels(const json& level) {
  std::vector<std::string> out;
  // An error object from `Panel::menu` has no "children" and gives an empty list. An entry with
  // neither a label nor the separator type shows as "?".
  for (const auto& e : level.value("children", json::array()))
    out.push_back(e.value("type", "") == "separator" ? "-" : e.value("label", "?"));
  return out;
}

// Looks at the direct children only and returns the first match, or null. The pointer leads into
// `level`, so that JSON must outlive it and stay unchanged.
const json* find_entry(const json& level, const std::string& label) {
  if (!level.contains("children")) return nullptr;
  for (const auto& e : level.at("children"))
    if (e.value("label", "") == label) return &e;
  return nullptr;
}

// RGBA pixels of `image`, read from a PNG file.
std::vector<int> png_pixels(const fs::path& file, int& width, int& height) {
  // A file that is missing or cannot be decoded gives an empty vector and leaves `width` and
  // `height` as they were.
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (!pb) return {};
  width = gdk_pixbuf_get_width(pb);
  height = gdk_pixbuf_get_height(pb);
  std::vector<int> out;
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  int stride = gdk_pixbuf_get_rowstride(pb), channels = gdk_pixbuf_get_n_channels(pb);
  // Rows may be padded, so the offset uses the stride and not width times channels. In a 2 x 1
  // RGBA image the alpha of the second pixel is at 0 + 1 * 4 + 3 = 7. An image without alpha gets
  // 255 as its fourth value, so the result has four numbers per pixel.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int ch = 0; ch < 4; ++ch) out.push_back(ch < channels ? px[y * stride + x * channels + ch] : 255);
  g_object_unref(pb);
  return out;
}

// The item names its icon by folder and bare name, so `/tmp/a` and `b` lead to `/tmp/a/b.png`.
fs::path icon_file(const json& props) {
  return fs::path(props.value("IconThemePath", "")) / (props.value("IconName", "") + ".png");
}

struct TrayApp : ShellPage {
  // An image resource of the page's window from 2 x 1 RGBA pixels.
  json image(const std::vector<int>& rgba) {
    return ok("shell:image|from_rgba", {{"rgba", rgba}, {"width", 2}, {"height", 1}});
  }
  // The answer's first element serves the tests as the resource id, while the whole answer is what
  // goes into the "items" of a menu or submenu.
  json menu_item(const std::string& kind, const json& options) {
    return ok("shell:menu|create", {{"kind", kind}, {"options", options}});
  }
};

}  // namespace

TEST(TrayIcon, RegistersWithTheWatcherAndShowsItsIconTooltipAndMenu) {
  TrayApp app;
  PrivateBus bus(app.home.path() / "bus");
  Watcher watcher(bus.address());
  // The program learns the bus address from its environment, so the bus has to be up before it
  // starts. The watcher is there already too; the next test covers the opposite order.
  app.start({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  Panel panel(bus.address());

  // The second pixel has an alpha of 128, so the later comparison also shows that transparency
  // reaches the icon file unchanged.
  const std::vector<int> red = {255, 0, 0, 255, 0, 0, 255, 128};
  const std::vector<int> green = {0, 255, 0, 255, 0, 255, 0, 255};
  auto red_image = app.image(red);
  auto open = app.menu_item("MenuItem", {{"id", "open"}, {"text", "Open"}});
  auto wrap = app.menu_item("Check", {{"id", "wrap"}, {"text", "Wrap"}, {"checked", true}});
  auto separator = app.menu_item("Predefined", {{"id", "sep"}, {"item", "Separator"}});
  auto about = app.menu_item("MenuItem", {{"id", "about"}, {"text", "About"}});
  auto more = app.menu_item("Submenu", {{"id", "more"}, {"text", "More"}, {"items", {about}}});
  auto off = app.menu_item("MenuItem", {{"id", "off"}, {"text", "Unavailable"}, {"enabled", false}});
  auto menu = app.menu_item("Menu", {{"items", {open, wrap, separator, more, off}}});
  // Recording starts before the first click, so that no event is missed.
  ASSERT_TRUE(app.record("shell:menu"));

  auto made = app.ok("shell:tray|create", {{"options",
                                            {{"id", "main-tray"},
                                             {"icon", red_image},
                                             {"menu", menu},
                                             {"tooltip", "Halvane: 2 sessions"},
                                             {"title", "2"}}}});
  ASSERT_TRUE(made.is_array() && made.size() == 2) << made;
  EXPECT_EQ(made[1], "main-tray");
  json rid = made[0];

  ASSERT_TRUE(poll_until([&] { return watcher.items().size() == 1; }, std::chrono::seconds(30)))
      << "the item did not register with the watcher";
  Item item = watcher.items()[0];
  // Unique bus names start with a colon. One is seen here when the item registers with an object
  // path, for which the watcher fills in the sender.
  EXPECT_EQ(item.bus_name[0], ':') << "registered from the program's own connection";
  json props;
  // `props` is assigned inside the condition, so the checks that follow read the very answer that
  // satisfied it.
  ASSERT_TRUE(poll_until([&] { return (props = panel.properties(item)).value("Status", "") == "Active"; })) << props;
  EXPECT_TRUE(props.value("Id", "").starts_with("com.tidewell.app")) << props;
  EXPECT_EQ(props.value("Category", ""), "ApplicationStatus");
  // The two texts swap places on the bus: the tooltip appears as the item's Title, and the title
  // option as the label beside the icon.
  EXPECT_EQ(props.value("Title", ""), "Halvane: 2 sessions");
  EXPECT_EQ(props.value("IconAccessibleDesc", ""), "Halvane: 2 sessions");
  EXPECT_EQ(props.value("XAyatanaLabel", ""), "2");
  fs::path first_icon = icon_file(props);
  EXPECT_EQ(first_icon.string().rfind(app.home.path().string(), 0), 0u) << "in the user's temporary folder: " << first_icon;
  int w = 0, h = 0;
  EXPECT_EQ(png_pixels(first_icon, w, h), red) << first_icon;
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);

  json layout = panel.menu(item);
  EXPECT_EQ(labels(layout), (std::vector<std::string>{"Open", "Wrap", "-", "More", "Unavailable"})) << layout;
  const json* wrap_entry = find_entry(layout, "Wrap");
  const json* more_entry = find_entry(layout, "More");
  const json* off_entry = find_entry(layout, "Unavailable");
  const json* open_entry = find_entry(layout, "Open");
  ASSERT_TRUE(wrap_entry && more_entry && off_entry && open_entry) << layout;
  EXPECT_EQ(wrap_entry->value("toggle-type", ""), "checkmark");
  // The fallback -1 is neither on nor off, so a missing property fails the check. The `true` for
  // "enabled" below works the same way.
  EXPECT_EQ(wrap_entry->value("toggle-state", -1), 1);
  EXPECT_EQ(more_entry->value("children-display", ""), "submenu");
  EXPECT_EQ(labels(*more_entry), std::vector<std::string>{"About"});
  EXPECT_EQ(off_entry->value("enabled", true), false);

  // Choosing entries on the panel reaches the page as the menu's events, and the check
  // item takes the click.
  ASSERT_TRUE(panel.click(item, open_entry->value("id", 0)));
  ASSERT_TRUE(panel.click(item, wrap_entry->value("id", 0)));
  const json* about_entry = find_entry(*more_entry, "About");
  ASSERT_TRUE(about_entry) << *more_entry;
  ASSERT_TRUE(panel.click(item, about_entry->value("id", 0)));
  // The events come in click order, and the entry inside the submenu reports on the same channel
  // as the others.
  EXPECT_EQ(app.wait_heard("shell:menu", 3), (json{"open", "wrap", "about"}));
  // The item was created checked, so a single click leaves it unchecked.
  EXPECT_EQ(app.ok("shell:menu|is_checked", {{"rid", wrap[0]}}), false);

  // A change of the menu model shows on the panel.
  EXPECT_EQ(app.ok("shell:menu|set_text", {{"rid", open[0]}, {"text", "Open\u2026"}}), nullptr);
  EXPECT_TRUE(poll_until([&] {
    // A failed call gives an empty list, so emptiness is tested before `front()`.
    auto shown = labels(panel.menu(item));
    return !shown.empty() && shown.front() == "Open\u2026";
  })) << panel.menu(item);

  // Each facility call, as the panel then sees the item.
  auto green_image = app.image(green);
  // One call per row: the command, its arguments, the property to watch and the value it should
  // reach. The order counts: hiding comes before showing again, and the folder change is last, so
  // `props` ends with the icon's new place for the checks after the loop.
  struct Case {
    std::string op;
    json args;
    std::string property;
    json shown;
  } cases[] = {
      {"set_tooltip", {{"tooltip", "Halvane: idle"}}, "Title", "Halvane: idle"},
      {"set_tooltip", {{"tooltip", nullptr}}, "IconAccessibleDesc", ""},
      {"set_title", {{"title", "no sessions"}}, "XAyatanaLabel", "no sessions"},
      {"set_title", {{"title", nullptr}}, "XAyatanaLabel", ""},
      {"set_visible", {{"visible", false}}, "Status", "Passive"},
      {"set_visible", {{"visible", true}}, "Status", "Active"},
      {"set_temp_dir_path", {{"path", (app.home.path() / "icons").string()}}, "IconThemePath",
       (app.home.path() / "icons").string()},
  };
  for (const auto& c : cases) {
    json args = c.args;
    args["rid"] = rid;
    EXPECT_EQ(app.invoke("shell:tray|" + c.op, args), (json{{"ok", nullptr}})) << c.op << " " << c.args;
    // The fallback is a JSON null, which differs from an empty string, so a missing property does
    // not pass for a cleared one.
    EXPECT_TRUE(poll_until([&] { return (props = panel.properties(item)).value(c.property, json()) == c.shown; },
                           std::chrono::seconds(10)))
        << c.op << " " << c.args << " " << props;
  }
  EXPECT_FALSE(fs::exists(first_icon)) << "the icon moved to the new folder";
  EXPECT_EQ(png_pixels(icon_file(props), w, h), red);
  EXPECT_EQ(app.invoke("shell:tray|set_icon", {{"rid", rid}, {"icon", green_image}}), (json{{"ok", nullptr}}));
  // `props` still holds the answer from before the image was changed, so this is the old file's
  // path. The wait below relies on a new image getting a new path.
  fs::path moved_icon = icon_file(props);
  ASSERT_TRUE(poll_until([&] { return icon_file(props = panel.properties(item)) != moved_icon; })) << props;
  EXPECT_EQ(png_pixels(icon_file(props), w, h), green) << props;
  EXPECT_FALSE(fs::exists(moved_icon)) << "the replaced image's file is gone";
  // Without an image of its own the icon shows the window icon.
  EXPECT_EQ(app.invoke("shell:tray|set_icon", {{"rid", rid}, {"icon", nullptr}}), (json{{"ok", nullptr}}));
  // 32 * 32 pixels with 4 values each make 4096, which tells the window icon from the 2 x 1 test
  // images with their 8 values.
  ASSERT_TRUE(poll_until([&] { return png_pixels(icon_file(props = panel.properties(item)), w, h).size() == 32 * 32 * 4; }))
      << props;
  // A tray without a menu shows an empty one.
  EXPECT_EQ(app.invoke("shell:tray|set_menu", {{"rid", rid}, {"menu", nullptr}}), (json{{"ok", nullptr}}));
  EXPECT_TRUE(poll_until([&] { return labels(panel.menu(item)).empty(); })) << panel.menu(item);
  // Taking the menu off the tray did not destroy it: the same resource is attached again and shows
  // its five entries.
  EXPECT_EQ(app.invoke("shell:tray|set_menu", {{"rid", rid}, {"menu", menu}}), (json{{"ok", nullptr}}));
  EXPECT_TRUE(poll_until([&] { return labels(panel.menu(item)).size() == 5; })) << panel.menu(item);

  // What the indicator cannot show is kept and answered.
  EXPECT_EQ(app.invoke("shell:tray|set_icon_as_template", {{"rid", rid}, {"asTemplate", true}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(app.invoke("shell:tray|set_show_menu_on_left_click", {{"rid", rid}, {"onLeft", false}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(app.ok("shell:tray|get_by_id", {{"id", "main-tray"}}), rid);
  EXPECT_EQ(app.ok("shell:tray|get_by_id", {{"id", "other"}}), nullptr);

  // Calls that must be refused, with the exact error text. The `set_menu` row passes a plain menu
  // item where a menu is needed, so the message carries that item's resource id.
  struct Refusal {
    std::string op;
    json args;
    std::string error;
  } refusals[] = {
      {"create", {{"options", {{"id", "main-tray"}}}},
       "invalid args for shell:tray|create: a tray icon with id `main-tray` already exists"},
      {"set_title", {{"rid", 7}, {"title", "x"}}, "invalid args for shell:tray|set_title: resource id 7 is not a tray icon"},
      {"set_menu", {{"rid", rid}, {"menu", open}},
       fmt::format("invalid args for shell:tray|set_menu: resource id {} holds no items", open[0].get<int>())},
      {"set_icon", {{"rid", rid}, {"icon", 999}}, "invalid args for shell:tray|set_icon: the icon is not an image of this window"},
      {"set_temp_dir_path", {{"rid", rid}, {"path", "icons"}},
       "invalid args for shell:tray|set_temp_dir_path: `icons` is not an absolute path"},
      {"set_visible", {{"rid", rid}}, "invalid args for shell:tray|set_visible: missing argument `visible`"},
      {"remove_by_id", {{"id", "other"}}, "invalid args for shell:tray|remove_by_id: no tray icon with id `other`"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(app.invoke("shell:tray|" + r.op, r.args), (json{{"error", r.error}})) << r.op << " " << r.args;

  // Removed: the item leaves the bus and its icon file goes.
  fs::path last_icon = icon_file(props);
  EXPECT_EQ(app.invoke("shell:tray|remove_by_id", {{"id", "main-tray"}}), (json{{"ok", nullptr}}));
  // With the item gone the property call fails, which `Panel::properties` reports as an object
  // with "error".
  EXPECT_TRUE(poll_until([&] { return panel.properties(item).contains("error"); })) << panel.properties(item);
  EXPECT_FALSE(fs::exists(last_icon));
  EXPECT_EQ(app.ok("shell:tray|get_by_id", {{"id", "main-tray"}}), nullptr);
}

TEST(TrayIcon, WithoutAWatcherTheIconWaitsAndRegistersWhenOneStarts) {
  TrayApp app;
  PrivateBus bus(app.home.path() / "bus");
  app.start({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  auto made = app.ok("shell:tray|create", {{"options", {{"id", "t"}, {"tooltip", "waiting"}}}});
  ASSERT_TRUE(made.is_array()) << made;
  // The title changes while no panel can see the icon; the last check of this test shows that it
  // was kept and not dropped.
  EXPECT_EQ(app.invoke("shell:tray|set_title", {{"rid", made[0]}, {"title", "1"}}), (json{{"ok", nullptr}}));

  // Starting the watcher makes its name appear on the bus, which is the program's cue to register
  // the waiting item.
  Watcher watcher(bus.address());
  ASSERT_TRUE(poll_until([&] { return watcher.items().size() == 1; }, std::chrono::seconds(30)))
      << "the item did not register when the watcher started";
  Panel panel(bus.address());
  json props;
  EXPECT_TRUE(poll_until([&] { return (props = panel.properties(watcher.items()[0])).value("Title", "") == "waiting"; }))
      << props;
  EXPECT_EQ(props.value("XAyatanaLabel", ""), "1");
}

TEST(TrayIcon, WithoutASessionBusTheCallsStillAnswer) {
  TrayApp app;
  app.start();  // desktop_env() points the bus at a path where none listens
  auto made = app.ok("shell:tray|create", {{"options", {{"id", "t"}, {"tooltip", "x"}}}});
  ASSERT_TRUE(made.is_array()) << made;
  // The rows need a real image and a real menu, made through the page as the list is built. The
  // tray's resource id is added to each in the loop.
  for (const auto& [op, args] : std::vector<std::pair<std::string, json>>{
           {"set_icon", {{"icon", app.image({1, 2, 3, 4, 5, 6, 7, 8})}}},
           {"set_tooltip", {{"tooltip", "y"}}},
           {"set_visible", {{"visible", false}}},
           {"set_menu", {{"menu", app.menu_item("Menu", json::object())}}}}) {
    json a = args;
    a["rid"] = made[0];
    EXPECT_EQ(app.invoke("shell:tray|" + op, a), (json{{"ok", nullptr}})) << op;
  }
  // Removal is answered as well, and the unrelated command after it shows that the program still
  // serves the page.
  EXPECT_EQ(app.invoke("shell:tray|remove_by_id", {{"id", "t"}}), (json{{"ok", nullptr}}));
  EXPECT_TRUE(app.invoke("get_log_path").contains("ok")) << "the program carries on";
}
