#pragma once
// Starting the bridge once per process: bind 127.0.0.1:18891 (or a free port when it is
// taken), publish the credential file, mirror the SFTP connection targets, build the
// router and spawn the serving task (detached, on the runtime's io_context). Calls are
// serialised by one process-wide asynchronous lock; a call while the bridge serves only
// republishes the credential file when it drifted.
//
// Failure texts: "Failed to bind OpenClaw bridge on 127.0.0.1: {}", "OpenClaw bridge
// address unavailable: {}", and the publication texts of bridge_auth.h.

#include "bridge/server.h"
#include "sftp/state.h"

namespace halvane::bridge {

struct StartOptions {
  std::uint16_t preferred_port = default_bridge_port();
  RouterOptions router;
};

asio::awaitable<core::Result<bool>> ensure_openclaw_bridge_started(const BridgeContext& context, sftp::SftpState& sftp,
                                                                   const StartOptions& options);

}  // namespace halvane::bridge
