/*
 * Answers two inline front-end commands and enters them in the dispatcher's table together with
 * the history, document and model commands. Both take one text argument, hand it to the safety
 * functions and turn the result into JSON. They share no state.
 */
#include "ai/commands.h"

#include "ai/chat_commands.h"
#include "ai/document_commands.h"
#include "ai/history_commands.h"

#include "core/legacy_names.h"
#include "core/log.h"
#include "safety/command_extraction.h"
#include "safety/safety_check.h"

#include <nlohmann/json.hpp>

#include <string>

namespace halvane::ai {

namespace {

ipc::Answer check_command_safety_command(ipc::CommandContext& c) {
  const auto command = c.args().get<std::string>("command");
  const safety::CommandSafetyReport report = safety::assess_command_safety(command);
  nlohmann::ordered_json j;
  j["level"] = report.level;
  j["reason"] = report.reason;
  j["readOnly"] = report.read_only;
  // The key is written even without a style issue, as null, so the answer has the same four
  // members in the same order every time.
  j["styleIssue"] = report.style_issue ? nlohmann::ordered_json(*report.style_issue) : nlohmann::ordered_json(nullptr);
  return ipc::Answer::json(j);
}

ipc::Answer extract_commands_from_text_command(ipc::CommandContext& c) {
  auto text = c.args().get<std::string>("text");
  auto commands = safety::extract_shell_commands(text);
  log::info(legacy::kAiCommandsLog, "{}", safety::extraction_log_message(text.size(), commands));
  return ipc::Answer::json(nlohmann::json(commands));
}

}  // namespace

void register_ai_commands(ipc::CommandTable& table) {
  table.add_inline("check_command_safety", check_command_safety_command);
  table.add_inline("extract_commands_from_text", extract_commands_from_text_command);
  add_history_commands(table);
  add_document_commands(table);
  add_model_commands(table);
}

}  // namespace halvane::ai
