/*
 * Exposes the remote file tools as named commands. Each handler copies its arguments into a value
 * held in its own coroutine frame, awaits the matching remote_* function with the SSH, SFTP and
 * bridge states taken from the context, and then either throws the failure text as
 * ipc::CommandError or sends the result through safety::to_json and answer(). Limits are not
 * settled here: an optional argument that is absent is handed on as absent.
 */
#include "remote/commands.h"
#include "remote/remote_files.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace halvane::remote {

namespace {

// File names and file content are whatever the server holds; bytes that are not UTF-8
// are shown as U+FFFD rather than failing the answer.
ipc::Answer answer(const nlohmann::ordered_json& j) {
  // Indent -1 gives compact JSON on one line, and false keeps non-ASCII characters as UTF-8
  // instead of escapes. The library's default strict handler would throw on an invalid byte.
  return ipc::Answer::raw(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The handle carries plain pointers to the context's runtime and event objects, so it must not be
// used after those are gone.
ssh::AppHandle app_of(ipc::CommandContext& c) { return ssh::AppHandle{&c.runtime(), &c.events()}; }

boost::asio::awaitable<ipc::Answer> read_file_command(ipc::CommandContext& c) {
  // A named local, since remote_read_file takes it by reference and reads it across suspensions.
  RemoteReadRequest request;
  request.session_id = c.args().get<std::string>("sessionId");
  request.path = c.args().get<std::string>("path");
  request.offset = c.args().opt<std::uint64_t>("offset");
  request.limit = c.args().opt<std::uint64_t>("limit");
  request.max_file_bytes = c.args().opt<std::uint64_t>("maxFileBytes");
  auto result = co_await remote_read_file(app_of(c), c.state<SshState>(), c.state<sftp::SftpState>(),
                                          c.state<BridgeLink>(), request);
  if (!result) throw ipc::CommandError(result.error());
  co_return answer(safety::to_json(*result));
}

boost::asio::awaitable<ipc::Answer> grep_files_command(ipc::CommandContext& c) {
  RemoteGrepRequest request;
  request.session_id = c.args().get<std::string>("sessionId");
  request.path = c.args().get<std::string>("path");
  request.pattern = c.args().get<std::string>("pattern");
  request.include = c.args().opt<std::vector<std::string>>("include");
  request.max_depth = c.args().opt<std::uint64_t>("maxDepth");
  // Any number is accepted at this point; resolve_grep_max_matches later turns 0 into 1 and 9000
  // into 500.
  request.max_matches = c.args().opt<std::uint64_t>("maxMatches");
  request.max_file_bytes = c.args().opt<std::uint64_t>("maxFileBytes");
  request.case_sensitive = c.args().opt<bool>("caseSensitive");
  auto result = co_await remote_grep_files(app_of(c), c.state<SshState>(), c.state<sftp::SftpState>(),
                                           c.state<BridgeLink>(), request);
  if (!result) throw ipc::CommandError(result.error());
  co_return answer(safety::to_json(*result));
}

boost::asio::awaitable<ipc::Answer> glob_files_command(ipc::CommandContext& c) {
  RemoteGlobRequest request;
  request.session_id = c.args().get<std::string>("sessionId");
  request.path = c.args().get<std::string>("path");
  request.pattern = c.args().get<std::string>("pattern");
  request.max_depth = c.args().opt<std::uint64_t>("maxDepth");
  request.limit = c.args().opt<std::uint64_t>("limit");
  auto result = co_await remote_glob_files(app_of(c), c.state<SshState>(), c.state<sftp::SftpState>(),
                                           c.state<BridgeLink>(), request);
  if (!result) throw ipc::CommandError(result.error());
  co_return answer(safety::to_json(*result));
}

boost::asio::awaitable<ipc::Answer> discover_services_command(ipc::CommandContext& c) {
  const std::string session_id = c.args().get<std::string>("sessionId");
  auto result = co_await remote_discover_services(app_of(c), c.state<SshState>(), c.state<sftp::SftpState>(),
                                                  c.state<BridgeLink>(), session_id);
  if (!result) throw ipc::CommandError(result.error());
  co_return answer(safety::to_json(*result));
}

}  // namespace

// The handlers sit in the unnamed namespace, so this table is the way to reach them: a new handler
// has no effect until it is added here.
void register_remote_file_commands(ipc::CommandTable& table) {
  table.add_task("remote_read_file", read_file_command);
  table.add_task("remote_grep_files", grep_files_command);
  table.add_task("remote_glob_files", glob_files_command);
  table.add_task("remote_discover_services", discover_services_command);
}

}  // namespace halvane::remote
