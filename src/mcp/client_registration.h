#pragma once
// Registering `halvane mcp` with an outside AI client, and removing it again. Codex,
// Claude Desktop and Antigravity are changed by editing their configuration files in
// place (everything else in them kept, a `.halvane.bak` copy of the old file beside
// it); Claude Code only through its own command-line tool. Both commands answer with a
// fresh status report (client_config.h).
//
// Edits are serialised within the process. A file is re-read just before the new one
// is moved over it; when it changed meanwhile the edit is rebuilt once from the new
// text, and a second change fails the command without touching the file. The file's
// mode is kept (0600 for a new one) and a symbolic link is written through to its
// target. These functions block (file system, the tool's run of at most 60 s): run them
// on the blocking pool.

#include "core/result.h"
#include "mcp/client_config.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvane::mcp {

inline constexpr std::chrono::seconds kClientCliLimit{60};
inline constexpr std::size_t kCliSummaryChars = 400;
inline constexpr char kClaudeToolMissingText[] =
    "The claude command was not found on PATH, so Claude Code could not be updated.";
inline constexpr char kClaudeReadBackText[] =
    "Claude Code reported success, but the registration was not found in its configuration.";
inline constexpr char kJsonEntryNotObjectText[] = "The existing server entry is not a JSON object. Nothing was changed.";
inline constexpr char kMcpServersNotObjectText[] = "\"mcpServers\" is not a JSON object. Nothing was changed.";

// The name of the first own entry, else `halvane` unless an entry of that name exists
// (the refusal text then).
core::Result<std::string> ensure_entry_is_ours(const std::vector<McpServerEntry>& entries);
bool has_entry_named(const std::vector<McpServerEntry>& entries, const std::string& name);

// The new text of a JSON client's file with this executable registered.
core::Result<std::string> write_json_entry(const std::optional<std::string>& old_text, const std::string& exe);

std::filesystem::path sidecar_path(const std::filesystem::path& file, const char* suffix);

// Builds the new content from the file's current text (nothing when it is missing) and
// puts it in place with a backup; see the top of this file. Failure texts
// "{action} {path}: {reason}". `build` answering an error changes nothing.
using ContentBuilder = std::function<core::Result<std::string>(const std::optional<std::string>& old_text)>;
core::Result<void> write_config_with_backup(const std::filesystem::path& path, const ContentBuilder& build);

std::string summarize_cli_output(std::string_view text);
// Runs the tool (stdin /dev/null, both outputs captured, killed at the limit); the
// summarised output, or "{tool} could not be started: {}", "{tool} did not finish
// within {} seconds.", "{tool} failed: {}", "{tool} exited with code {}: {}".
core::Result<std::string> run_client_cli(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit = kClientCliLimit);

// The two commands; `client` is a client id. Registration writes `exe` (this
// executable's path, current_exe_path) and both collect the report for it.
core::Result<McpClientsStatus> mcp_client_register(const std::string& client, const std::string& exe);
core::Result<McpClientsStatus> mcp_client_remove(const std::string& client, const std::string& exe);

}  // namespace halvane::mcp
