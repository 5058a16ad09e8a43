/*
 * Connects the front end's two single-command calls to the ladder in exec_ladder.h. Each handler
 * reads its arguments, awaits the ladder with the shared session, SFTP and bridge states, and
 * answers the output as one JSON string or throws the ladder's error as a command error.
 */
#include "ipc/answer.h"
#include "remote/commands.h"
#include "remote/exec_ladder.h"

#include <nlohmann/json.hpp>

namespace halvane::remote {

namespace {

// The output is valid UTF-8 already (every rung decodes what it read); the replacing
// writer only keeps a stray byte from failing the answer.
ipc::Answer text_answer(const std::string& text) {
  return ipc::Answer::raw(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

boost::asio::awaitable<ipc::Answer> ssh_exec_command(ipc::CommandContext& c) {
  // These locals live in the coroutine's frame, which the await below keeps alive; the ladder
  // holds references to them for its whole run.
  const auto session_id = c.args().get<std::string>("sessionId");
  const auto command = c.args().get<std::string>("command");
  const ssh::AppHandle app{&c.runtime(), &c.events()};
  auto r = co_await ssh_exec_on_session(app, c.state<SshState>(), c.state<sftp::SftpState>(), c.state<BridgeLink>(),
                                        session_id, command);
  if (!r) throw ipc::CommandError(r.error());
  co_return text_answer(*r);
}

boost::asio::awaitable<ipc::Answer> ssh_exec_with_input_command(ipc::CommandContext& c) {
  const auto session_id = c.args().get<std::string>("sessionId");
  const auto command = c.args().get<std::string>("command");
  // A required argument, though it may be empty: the command then sees end-of-file at once.
  const auto input = c.args().get<std::string>("stdin");
  const ssh::AppHandle app{&c.runtime(), &c.events()};
  auto r = co_await ssh_exec_with_input_on_session(app, c.state<SshState>(), c.state<sftp::SftpState>(),
                                                   c.state<BridgeLink>(), session_id, command, input);
  if (!r) throw ipc::CommandError(r.error());
  co_return text_answer(*r);
}

}  // namespace

void register_exec_commands(ipc::CommandTable& table) {
  table.add_task("ssh_exec", ssh_exec_command);
  table.add_task("ssh_exec_with_input", ssh_exec_with_input_command);
}

}  // namespace halvane::remote
