// The shell's built-in facilities: what a granted "shell:<group>|<operation>" call
// does. Main thread only. Arguments are read from the call's JSON object; a missing or
// mistyped argument fails the call with "invalid args for {identifier}: {why}".
// Each group of calls lives in its own file (facility_groups.h); this one holds the
// application and event calls, the resource handles every group shares, and the lookup.

#include "core/events.h"
#include "shell/facility_call.h"
#include "shell/facility_groups.h"
#include "shell/menu_model.h"
#include "shell/menu_widgets.h"
#include "shell/tray_icon.h"

namespace halvane::shell {

using nlohmann::json;

namespace {

void add_app_facilities(FacilityTable& t) {
  // application information
  t["shell:app|name"] = [](FacilityCall& c, std::string_view) { c.reply->ok(c.shell.context().package.product_name); };
  t["shell:app|version"] = [](FacilityCall& c, std::string_view) { c.reply->ok(c.shell.context().package.version); };
  t["shell:app|identifier"] = [](FacilityCall& c, std::string_view) { c.reply->ok(c.shell.context().config.identifier); };
  // Built from source: no installer package to name.
  t["shell:app|package_kind"] = [](FacilityCall& c, std::string_view) { c.reply->ok(nullptr); };
  t["shell:app|framework_version"] = [](FacilityCall& c, std::string_view) {
    c.reply->ok(fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                            webkit_get_micro_version()));
  };
  auto listen = [](FacilityCall& c, std::string_view) {
    auto event = arg<std::string>(c, "event");
    if (!core::is_valid_event_name(event)) throw ArgFailure(fmt::format("invalid event name `{}`", event));
    std::int64_t id = c.shell.next_listener_id();
    c.caller.listeners[id] = event;
    c.reply->ok(id);
  };
  auto unlisten = [](FacilityCall& c, std::string_view) {
    c.caller.listeners.erase(arg<std::int64_t>(c, "eventId"));
    c.reply->ok(nullptr);
  };
  t["shell:app|listen"] = listen;
  t["shell:app|unlisten"] = unlisten;
  // events
  t["shell:event|listen"] = listen;
  t["shell:event|unlisten"] = unlisten;
  t["shell:event|emit"] = [](FacilityCall& c, std::string_view) {
    auto event = arg<std::string>(c, "event");
    if (!core::is_valid_event_name(event)) throw ArgFailure(fmt::format("invalid event name `{}`", event));
    c.shell.events().emit(event, c.args.value("payload", json(nullptr)));
    c.reply->ok(nullptr);
  };
  t["shell:event|emit_to"] = [](FacilityCall& c, std::string_view) {
    auto event = arg<std::string>(c, "event");
    auto target = arg<std::string>(c, "target");
    if (!core::is_valid_event_name(event)) throw ArgFailure(fmt::format("invalid event name `{}`", event));
    c.shell.deliver_event(event, c.args.value("payload", json(nullptr)), &target);
    c.reply->ok(nullptr);
  };
}

// Images, menus and tray icons draw their ids from disjoint ranges, so one close
// serves them all.
void add_resource_facilities(FacilityTable& t) {
  t["shell:resources|close"] = [](FacilityCall& c, std::string_view) {
    auto rid = arg<std::uint32_t>(c, "rid");
    if (!c.caller.resources.erase(rid) && !menu_nodes().erase(rid) && !tray_icons().erase(rid))
      throw ArgFailure(fmt::format("resource id {} is invalid", rid));
    refresh_menu_bars(c.shell);
    c.reply->ok(nullptr);
  };
}

const FacilityTable& handlers() {
  static const FacilityTable table = [] {
    FacilityTable t;
    add_app_facilities(t);
    add_dialog_facilities(t);
    add_path_facilities(t);
    add_image_facilities(t);
    add_resource_facilities(t);
    add_window_facilities(t);
    add_menu_facilities(t);
    add_tray_facilities(t);
    add_drag_facilities(t);
    add_clipboard_facilities(t);
    add_capture_facilities(t);
    return t;
  }();
  return table;
}

}  // namespace

void run_facility(std::string_view id, FacilityCall& call) {
  const auto& table = handlers();
  auto it = table.find(id);
  try {
    if (it != table.end()) return it->second(call, id);
    call.reply->fail(fmt::format("NOT_BUILT: {} is not built yet", id));
  } catch (const ArgFailure& e) {
    call.reply->fail(fmt::format("invalid args for {}: {}", id, e.what()));
  }
}

}  // namespace halvane::shell
