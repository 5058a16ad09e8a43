/*
 * Runs each tool in the same steps: get a command line, send it with ssh_exec_on_session, and
 * parse the text that comes back. A failed step returns its error at once, so a parser sees output
 * only from a run the ladder reported as good. Nothing is kept between calls; the states passed in
 * go straight to the ladder.
 */
#include "remote/remote_files.h"

#include "remote/exec_ladder.h"

#include <algorithm>
#include <utility>

namespace halvane::remote {

// The default is filled in before the clamp, so it is bounded too: 800 comes out as 500. The typed
// 1 is needed because std::clamp deduces a single type from its three arguments.
std::uint64_t resolve_grep_max_matches(std::optional<std::uint64_t> given) {
  return std::clamp(given.value_or(kDefaultGrepMatches), std::uint64_t{1}, kMaxSearchResults);
}

// After this step a missing limit and an explicit 100 can no longer be told apart.
std::uint64_t resolve_glob_limit(std::optional<std::uint64_t> given) {
  return std::clamp(given.value_or(kDefaultGlobLimit), std::uint64_t{1}, kMaxSearchResults);
}

boost::asio::awaitable<core::Result<safety::FileReadResult>> remote_read_file(ssh::AppHandle app, SshState& ssh_state,
                                                                             sftp::SftpState& sftp_state,
                                                                             BridgeLink& bridge,
                                                                             const RemoteReadRequest& request) {
  // The builder returns the script together with the offset and limit it was built for; both are
  // needed again once the output is back.
  auto command =
      safety::build_read_command(request.path, request.offset, request.limit, request.max_file_bytes);
  if (!command) co_return core::err(command.error());
  auto output =
      co_await ssh_exec_on_session(app, ssh_state, sftp_state, bridge, request.session_id, command->script);
  if (!output) co_return core::err(output.error());
  // Takes the window from the built command and not from the request, whose optionals may be
  // empty, so the output is read against the window the script used.
  co_return safety::clean_file_tool_output(request.path, command->offset, command->limit, *output);
}

boost::asio::awaitable<core::Result<safety::FileGrepResult>> remote_grep_files(ssh::AppHandle app,
                                                                              SshState& ssh_state,
                                                                              sftp::SftpState& sftp_state,
                                                                              BridgeLink& bridge,
                                                                              const RemoteGrepRequest& request) {
  // Resolved once, so the script and the parser share one bound: a request for 800 gives 500 to
  // both. Passing the raw optional to either would let them disagree.
  const std::uint64_t max_matches = resolve_grep_max_matches(request.max_matches);
  auto command = safety::build_grep_command(request.path, request.pattern, request.include, request.max_depth,
                                            max_matches, request.max_file_bytes, request.case_sensitive);
  if (!command) co_return core::err(command.error());
  auto output = co_await ssh_exec_on_session(app, ssh_state, sftp_state, bridge, request.session_id, *command);
  if (!output) co_return core::err(output.error());
  co_return safety::parse_grep_output(*output, max_matches);
}

boost::asio::awaitable<core::Result<safety::FileGlobResult>> remote_glob_files(ssh::AppHandle app,
                                                                              SshState& ssh_state,
                                                                              sftp::SftpState& sftp_state,
                                                                              BridgeLink& bridge,
                                                                              const RemoteGlobRequest& request) {
  // As for grep, the builder and parse_glob_output must get this same resolved number.
  const std::uint64_t limit = resolve_glob_limit(request.limit);
  auto command = safety::build_glob_command(request.path, request.pattern, request.max_depth, limit);
  if (!command) co_return core::err(command.error());
  auto output = co_await ssh_exec_on_session(app, ssh_state, sftp_state, bridge, request.session_id, *command);
  if (!output) co_return core::err(output.error());
  co_return safety::parse_glob_output(*output, limit);
}

boost::asio::awaitable<core::Result<safety::ServiceDiscoveryResult>> remote_discover_services(
    ssh::AppHandle app, SshState& ssh_state, sftp::SftpState& sftp_state, BridgeLink& bridge,
    const std::string& session_id) {
  // The survey text is fixed and takes no value from the caller, so there is no builder that could
  // refuse it; a failure here comes from the ladder.
  const std::string command(safety::kServiceSurveyCommand);
  auto output = co_await ssh_exec_on_session(app, ssh_state, sftp_state, bridge, session_id, command);
  if (!output) co_return core::err(output.error());
  co_return safety::read_service_survey(*output);
}

}  // namespace halvane::remote
