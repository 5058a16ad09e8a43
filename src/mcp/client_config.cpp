#include "mcp/client_config.h"

#include "core/text.h"
#include "core/white_space.h"
#include "mcp/codex_config.h"
#include "platform/known_folders.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

namespace halvane::mcp {

namespace fs = std::filesystem;
using nlohmann::json;

std::string_view mcp_client_id(McpClient client) {
  switch (client) {
    case McpClient::ClaudeCode: return "claude-code";
    case McpClient::Codex: return "codex";
    case McpClient::ClaudeDesktop: return "claude-desktop";
    case McpClient::Antigravity: return "antigravity";
  }
  return {};
}

std::string_view mcp_client_label(McpClient client) {
  switch (client) {
    case McpClient::ClaudeCode: return "Claude Code";
    case McpClient::Codex: return "Codex";
    case McpClient::ClaudeDesktop: return "Claude Desktop";
    case McpClient::Antigravity: return "Antigravity";
  }
  return {};
}

core::Result<McpClient> parse_mcp_client_id(std::string_view id) {
  for (McpClient c : kAllMcpClients)
    if (mcp_client_id(c) == id) return c;
  return core::err("Unknown MCP client: " + std::string(id));
}

core::Result<std::string> current_exe_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return core::err("The Halvane executable could not be located: " + ec.message());
  return core::lossy_utf8(p.string());
}

