#pragma once
// The terminal's remote file tools: reading a window of lines from one file, searching
// file contents and file names below a folder, and a fixed survey of the server's
// services. Each builds one command line of safety/server_file_tools.h (values travel
// as quoted positional words, never as script text), runs it through the command
// ladder (exec_ladder.h) on a connected session, and reads the output text; an exit
// status is never looked at.
//
// Coroutines on the runtime holding no lock of their own (the ladder takes the states'
// locks). Failures are message texts: the helpers' refusals, before anything is sent,
// then the ladder's messages unchanged. What a script reports on the server (a missing
// file or base folder, a binary file, a refused symlink) is no failure: its error line
// is dropped and the result is empty. Requests are taken by reference: keep them alive
// until the call completes.

#include "remote/state.h"
#include "safety/server_file_tools.h"
#include "sftp/state.h"
#include "ssh/session.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvane::remote {

inline constexpr std::uint64_t kDefaultGrepMatches = 120;
inline constexpr std::uint64_t kDefaultGlobLimit = 100;
inline constexpr std::uint64_t kMaxSearchResults = 500;

// The grep result-line limit and the glob result limit: 120 and 100 when absent, 0 made
// 1, at most 500.
std::uint64_t resolve_grep_max_matches(std::optional<std::uint64_t> given);
std::uint64_t resolve_glob_limit(std::optional<std::uint64_t> given);

struct RemoteReadRequest {
  std::string session_id;
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> max_file_bytes;
};

// A content search and a file-name search below a folder, as the terminal's commands
// and the bridge's routes both take them; each request adds what names its session.
struct GrepQuery {
  std::string path;
  std::string pattern;
  std::optional<std::vector<std::string>> include;
  std::optional<std::uint64_t> max_depth;
  std::optional<std::uint64_t> max_matches;
  std::optional<std::uint64_t> max_file_bytes;
  std::optional<bool> case_sensitive;
};

struct GlobQuery {
  std::string path;
  std::string pattern;
  std::optional<std::uint64_t> max_depth;
  std::optional<std::uint64_t> limit;
};

struct RemoteGrepRequest : GrepQuery {
  std::string session_id;
};

struct RemoteGlobRequest : GlobQuery {
  std::string session_id;
};

boost::asio::awaitable<core::Result<safety::FileReadResult>> remote_read_file(ssh::AppHandle app, SshState& ssh_state,
                                                                             sftp::SftpState& sftp_state,
                                                                             BridgeLink& bridge,
                                                                             const RemoteReadRequest& request);

boost::asio::awaitable<core::Result<safety::FileGrepResult>> remote_grep_files(ssh::AppHandle app,
                                                                              SshState& ssh_state,
                                                                              sftp::SftpState& sftp_state,
                                                                              BridgeLink& bridge,
                                                                              const RemoteGrepRequest& request);

boost::asio::awaitable<core::Result<safety::FileGlobResult>> remote_glob_files(ssh::AppHandle app,
                                                                              SshState& ssh_state,
                                                                              sftp::SftpState& sftp_state,
                                                                              BridgeLink& bridge,
                                                                              const RemoteGlobRequest& request);

boost::asio::awaitable<core::Result<safety::ServiceDiscoveryResult>> remote_discover_services(
    ssh::AppHandle app, SshState& ssh_state, sftp::SftpState& sftp_state, BridgeLink& bridge,
    const std::string& session_id);

}  // namespace halvane::remote
