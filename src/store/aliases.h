#pragma once
// Three small settings of the front end: tenant aliases (`aliases.json`, plain JSON
// object of tenant id to alias), the theme (`theme.json`, {"theme": name}) and the
// routing configurations (`routing_configs.enc`, a sealed JSON object the back end
// only stores). Plain files are pretty-printed with two-space indentation and written
// atomically.
//
// Readers of aliases and theme never fail (a missing or malformed file reads as an
// empty map or the default theme); a save over a malformed file sets it aside first
// (store_edit.h). Blocking file I/O; the commands hold the file's lock across
// load, change and save.

#include "core/result.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace halvane::store {

inline constexpr std::string_view kAliasesFileName = "aliases.json";
inline constexpr std::string_view kThemeFileName = "theme.json";
inline constexpr std::string_view kRoutingConfigsFileName = "routing_configs.enc";
inline constexpr std::string_view kDefaultTheme = "catppuccin_mocha";
inline constexpr std::string_view kRoutingNotAMapText = "Routing configuration must be a project map";

using AliasMap = std::map<std::string, std::string>;

std::filesystem::path aliases_path();
AliasMap load_aliases();
// Failures: the system's error text.
core::Result<void> save_aliases(const AliasMap& aliases);
core::Result<void> set_alias(const std::string& tenant_id, const std::string& alias);
core::Result<void> delete_alias(const std::string& tenant_id);

std::string get_theme();
core::Result<void> set_theme(const std::string& name);

// The stored value ({} when none), or the text of load_store_json.
core::Result<nlohmann::json> load_routing_configs();
// "Routing configuration must be a project map" for anything but an object.
core::Result<void> save_routing_configs(const nlohmann::json& configs);

}  // namespace halvane::store
