#pragma once
// Reading a built-in facility call: its arguments, the window it names, and the JSON
// shapes of positions and sizes in its answers. Main thread only.
//
// A missing or mistyped argument throws ArgFailure; run_facility answers the call with
// "invalid args for {identifier}: {why}".

#include "shell/host.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

namespace halvane::shell {

struct ArgFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <class T>
T arg(const FacilityCall& c, const char* key) {
  if (!c.args.is_object() || !c.args.contains(key)) throw ArgFailure(fmt::format("missing argument `{}`", key));
  try {
    return c.args.at(key).get<T>();
  } catch (const nlohmann::json::exception&) {
    throw ArgFailure(fmt::format("invalid argument `{}`", key));
  }
}

template <class T>
std::optional<T> opt_arg(const FacilityCall& c, const char* key) {
  if (!c.args.is_object() || !c.args.contains(key) || c.args.at(key).is_null()) return std::nullopt;
  return arg<T>(c, key);
}

inline const nlohmann::json& options_of(const FacilityCall& c) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  if (c.args.is_object() && c.args.contains("options") && c.args["options"].is_object()) return c.args["options"];
  return kEmpty;
}

// The window named by the "label" argument, else the calling window.
inline HostWindow& target_window(const FacilityCall& c) {
  auto label = opt_arg<std::string>(c, "label");
  if (!label) return c.caller;
  HostWindow* w = c.shell.find(*label);
  if (!w) throw ArgFailure(fmt::format("window not found: {}", *label));
  return *w;
}

inline GdkWindow* gdk_of(HostWindow& w) { return gtk_widget_get_window(GTK_WIDGET(w.window)); }
inline int scale_of(HostWindow& w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w.window)); }

inline nlohmann::json position(int x, int y) { return nlohmann::json{{"x", x}, {"y", y}}; }
inline nlohmann::json size(int w, int h) { return nlohmann::json{{"width", w}, {"height", h}}; }

}  // namespace halvane::shell
