#include "agent/action_commands.h"

#include "core/text.h"
#include "core/white_space.h"
#include "remote/batch.h"
#include "safety/command_style.h"
#include "safety/known_secrets.h"
#include "safety/read_only.h"

#include <fmt/format.h>

#include <filesystem>
#include <utility>

namespace halvane::agent {

namespace {

// "operation.start" may nest: the command is that of the innermost action. The nesting
// is bounded by the body's own size; this bound only stops a pathological chain early.
constexpr int kMaxStartDepth = 16;

const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const nlohmann::json& args, std::string_view key) {
  const auto* m = member(args, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// The session or tab the action names, for the operator's question.
std::string tab_target(const nlohmann::json& args) {
  if (auto s = text_member(args, "sessionId")) return *s;
  if (auto t = text_member(args, "tabId")) return *t;
  return "the selected terminal";
}

std::string hosts_target(const nlohmann::json& args) {
  const auto* hosts = member(args, "hostIds");
  if (!hosts || !hosts->is_array()) return std::string();
  std::string out;
  for (const auto& h : *hosts) {
    if (!out.empty()) out += ", ";
    out += h.is_string() ? h.get<std::string>() : h.dump();
  }
  return out;
}

bool ends_a_line(std::string_view data) { return data.find_first_of("\r\n") != std::string_view::npos; }

// The action that really runs, looking through "operation.start", with its arguments.
std::optional<std::pair<std::string, const nlohmann::json*>> innermost_action(std::string_view action,
                                                                              const nlohmann::json& arguments) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json* args = &arguments;
  std::string name(action);
  for (int depth = 0; name == "operation.start"; ++depth) {
    auto inner = text_member(*args, "action");
    if (!inner || depth >= kMaxStartDepth) return std::nullopt;
    name = *inner;
    const auto* inner_args = member(*args, "arguments");
    args = inner_args ? inner_args : &kEmpty;
  }
  return std::make_pair(std::move(name), args);
}

// The catalog commands that touch local files, with the arguments that name one.
constexpr std::pair<std::string_view, std::string_view> kLocalPathArgs[] = {
    {"write_text_to_path", "path"},     {"write_binary_to_path", "path"}, {"read_text_from_path", "path"},
    {"parse_file", "path"},             {"export_migration", "path"},     {"import_migration", "path"},
    {"is_local_dir", "path"},           {"sftp_download", "localPath"},   {"sftp_upload", "localPath"},
    {"sftp_upload_dir", "localPath"},
};

}  // namespace

nlohmann::json resolved_local_paths(std::string_view action, const nlohmann::json& arguments) {
  nlohmann::json out = nlohmann::json::object();
  auto innermost = innermost_action(action, arguments);
  if (!innermost) return out;
  for (const auto& [name, key] : kLocalPathArgs) {
    if (name != innermost->first) continue;
    auto given = text_member(*innermost->second, key);
    if (!given || given->empty()) continue;
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(std::filesystem::path(*given), ec);
    if (ec) continue;
    auto text = core::lossy_utf8(resolved.string());
    if (text != *given) out[std::string(key)] = text;
  }
  return out;
}

std::optional<ActionCommand> command_of_action(std::string_view action, const nlohmann::json& arguments) {
  auto innermost = innermost_action(action, arguments);
  if (!innermost) return std::nullopt;
  const std::string name = innermost->first;
  const nlohmann::json* args = innermost->second;

  if (name == "ssh_exec" || name == "ssh_exec_with_input") {
    auto command = text_member(*args, "command");
    if (!command) return std::nullopt;
    return ActionCommand{name, *command, text_member(*args, "sessionId").value_or(""), false, false};
  }
  if (name == "ansible_exec_batch") {
    auto command = text_member(*args, "command");
    if (!command) return std::nullopt;
    // With stdin the host runs the interpreter fed that text: the text is the command,
    // and a script for anything but the default shell cannot be judged as one.
    auto script = text_member(*args, "stdinData");
    auto interpreter = text_member(*args, "interpreter").value_or(remote::kDefaultBatchInterpreter);
    if (script) {
      bool plain_shell = interpreter == remote::kDefaultBatchInterpreter;
      return ActionCommand{name, plain_shell ? *script : fmt::format("{} <<< {}", interpreter, *script),
                           hosts_target(*args), !plain_shell, false};
    }
    return ActionCommand{name, *command, hosts_target(*args), false, false};
  }
  if (name == "terminal.run") {
    auto command = text_member(*args, "command");
    if (!command) return std::nullopt;
    bool account_switch = text_member(*args, "completionMode") == std::optional<std::string>("raw") &&
                          text_member(*args, "intent") == std::optional<std::string>("account_switch");
    return ActionCommand{name, *command, tab_target(*args), false, account_switch};
  }
  if (name == "terminal.keys") {
    // Enter submits whatever stands on the terminal's line, which only the window sees.
    if (text_member(*args, "key") != std::optional<std::string>("Enter")) return std::nullopt;
    return ActionCommand{name, "[Enter: runs the line typed in the terminal]", tab_target(*args), true, false};
  }
  if (name == "ssh_send") {
    auto data = text_member(*args, "data");
    if (!data || !ends_a_line(*data)) return std::nullopt;
    return ActionCommand{name, *data, text_member(*args, "sessionId").value_or(""), true, false};
  }
  return std::nullopt;
}

std::variant<CommandVerdict, bridge::GateRefusal> judge_action_command(const ActionCommand& command) {
  if (command.opaque) return CommandVerdict{true, "the command cannot be checked before it runs"};
  if (command.account_switch) {
    // Only the block on switching accounts gives way to the operator; the style policy
    // still refuses a compound or scripted line.
    const std::string_view trimmed = core::trim_white_space(command.command);
    if (trimmed.empty()) return bridge::GateRefusal{400, "Command is empty"};
    if (auto style = safety::check_auto_exec_command_style(trimmed)) return bridge::GateRefusal{403, std::move(*style)};
    auto risk = safety::classify_command_risk(trimmed);
    if (risk.level == safety::kRiskBlocked) return CommandVerdict{true, risk.reason};
  }
  auto gate = bridge::check_bridge_command(command.command);
  if (auto* refusal = std::get_if<bridge::GateRefusal>(&gate)) return *refusal;
  const auto& risk = std::get<safety::CommandRisk>(gate);
  if (risk.level != safety::kRiskConfirm) return CommandVerdict{false, ""};
  if (!risk.reason.empty()) return CommandVerdict{true, risk.reason};
  // The gate turned a "safe" rating into "confirm": say which test it failed.
  return CommandVerdict{true, std::string(safety::is_read_only_command(command.command) ? safety::kReadsSecretReason
                                                                                         : safety::kNotReadOnlyReason)};
}

}  // namespace halvane::agent
