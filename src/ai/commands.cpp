#include "ai/commands.h"

#include "safety/safety_check.h"

#include <nlohmann/json.hpp>

namespace halvane::ai {

namespace {

ipc::Answer check_command_safety_command(ipc::CommandContext& c) {
  const auto command = c.args().get<std::string>("command");
  const safety::CommandSafetyReport report = safety::assess_command_safety(command);
  nlohmann::ordered_json j;
  j["level"] = report.level;
  j["reason"] = report.reason;
  j["readOnly"] = report.read_only;
  j["styleIssue"] = report.style_issue ? nlohmann::ordered_json(*report.style_issue) : nlohmann::ordered_json(nullptr);
  return ipc::Answer::json(j);
}

}  // namespace

void register_ai_commands(ipc::CommandTable& table) {
  table.add_inline("check_command_safety", check_command_safety_command);
}

}  // namespace halvane::ai
