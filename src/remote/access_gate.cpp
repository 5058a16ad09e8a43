/*
 * Answers from the session's own jump handle first; only without one does it await the target
 * map's lock, held through the lookup until return.
 */
#include "remote/access_gate.h"

namespace halvane::remote {

boost::asio::awaitable<bool> is_access_gated_session(const ssh::SshSession& session, sftp::SftpState& sftp,
                                                     const std::string& session_id) {
  if (session.jump_handle) co_return true;
  auto held = co_await sftp.targets.lock.lock();
  auto it = sftp.targets.value.find(session_id);
  co_return it != sftp.targets.value.end() && it->second.jump_host.has_value();
}

}  // namespace halvane::remote
