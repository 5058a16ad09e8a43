/*
 * Connects front-end commands to the storage of chats and memory notes and turns the outcome into
 * an answer. A handler reads its arguments before it calls storage, and a failed core::Result
 * becomes a thrown ipc::CommandError with the same text, so handlers hold no error branches of
 * their own. They share no state here and become reachable once add_history_commands has put them
 * in the table.
 */
#include "ai/history_commands.h"

#include "ai/chat_history.h"
#include "ai/memory_notes.h"
#include "core/json/record.h"
#include "ipc/answer.h"

#include <nlohmann/json.hpp>

#include <string>

namespace halvane::ai {

namespace {

using ipc::Answer;
using ipc::CommandContext;

template <class T>
T value_or_fail(core::Result<T> r) {
  if (!r) throw ipc::CommandError(r.error());
  return std::move(r.value());
}

void fail_on(const core::Result<void>& r) {
  if (!r) throw ipc::CommandError(r.error());
}

// The "chat" argument as ChatData, read by the same strict reader as a chat file.
ChatData chat_argument(const nlohmann::json& value) {
  // The decoder takes text, so the parsed value is written out again first. Its failure is a
  // ValueError, not a CommandError, because the argument is at fault and not the storage.
  auto chat = decode_chat_data(value.dump());
  if (!chat) throw ipc::ValueError(chat.error());
  return std::move(*chat);
}

Answer chat_answer(const ChatData& chat) { return Answer::raw(value_or_fail(chat_data_json(chat))); }

Answer list_ai_chats(CommandContext&) { return Answer::raw(core::json::to_compact(list_chats())); }

Answer load_ai_chat(CommandContext& c) {
  const auto id = c.args().get<std::string>("id");
  // Either step can fail the command: loading the chat, or writing it out as JSON in chat_answer.
  return chat_answer(value_or_fail(load_chat(id)));
}

Answer save_ai_chat(CommandContext& c) {
  const ChatData chat = c.args().get_with("chat", chat_argument);
  fail_on(save_chat(chat));
  return Answer::null();
}

Answer delete_ai_chat(CommandContext& c) {
  const auto id = c.args().get<std::string>("id");
  fail_on(delete_chat(id));
  return Answer::null();
}

Answer load_ai_memory(CommandContext& c) {
  const auto host = c.args().get<std::string>("host");
  // A note is plain text, not JSON, so it cannot go out through Answer::raw as the chats do.
  return Answer::string(load_memory_note(host));
}

Answer save_ai_memory(CommandContext& c) {
  const auto host = c.args().get<std::string>("host");
  const auto content = c.args().get<std::string>("content");
  fail_on(save_memory_note(host, content));
  return Answer::null();
}

}  // namespace

void add_history_commands(ipc::CommandTable& table) {
  table.add_inline("list_ai_chats", list_ai_chats);
  table.add_inline("load_ai_chat", load_ai_chat);
  table.add_inline("save_ai_chat", save_ai_chat);
  table.add_inline("delete_ai_chat", delete_ai_chat);
  table.add_inline("load_ai_memory", load_ai_memory);
  table.add_inline("save_ai_memory", save_ai_memory);
}

}  // namespace halvane::ai
