#pragma once
// Discovery of settings that older front ends kept in the web view's own local
// storage: the gateway connector's URL, token and display id (environment variables
// take precedence) and the list of manual instances.
//
// The storage files (".ldb" and ".log" in the web view's LevelDB folder) are searched
// as raw text, decoded as UTF-8 with U+FFFD for invalid bytes: nothing is parsed or
// decompressed, so only values stored in their one-byte form are found. Only regular
// files are read (a link, FIFO, socket or device is passed by); nothing is written,
// logged or kept. Missing or unreadable folders and files are skipped in silence.
//
// Blocking file reads; thread-safe; call from a task or the blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::store {

inline constexpr std::string_view kLegacyGatewayUrlKey = "connectorGatewayUrl";
inline constexpr std::string_view kLegacyAuthTokenKey = "connectorAuthToken";
inline constexpr std::string_view kLegacyDisplayIdKey = "connectorDisplayId";
inline constexpr std::string_view kLegacyManualInstancesKey = "manualInstances";

// <local app data>/com.tidewell.app/EBWebView/Default/Local Storage/leveldb, or no
// folder when there is no local app data folder. The folder need not exist.
std::vector<std::filesystem::path> webview_local_storage_dir();

// For each occurrence of `key`, the text right after it, at most 160 characters; the
// search for the next occurrence starts right behind the previous one.
std::vector<std::string> legacy_value_windows(std::string_view text, std::string_view key);

// Maximal runs of A-Z a-z 0-9 - . _ = ~, in order.
std::vector<std::string_view> split_token_runs(std::string_view text);

struct LegacyConnectorSettings {
  std::optional<std::string> gateway_url;
  std::optional<std::string> auth_token;
  std::optional<std::string> display_id;
  bool gateway_url_from_env = false;
  bool auth_token_from_env = false;
  bool display_id_from_env = false;
};

// VYR_CONNECTOR_GATEWAY_URL (ws:// or wss://), VYR_CONNECTOR_AUTH_TOKEN (16 bytes or
// more, no URL, no white space or controls) and VYR_CONNECTOR_DISPLAY_ID (not empty),
// each trimmed, then the storage files of `folders` for what is still missing; the
// first value found wins.
LegacyConnectorSettings discover_legacy_connector_settings(const std::vector<std::filesystem::path>& folders);

// {"gatewayUrl","authToken","displayId","gatewayUrlFromEnv","authTokenFromEnv",
//  "displayIdFromEnv"}; the token is the user's own credential and is answered as found.
std::string legacy_connector_settings_json(const LegacyConnectorSettings& s);

// The manual-instance arrays that follow "manualInstances" in the storage files, read
// whole (an array with one unreadable record is dropped), then filtered: records with
// an empty or white-space `id`, `name` or `ip` dropped, the first record of each `id`
// (compared exactly) kept. Answers the JSON array, each record written with its six
// members (`id`, `name`, `ip`, `vpc_id`, `subnet_id`, `project_id`; null for none).
std::string discover_legacy_manual_instances_json(const std::vector<std::filesystem::path>& folders);

}  // namespace halvane::store
