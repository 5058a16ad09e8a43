/*
 * Puts the five terminal operations of terminal.h behind named commands. Each handler first reads
 * its arguments into locals of its own coroutine, then takes the shared states from the command
 * context, awaits the matching operation and turns the outcome into an answer. A failure text is
 * thrown unchanged as a CommandError; success is JSON for ssh_connect and ssh_is_connected and
 * null for the other three. The handlers keep no state between calls.
 */
#include "remote/commands.h"
#include "remote/terminal.h"

#include "ipc/answer.h"

#include <cstdint>
#include <string>

namespace halvane::remote {

namespace {

namespace asio = boost::asio;

// The handle holds the addresses of the runtime and the event sink, not of the context. The pump
// started by a connect still uses them after the command has answered, so both must outlive it.
ssh::AppHandle app_of(ipc::CommandContext& c) { return ssh::AppHandle{&c.runtime(), &c.events()}; }

TerminalRequest read_terminal_request(const ipc::Args& args) {
  TerminalRequest request;
  request.session_id = args.get<std::string>("sessionId");
  // cols and rows come between passphrase and keepaliveInterval in the command's
  // parameters; the keys before them are checked first so that a call with several bad
  // keys answers with the first one, as every command does.
  (void)args.get<std::string>("host");
  (void)args.get<std::uint16_t>("port");
  (void)args.get<std::string>("username");
  (void)args.opt<std::string>("password");
  (void)args.opt<std::string>("keyContent");
  (void)args.opt<std::string>("passphrase");
  request.cols = args.get<std::uint32_t>("cols");
  request.rows = args.get<std::uint32_t>("rows");
  request.target = ssh::read_connect_target_args(args, true);
  return request;
}

asio::awaitable<ipc::Answer> ssh_connect(ipc::CommandContext& c) {
  // The request stays a named local because ssh_connect_session takes it by reference and suspends
  // while reading from it.
  const TerminalRequest request = read_terminal_request(c.args());
  auto done = co_await ssh_connect_session(app_of(c), c.state<SshState>(), c.state<sftp::SftpState>(),
                                           c.state<BridgeLink>(), request);
  if (!done) throw ipc::CommandError(done.error());
  co_return ipc::Answer::json(nlohmann::json(true));
}

asio::awaitable<ipc::Answer> ssh_send(ipc::CommandContext& c) {
  const auto session_id = c.args().get<std::string>("sessionId");
  const auto data = c.args().get<std::string>("data");
  // The data is still base64 here; a decoding failure comes back through the same error path as an
  // unknown session.
  auto done = co_await ssh_send_to_session(c.state<SshState>(), session_id, data);
  if (!done) throw ipc::CommandError(done.error());
  co_return ipc::Answer::null();
}

asio::awaitable<ipc::Answer> ssh_resize(ipc::CommandContext& c) {
  const auto session_id = c.args().get<std::string>("sessionId");
  const auto cols = c.args().get<std::uint32_t>("cols");
  const auto rows = c.args().get<std::uint32_t>("rows");
  auto done = co_await ssh_resize_session(c.state<SshState>(), session_id, cols, rows);
  if (!done) throw ipc::CommandError(done.error());
  co_return ipc::Answer::null();
}

asio::awaitable<ipc::Answer> ssh_disconnect(ipc::CommandContext& c) {
  const auto session_id = c.args().get<std::string>("sessionId");
  co_await ssh_disconnect_session(c.state<SshState>(), c.state<sftp::SftpState>(), c.state<BridgeLink>(),
                                  c.state<SshMonitorState>(), session_id);
  co_return ipc::Answer::null();
}

asio::awaitable<ipc::Answer> ssh_is_connected(ipc::CommandContext& c) {
  const auto session_id = c.args().get<std::string>("sessionId");
  // An unknown id answers false, so there is no error to turn into an exception.
  const bool connected = co_await ssh_session_connected(c.state<SshState>(), session_id);
  co_return ipc::Answer::json(nlohmann::json(connected));
}

}  // namespace

void register_terminal_commands(ipc::CommandTable& table) {
  table.add_task("ssh_connect", ssh_connect);
  table.add_task("ssh_send", ssh_send);
  table.add_task("ssh_resize", ssh_resize);
  table.add_task("ssh_disconnect", ssh_disconnect);
  table.add_task("ssh_is_connected", ssh_is_connected);
}

}  // namespace halvane::remote
