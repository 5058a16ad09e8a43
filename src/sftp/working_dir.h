#pragma once
// The working folder of a session's SFTP handle, and the connection request that its
// dedicated connections are built from.
//
// `sftp_cd` resolves a path against the handle's folders, asks the server for its
// canonical form and checks that it reads as a folder; only then does the working
// folder change. Reset and retarget take the state's tables briefly, never the
// handle's lock, so they answer at once even while a transfer runs (which keeps its
// reference to the dropped handle until it ends).

#include "core/result.h"
#include "sftp/handle.h"
#include "sftp/state.h"
#include "ssh/connect_target.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace halvane::sftp {

// The text the server is asked to canonicalise for `path`: "~" and "~/" give the home
// folder, "~/x" the home folder (trailing "/" removed) + "/x", an absolute path itself,
// anything else (the empty text and "~user" included) working + "/" + path.
std::string resolve_cd_target(const std::string& path, const std::string& working_dir, const std::string& home_dir);

asio::awaitable<core::Result<std::string>> sftp_cwd_of(const ssh::AppHandle& app, SftpState& state,
                                                       const std::string& session_id);
// "Path not found: {}", "Not a directory: {}", or get_or_open_sftp's texts.
asio::awaitable<core::Result<std::string>> sftp_change_dir(const ssh::AppHandle& app, SftpState& state,
                                                           const std::string& session_id, const std::string& path);
asio::awaitable<void> sftp_reset_session(SftpState& state, const std::string& session_id);
asio::awaitable<void> sftp_retarget_session(SftpState& state, const std::string& session_id,
                                            const ssh::SshConnectTarget& target);

}  // namespace halvane::sftp
