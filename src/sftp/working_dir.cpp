/*
 * Turns a typed path into a folder on the server and keeps it as the working folder of a session's
 * cached SFTP handle. Reading or changing that folder gets or opens the handle first and then
 * holds its lock until the coroutine ends, so a change is seen whole or not at all. Reset and
 * retarget only drop cached entries, so the next use has to open a handle again.
 */
#include "sftp/working_dir.h"

#include "core/log.h"
#include "core/text.h"

#include <fmt/format.h>

namespace halvane::sftp {

std::string resolve_cd_target(const std::string& path, const std::string& working_dir, const std::string& home_dir) {
  if (path == "~" || path == "~/") return home_dir;
  if (!path.empty() && path.front() == '/') return path;
  if (path.size() > 2 && path.compare(0, 2, "~/") == 0) {
    // Stripping the slashes avoids a doubled one: with home "/" the text becomes empty and "~/x"
    // gives "/x", not "//x".
    std::string home = home_dir;
    while (!home.empty() && home.back() == '/') home.pop_back();
    return fmt::format("{}/{}", home, path.substr(2));
  }
  // Nothing is tidied here: working folder "/" and path "etc" give "//etc", which realpath then
  // resolves.
  return fmt::format("{}/{}", working_dir, path);
}

asio::awaitable<core::Result<std::string>> sftp_cwd_of(const ssh::AppHandle& app, SftpState& state,
                                                       const std::string& session_id) {
  using R = core::Result<std::string>;
  auto handle = co_await get_or_open_sftp(app, state, session_id);
  if (!handle) co_return R(core::err(handle.error()));
  auto& h = *handle.value();
  auto held = co_await h.lock.lock();
  co_return R(h.working_dir);
}

asio::awaitable<core::Result<std::string>> sftp_change_dir(const ssh::AppHandle& app, SftpState& state,
                                                           const std::string& session_id, const std::string& path) {
  using R = core::Result<std::string>;
  auto handle = co_await get_or_open_sftp(app, state, session_id);
  if (!handle) co_return R(core::err(handle.error()));
  auto& h = *handle.value();
  auto held = co_await h.lock.lock();
  const std::string target = resolve_cd_target(path, h.working_dir, h.home_dir);
  auto names = co_await h.sftp_client->realpath(target);
  if (!names) co_return R(core::err(fmt::format("Path not found: {}", names.error().message)));
  if (names.value().empty()) co_return R(core::err("Path not found: the server named no path"));
  const std::string canonical = names.value().front().filename;
  // A path can resolve and still be a plain file, so the folder is read once as proof and the
  // listing is discarded.
  auto listed = co_await h.sftp_client->read_dir(canonical);
  if (!listed) co_return R(core::err(fmt::format("Not a directory: {}", listed.error().message)));
  h.working_dir = canonical;
  co_return R(h.working_dir);
}

asio::awaitable<void> sftp_reset_session(SftpState& state, const std::string& session_id) {
  co_await forget_handle(state, session_id);
  log::info(kSftpLogTarget, "[sftp_reset] dropped cached SFTP handle session={}", session_id);
}

asio::awaitable<void> sftp_retarget_session(SftpState& state, const std::string& session_id,
                                            const ssh::SshConnectTarget& target) {
  {
    // The new target is stored before the handle is forgotten, so an open that follows the drop
    // finds it. The inner scope releases the table's lock before the other calls.
    auto held = co_await state.targets.lock.lock();
    state.targets.value.insert_or_assign(session_id, target);
  }
  co_await forget_handle(state, session_id);
  co_await forget_shared_transport(state, session_id);
  // Credentials never reach the log.
  log::info(kSftpLogTarget, "[sftp_retarget] session={} target={}:{} user={}", session_id,
            core::escape_control_chars(target.host), target.port, core::escape_control_chars(target.username));
}

}  // namespace halvane::sftp