namespace {

// An environment variable that is set and not empty.
std::optional<std::string> env_set(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool dir_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

core::Result<fs::path> profile() {
  auto p = platform::profile_dir();
  if (!p) return core::err(kProfileMissingText);
  return *p;
}

}  // namespace

std::optional<fs::path> find_on_path(const std::vector<std::string>& names) {
  auto path = env_set("PATH");
  if (!path) return std::nullopt;
  std::vector<std::string> dirs;
  std::string current;
  bool quoted = false;
  for (char c : *path) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ':' && !quoted) {
      dirs.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  dirs.push_back(std::move(current));
  for (const auto& dir : dirs) {
    // An empty part would mean the current folder: never a place to look for a tool.
    if (dir.empty()) continue;
    for (const auto& name : names) {
      fs::path candidate = fs::path(dir) / name;
      if (file_exists(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_claude_cli() {
  if (auto found = find_on_path({"claude"})) return found;
  auto home = platform::profile_dir();
  if (!home) return std::nullopt;
  fs::path local = *home / ".local" / "bin" / "claude";
  if (file_exists(local)) return local;
  return std::nullopt;
}

core::Result<fs::path> claude_code_config_path() {
  auto home = profile();
  if (!home) return core::err(home.error());
  if (auto dir = env_set("CLAUDE_CONFIG_DIR")) return fs::path(*dir) / ".claude.json";
  return *home / ".claude.json";
}

core::Result<fs::path> codex_home_dir() {
  auto home = profile();
  if (!home) return core::err(home.error());
  if (auto dir = env_set("CODEX_HOME")) return fs::path(*dir);
  return *home / ".codex";
}

core::Result<fs::path> claude_desktop_config_path() {
  fs::path config;
  if (auto xdg = env_set("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    config = *xdg;
  } else {
    auto home = platform::profile_dir();
    if (!home) return core::err(kRoamingMissingText);
    config = *home / ".config";
  }
  return config / "Claude" / "claude_desktop_config.json";
}

core::Result<fs::path> antigravity_config_path() {
  auto home = profile();
  if (!home) return core::err(home.error());
  return *home / ".gemini" / "config" / "mcp_config.json";
}

core::Result<fs::path> mcp_client_config_path(McpClient client) {
  switch (client) {
    case McpClient::ClaudeCode: return claude_code_config_path();
    case McpClient::Codex: {
      auto home = codex_home_dir();
      if (!home) return core::err(home.error());
      return *home / "config.toml";
    }
    case McpClient::ClaudeDesktop: return claude_desktop_config_path();
    case McpClient::Antigravity: return antigravity_config_path();
  }
  return core::err("Unknown MCP client");
}

core::Result<std::optional<std::string>> read_config_text(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return core::err(path.string() + " could not be read: " + ec.message());
  if (!fs::exists(status)) return std::optional<std::string>();
  if (fs::is_directory(status))
    return core::err(path.string() + " could not be read: " + std::generic_category().message(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::err(path.string() + " could not be read: " + std::generic_category().message(errno ? errno : EACCES));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return core::err(path.string() + " could not be read: " + std::generic_category().message(EIO));
  if (!core::is_valid_utf8(text))
    return core::err(path.string() + " could not be read: stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

namespace {

std::string invalid_json(std::string detail) {
  return "The configuration file is not valid JSON (" + detail + "). Nothing was changed.";
}

// Refuses what a parse-and-rewrite would silently change: a key given twice in one
// object (all but one would be lost) and an integer beyond 64 bits (it would come back
// as a rounded float).
struct StrictCheck : nlohmann::json_sax<json> {
  std::vector<std::set<std::string>> keys;
  std::string failure;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t& s) override {
    if (s.find_first_of(".eE") == std::string::npos) {
      failure = "integer out of range: " + s;
      return false;
    }
    return true;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys.back().insert(k).second) {
      failure = "duplicate key " + json(k).dump(-1, ' ', false, json::error_handler_t::replace);
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    failure = e.what();
    return false;
  }
};

std::string parser_message(const char* what) {
  std::string m = what;
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
  if (auto close = m.find("] "); m.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
    m = m.substr(close + 2);
  return m;
}

}  // namespace

core::Result<json> parse_json_root(const std::optional<std::string>& text, bool strict) {
  if (!text) return json::object();
  std::string_view s = *text;
  while (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  s = core::trim_white_space(s);
  if (s.empty()) return json::object();
  json root;
  try {
    root = json::parse(s);
  } catch (const json::exception& e) {
    return core::err(invalid_json(parser_message(e.what())));
  }
  if (strict) {
    StrictCheck check;
    if (!json::sax_parse(s, &check)) return core::err(invalid_json(parser_message(check.failure.c_str())));
  }
  if (!root.is_object()) return core::err(kNotJsonObjectText);
  return root;
}

std::vector<McpServerEntry> json_server_entries(const json& root) {
  std::vector<McpServerEntry> out;
  if (!root.is_object()) return out;
  auto servers = root.find("mcpServers");
  if (servers == root.end() || !servers->is_object()) return out;
  for (const auto& [name, value] : servers->items()) {
    McpServerEntry e{name, {}, {}};
    if (value.is_object()) {
      auto cmd = value.find("command");
      if (cmd != value.end() && cmd->is_string()) e.command = cmd->get<std::string>();
      auto args = value.find("args");
      if (args != value.end() && args->is_array())
        for (const auto& a : *args)
          if (a.is_string()) e.args.push_back(a.get<std::string>());
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool is_own_entry(const McpServerEntry& entry) {
  std::string_view cmd = core::trim_white_space(entry.command);
  while (!cmd.empty() && cmd.front() == '"') cmd.remove_prefix(1);
  while (!cmd.empty() && cmd.back() == '"') cmd.remove_suffix(1);
  // A trailing separator names the same file.
  while (!cmd.empty() && (cmd.back() == '/' || cmd.back() == '\\')) cmd.remove_suffix(1);
  auto slash = cmd.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? cmd : cmd.substr(slash + 1);
  if (last.empty()) return false;
  if (!core::ascii_iequals(last, kOwnExecutableName)) return false;
  return entry.args.size() == 1 && entry.args[0] == "mcp";
}

namespace {

std::string normalise_executable(std::string_view s) {
  s = core::trim_white_space(s);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return core::unicode_lower(s);
}

}  // namespace

bool same_executable(std::string_view a, std::string_view b) { return normalise_executable(a) == normalise_executable(b); }

core::Result<ClaudeCodeConfig> read_claude_code_config(const fs::path& path) {
  auto text = read_config_text(path);
  if (!text) return core::err(text.error());
  auto root = parse_json_root(*text);
  if (!root) return core::err(root.error());
  ClaudeCodeConfig cfg;
  cfg.user_entries = json_server_entries(*root);
  auto projects = root->find("projects");
  if (projects != root->end() && projects->is_object()) {
    for (const auto& [folder, value] : projects->items()) {
      if (!value.is_object()) continue;
      for (const auto& e : json_server_entries(value))
        if (is_own_entry(e)) {
          ++cfg.project_count;
          break;
        }
    }
  }
  return cfg;
}

namespace {

// The state of one client from its configuration's entries (or its failure).
McpClientStatus client_entry_state(McpClient client, const core::Result<std::vector<McpServerEntry>>& entries,
                                   const std::optional<fs::path>& config_path, bool detected,
                                   const std::string& exe, std::optional<std::string> detail) {
  McpClientStatus s;
  s.id = mcp_client_id(client);
  s.label = mcp_client_label(client);
  if (config_path) s.config_path = core::lossy_utf8(config_path->string());
  if (!entries) {
    s.state = "unreadable";
    s.detail = entries.error();
    return s;
  }
  s.detail = std::move(detail);
  for (const auto& e : *entries) {
    if (!is_own_entry(e)) continue;
    s.entry_name = e.name;
    if (same_executable(e.command, exe)) {
      s.state = "registered";
    } else {
      s.state = "other_copy";
      s.registered_command = e.command;
    }
    return s;
  }
  s.state = detected ? "not_registered" : "not_installed";
  return s;
}

using Entries = core::Result<std::vector<McpServerEntry>>;

Entries json_entries_at(const fs::path& path) {
  auto text = read_config_text(path);
  if (!text) return core::err(text.error());
  auto root = parse_json_root(*text);
  if (!root) return core::err(root.error());
  return json_server_entries(*root);
}

McpClientStatus path_failure(McpClient client, const std::string& error) {
  return client_entry_state(client, Entries(core::err(error)), std::nullopt, false, {}, std::nullopt);
}

McpClientStatus claude_code_status(const std::string& exe) {
  const McpClient c = McpClient::ClaudeCode;
  bool detected = find_claude_cli().has_value();
  auto path = claude_code_config_path();
  if (!path) return path_failure(c, path.error());
  auto cfg = read_claude_code_config(*path);
  if (!cfg) return client_entry_state(c, Entries(core::err(cfg.error())), *path, detected, exe, std::nullopt);
  std::optional<std::string> detail;
  bool user_own = false;
  for (const auto& e : cfg->user_entries) user_own = user_own || is_own_entry(e);
  if (cfg->project_count > 0 && !user_own)
    detail = "Registered only for " + std::to_string(cfg->project_count) + " project folder(s), not for every folder.";
  else if (!detected)
    detail = kClaudeNotOnPathText;
  return client_entry_state(c, Entries(cfg->user_entries), *path, detected, exe, std::move(detail));
}

McpClientStatus codex_status(const std::string& exe) {
  const McpClient c = McpClient::Codex;
  auto home = codex_home_dir();
  if (!home) return path_failure(c, home.error());
  fs::path path = *home / "config.toml";
  bool detected = dir_exists(*home) || find_on_path({"codex"}).has_value();
  auto text = read_config_text(path);
  if (!text) return client_entry_state(c, Entries(core::err(text.error())), path, detected, exe, std::nullopt);
  auto doc = parse_codex_config(*text);
  if (!doc) return client_entry_state(c, Entries(core::err(doc.error())), path, detected, exe, std::nullopt);
  return client_entry_state(c, Entries(codex_server_entries(*doc)), path, detected, exe, std::nullopt);
}

McpClientStatus claude_desktop_status(const std::string& exe) {
  const McpClient c = McpClient::ClaudeDesktop;
  auto path = claude_desktop_config_path();
  if (!path) return path_failure(c, path.error());
  bool detected = dir_exists(path->parent_path());
  return client_entry_state(c, json_entries_at(*path), *path, detected, exe, std::nullopt);
}

McpClientStatus antigravity_status(const std::string& exe) {
  const McpClient c = McpClient::Antigravity;
  auto path = antigravity_config_path();
  if (!path) return path_failure(c, path.error());
  auto entries = json_entries_at(*path);
  bool detected = dir_exists(path->parent_path().parent_path() / "antigravity");
  if (!detected)
    if (auto data = platform::local_app_data_dir())
      detected = file_exists(*data / "Programs" / "Antigravity" / "antigravity");
  if (!detected) detected = find_on_path({"antigravity", "agy"}).has_value();
  return client_entry_state(c, entries, *path, detected, exe, std::nullopt);
}

}  // namespace

McpClientsStatus collect_mcp_client_statuses(const std::string& exe_path) {
  McpClientsStatus report;
  report.exe_path = exe_path;
  report.clients.push_back(claude_code_status(exe_path));
  report.clients.push_back(codex_status(exe_path));
  report.clients.push_back(claude_desktop_status(exe_path));
  report.clients.push_back(antigravity_status(exe_path));
  return report;
}

nlohmann::ordered_json mcp_clients_status_json(const McpClientsStatus& report) {
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json out;
  out["exePath"] = report.exe_path;
  out["serverName"] = report.server_name;
  out["clients"] = nlohmann::ordered_json::array();
  for (const auto& c : report.clients) {
    nlohmann::ordered_json j;
    j["id"] = c.id;
    j["label"] = c.label;
    j["state"] = c.state;
    j["entryName"] = opt(c.entry_name);
    j["registeredCommand"] = opt(c.registered_command);
    j["configPath"] = opt(c.config_path);
    j["detail"] = opt(c.detail);
    out["clients"].push_back(std::move(j));
  }
  return out;
}

}  // namespace halvane::mcp
