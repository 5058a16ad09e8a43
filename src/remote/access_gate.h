#pragma once
// Whether a terminal session is access-gated: reached through a jump host or a chain
// (its session keeps `jump_handle`), or recorded with a jump host (an empty name counts)
// in the SFTP state's target map. Such sessions run commands on one kept-open shell.
// Decided afresh on every call.

#include "sftp/state.h"
#include "ssh/session.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace halvane::remote {

// `session` is the caller's locked session; takes the target map's lock briefly.
boost::asio::awaitable<bool> is_access_gated_session(const ssh::SshSession& session, sftp::SftpState& sftp,
                                                     const std::string& session_id);

}  // namespace halvane::remote
