#pragma once
// Codex's config.toml: read with toml++ (which keeps no formatting), edited by splicing
// the file's own text, so comments, order and spacing outside the lines we change stay
// byte for byte. Every edit is parsed again before it is offered for writing.

#include "core/result.h"
#include "mcp/client_config.h"

#include <toml++/toml.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvane::mcp {

inline constexpr int kCodexStartupTimeoutSec = 15;
inline constexpr int kCodexToolTimeoutSec = 310;
inline constexpr char kMcpServersNotTableText[] = "mcp_servers in config.toml is not a regular table. Nothing was changed.";

struct CodexDocument {
  std::string bom;   // the leading U+FEFF characters, given back on writing
  std::string text;  // the rest, which the positions of `table` refer to
  std::shared_ptr<toml::table> table;
};

// "config.toml is not valid TOML ({}). Nothing was changed." on a parse error.
core::Result<CodexDocument> parse_codex_config(const std::optional<std::string>& text);
// The tables and inline tables under the root `mcp_servers`, in document order.
std::vector<McpServerEntry> codex_server_entries(const CodexDocument& doc);

// The new text of config.toml with this executable registered (the entry name chosen
// by ensure_entry_is_ours), or a refusal text.
core::Result<std::string> write_codex_entry(const std::optional<std::string>& old_text, const std::string& exe);
// The new text without the named members of `mcp_servers` (sub-tables included).
core::Result<std::string> remove_codex_entries(const CodexDocument& doc, const std::vector<std::string>& names);

// TOML basic-string form of `s`.
std::string toml_basic_string(std::string_view s);

}  // namespace halvane::mcp
