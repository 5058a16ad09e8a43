#pragma once
// A session's SFTP handle and the one way to get it.
//
// `get_or_open_sftp` answers the cached handle of a session, or opens one: as an extra
// channel on the terminal's own connection (shared mode) or, when that is missing,
// refused or known to be refused, on a dedicated connection built from the session's
// recorded request (labelled "<id>-sftp"). Openings of one session are serialised by
// its open lock; sessions open independently.
//
// The handle's own lock is the caller's: every SFTP command locks it for the whole of
// its work (a whole transfer included), so commands of one session run one after the
// other. A cached handle is never tested for health; a broken one fails every command
// until the session's entry is removed (reset, retarget, reconnect, disconnect).

#include "core/async_sync.h"
#include "core/result.h"
#include "sftp/client.h"
#include "sftp/state.h"
#include "ssh/session.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace halvane::sftp {

inline constexpr std::chrono::seconds kOpenLimit{5};
inline constexpr char kLoginDirFallback[] = "/home";
inline constexpr char kNoTargetText[] = "SFTP connection info not found";

struct SftpHandle {
  core::AsyncMutex lock;  // held by a command for all of its SFTP work
  // The connections a dedicated handle keeps open (declared first so that the client's
  // channel goes before them).
  std::vector<ssh::ConnectionHandle> kept_connections;
  ssh::ConnectionHandle own_connection;
  std::string home_dir;
  std::string working_dir;
  std::shared_ptr<SftpClient> sftp_client;
};

// Opens the SFTP channel on `connection` within kOpenLimit and finds the login
// directory (REALPATH of "."; "/home" when that fails). `kept` and `own` go into the
// handle; on failure they are released before the answer. Failure texts: those of
// SftpClient::start and "SFTP session init timed out after 5 seconds".
asio::awaitable<core::Result<std::shared_ptr<SftpHandle>>> open_sftp_session(
    std::vector<ssh::ConnectionHandle>& kept, const std::shared_ptr<ssh::ConnectionCore>& connection,
    ssh::ConnectionHandle& own);

// The session's handle, cached or newly opened (see the top). Failure texts:
// "SFTP connection info not found", the dedicated connection's or opening's text, or
// "Shared SFTP channel failed: {}; dedicated fallback failed: {}".
asio::awaitable<core::Result<std::shared_ptr<SftpHandle>>> get_or_open_sftp(const ssh::AppHandle& app,
                                                                            SftpState& state,
                                                                            const std::string& session_id);

}  // namespace halvane::sftp
