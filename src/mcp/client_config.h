#pragma once
// The outside AI clients that can start `halvane mcp` (Claude Code, Codex, Claude
// Desktop, Antigravity): where each keeps its configuration on this system, whether it
// is present, and whether its configuration already starts this executable (or another
// copy of it). Only reads; the writing half is client_registration.h.
//
// Locations (the per-user folders of these clients on Linux):
//   Claude Code     $CLAUDE_CONFIG_DIR or ~ / .claude.json; its tool `claude` on $PATH or
//                   ~/.local/bin/claude
//   Codex           $CODEX_HOME or ~/.codex / config.toml
//   Claude Desktop  $XDG_CONFIG_HOME (else ~/.config) / Claude / claude_desktop_config.json
//   Antigravity     ~/.gemini/config/mcp_config.json
// An environment variable that is set but empty counts as unset.
//
// An entry is "own" when the last component of its command is `halvane` (ASCII case
// ignored) and its arguments are exactly ["mcp"]. All functions block on the file
// system only briefly and are thread-safe (no shared state).

#include "core/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::mcp {

enum class McpClient { ClaudeCode, Codex, ClaudeDesktop, Antigravity };
inline constexpr McpClient kAllMcpClients[] = {McpClient::ClaudeCode, McpClient::Codex, McpClient::ClaudeDesktop,
                                              McpClient::Antigravity};

inline constexpr char kServerName[] = "halvane";
inline constexpr char kOwnExecutableName[] = "halvane";
inline constexpr char kProfileMissingText[] = "The user profile folder could not be found.";
inline constexpr char kRoamingMissingText[] = "The roaming application data folder could not be found.";
inline constexpr char kNotJsonObjectText[] = "The configuration file does not hold a JSON object. Nothing was changed.";
inline constexpr char kClaudeNotOnPathText[] = "The claude command was not found on PATH.";

std::string_view mcp_client_id(McpClient client);
std::string_view mcp_client_label(McpClient client);
// "Unknown MCP client: {}" for anything but the four ids (case matters).
core::Result<McpClient> parse_mcp_client_id(std::string_view id);

struct McpServerEntry {
  std::string name;
  std::string command;
  std::vector<std::string> args;
};

struct ClaudeCodeConfig {
  std::vector<McpServerEntry> user_entries;
  std::size_t project_count = 0;  // project folders holding an own entry
};

// "The Halvane executable could not be located: {}" when /proc/self/exe cannot be read.
core::Result<std::string> current_exe_path();

// $PATH split at ":" outside double quotes (quotes removed, empty parts skipped);
// directories outer, names inner; the first candidate that is a regular file.
std::optional<std::filesystem::path> find_on_path(const std::vector<std::string>& names);
std::optional<std::filesystem::path> find_claude_cli();

core::Result<std::filesystem::path> claude_code_config_path();
core::Result<std::filesystem::path> codex_home_dir();
core::Result<std::filesystem::path> claude_desktop_config_path();
core::Result<std::filesystem::path> antigravity_config_path();
// The client's configuration file.
core::Result<std::filesystem::path> mcp_client_config_path(McpClient client);

// Nothing for a missing file; "{} could not be read: {}" for any other failure,
// invalid UTF-8 included.
core::Result<std::optional<std::string>> read_config_text(const std::filesystem::path& path);

// Leading U+FEFF and surrounding white space dropped; nothing left is an empty object.
// "The configuration file is not valid JSON ({}). Nothing was changed." or
// kNotJsonObjectText. With `strict`, duplicate keys and integers beyond 64 bits are
// refused as invalid too (a rewrite would lose or alter them).
core::Result<nlohmann::json> parse_json_root(const std::optional<std::string>& text, bool strict = false);
// The members of `mcpServers` in key order (empty when it is missing or not an object).
std::vector<McpServerEntry> json_server_entries(const nlohmann::json& root);

core::Result<ClaudeCodeConfig> read_claude_code_config(const std::filesystem::path& path);

bool is_own_entry(const McpServerEntry& entry);
bool same_executable(std::string_view a, std::string_view b);

struct McpClientStatus {
  std::string id;
  std::string label;
  std::string state;  // registered, other_copy, not_registered, not_installed, unreadable
  std::optional<std::string> entry_name;
  std::optional<std::string> registered_command;
  std::optional<std::string> config_path;
  std::optional<std::string> detail;
};

struct McpClientsStatus {
  std::string exe_path;
  std::string server_name = kServerName;
  std::vector<McpClientStatus> clients;
};

McpClientsStatus collect_mcp_client_statuses(const std::string& exe_path);
// {exePath, serverName, clients:[{id,label,state,entryName,registeredCommand,configPath,detail}]}
// with the keys in that order.
nlohmann::ordered_json mcp_clients_status_json(const McpClientsStatus& report);

}  // namespace halvane::mcp
