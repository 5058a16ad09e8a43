/*
 * Finds or opens a session's SFTP handle. A request first looks in the cache, then takes the
 * session's open lock, looks again, and only then opens: on the terminal's connection if that
 * route is usable, otherwise on a new connection. Both routes go through open_sftp_session, which
 * starts the client and asks for the login directory, and both store the result through
 * cache_handle. Errors come back as text, and that text also steers the route: a shared failure
 * that reads as a blocked channel sends later openings straight to a dedicated connection.
 */
#include "sftp/handle.h"

#include "core/log.h"
#include "core/text.h"
#include "ssh/connect_target.h"

#include <fmt/format.h>

namespace halvane::sftp {

namespace {

// is_channel_blocked_error recognises the start of this text, ignoring case. Rewording it would
// stop a timed-out shared opening from switching the session to separate connections.
std::string timed_out_text() {
  return fmt::format("SFTP session init timed out after {} seconds", kOpenLimit.count());
}

// Texts from a server or the front end go into single log lines.
std::string shown(std::string_view text) { return core::escape_control_chars(text); }

// The value is copied out while the map's lock is held, so the caller can use it after the lock is
// released, even if the entry is erased meanwhile.
template <class V>
asio::awaitable<std::optional<V>> lookup(SftpState::Map<V>& map, const std::string& id) {
  auto held = co_await map.lock.lock();
  auto it = map.value.find(id);
  if (it == map.value.end()) co_return std::nullopt;
  co_return it->second;
}

// Inserts unless an entry exists; answers the entry that is in the cache.
asio::awaitable<std::shared_ptr<SftpHandle>> cache_handle(SftpState& state, const std::string& id,
                                                          std::shared_ptr<SftpHandle> handle) {
  // Declared outside the locked block so that a handle that was not inserted is destroyed after
  // the cache lock is released. It may hold the last references to its connections.
  std::shared_ptr<SftpHandle> dropped;
  std::shared_ptr<SftpHandle> cached;
  {
    auto held = co_await state.handles.lock.lock();
    // The pointer is passed as a copy, so `handle` still owns the new handle when an entry exists
    // and can be moved to `dropped`.
    auto [it, inserted] = state.handles.value.try_emplace(id, handle);
    if (!inserted) dropped = std::move(handle);
    cached = it->second;
  }
  co_return cached;
}

}  // namespace

asio::awaitable<core::Result<std::shared_ptr<SftpHandle>>> open_sftp_session(
    std::vector<ssh::ConnectionHandle>& kept, const std::shared_ptr<ssh::ConnectionCore>& connection,
    ssh::ConnectionHandle& own) {
  using R = core::Result<std::shared_ptr<SftpHandle>>;
  // One deadline covers both the channel start and the REALPATH request: if the start takes 4 of
  // the 5 seconds, 1 is left for the directory.
  const auto deadline = Clock::now() + kOpenLimit;
  auto release = [&] {
    kept.clear();
    own.reset();
  };
  auto started = co_await SftpClient::start(connection, deadline);
  if (std::holds_alternative<SftpClient::TimedOut>(started)) {
    release();
    co_return R(core::err(timed_out_text()));
  }
  if (auto* text = std::get_if<std::string>(&started)) {
    release();
    co_return R(core::err(*text));
  }
  auto client = std::get<std::shared_ptr<SftpClient>>(std::move(started));
  const std::string dot = ".";
  auto names = co_await client->realpath(dot, deadline);
  // The fallback stays when the server answers with no names, and also when the request fails
  // before the deadline. Neither stops the handle from opening.
  std::string home = kLoginDirFallback;
  if (names && !names.value().empty()) {
    home = names.value().front().filename;
  } else if (!names && Clock::now() >= deadline) {
    // A slow answer is a failed opening, not a handle in the wrong folder.
    client.reset();
    // The client reference went first, then the connections under it, the same order in which
    // SftpHandle destroys its members.
    release();
    co_return R(core::err(timed_out_text()));
  }
  auto handle = std::make_shared<SftpHandle>();
  // Ownership passes only here, after the last point of failure. Until then the caller's variables
  // hold the connections, and that is why release() clears them.
  handle->kept_connections = std::move(kept);
  handle->own_connection = std::move(own);
  handle->home_dir = home;
  handle->working_dir = home;
  handle->sftp_client = std::move(client);
  co_return R(std::move(handle));
}

asio::awaitable<core::Result<std::shared_ptr<SftpHandle>>> get_or_open_sftp(const ssh::AppHandle& app,
                                                                            SftpState& state,
                                                                            const std::string& session_id) {
  using R = core::Result<std::shared_ptr<SftpHandle>>;
  {
    // The usual case: a cached handle is answered without waiting for the open lock, so an opening
    // in progress is not in its way.
    auto cached = co_await lookup(state.handles, session_id);
    if (cached) co_return R(std::move(*cached));
  }
  auto lock = co_await open_lock(state, session_id);
  auto held = co_await lock->lock();
  {
    // A caller that waited for the lock finds here the handle that the previous holder stored.
    // Without this second look it would open another channel or connection for the same session.
    auto cached = co_await lookup(state.handles, session_id);
    if (cached) co_return R(std::move(*cached));
  }
  // Required in shared mode too, although only the dedicated route connects with it: a session
  // without a recorded target fails even when its transport is available.
  auto recorded = co_await recorded_target(state, session_id);
  if (!recorded) co_return R(core::err(kNoTargetText));
  const ssh::SshConnectTarget target = std::move(*recorded);
  const std::string user = shown(target.username);
  const std::string host = shown(target.host);

  // Stays empty when shared mode is not attempted, which decides the form of the final error.
  std::optional<std::string> shared_error;
  const bool separate_only = co_await is_separate_only_session(state, session_id);
  if (separate_only) {
    log::info(kSftpLogTarget,
              "[sftp_connect] separate-only route already detected for session={}, using separate SFTP connection",
              session_id);
  } else {
    auto shared = co_await lookup(state.shared_transports, session_id);
    // Two cases count as unavailable: no entry for the session, and an entry that holds an empty
    // pointer.
    if (!shared || !*shared) {
      log::warn(kSftpLogTarget, "[sftp_connect] shared transport unavailable session={}, using dedicated fallback",
                session_id);
    } else {
      log::info(kSftpLogTarget, "[sftp_connect] start mode=shared session={} target={}:{} user={}", session_id, host,
                target.port, user);
      // Nothing to keep in shared mode, so the handle's connection members stay empty and
      // release() has nothing to close.
      std::vector<ssh::ConnectionHandle> none;
      ssh::ConnectionHandle no_own;
      // Only the core: a shared handle keeps no reference of its own to the terminal's
      // connection.
      const std::shared_ptr<ssh::ConnectionCore> core = (*shared)->core();
      // The copy taken from the map is let go before the wait below, so this coroutine does not
      // hold the terminal's connection handle while the channel opens.
      shared->reset();
      auto opened = co_await open_sftp_session(none, core, no_own);
      if (opened) {
        auto cached = co_await cache_handle(state, session_id, std::move(opened.value()));
        log::info(kSftpLogTarget, "[sftp_connect] ready mode=shared session={} target={}:{} user={}", session_id,
                  host, target.port, user);
        co_return R(std::move(cached));
      }
      const std::string e = opened.error();
      log::warn(kSftpLogTarget, "[sftp_connect] failed mode=shared session={} target={}:{} user={} error={}",
                session_id, host, target.port, user, shown(e));
      // Only a blocked channel is remembered. After any other failure this call still falls back,
      // but the next opening tries the shared connection again.
      if (is_channel_blocked_error(e)) co_await mark_separate_only_session(state, session_id, e);
      shared_error = e;
    }
  }

  log::info(kSftpLogTarget, "[sftp_connect] start mode=dedicated-fallback session={} target={}:{} user={} jump={}",
            session_id, host, target.port, user, shown(ssh::jump_label(target)));
  const std::string label = session_id + "-sftp";
  auto connected = co_await ssh::connect_recorded_target(app, label, target);
  std::string dedicated_error;
  if (connected) {
    ssh::SshSession& s = connected.value();
    // The jump connections are gathered from both the list and the single member, because the
    // target connection may run through them and needs them open as long as the handle lives.
    std::vector<ssh::ConnectionHandle> kept = s.jump_handles;
    if (s.jump_handle) kept.push_back(s.jump_handle);
    ssh::ConnectionHandle own = s.handle;
    const std::shared_ptr<ssh::ConnectionCore> core = own->core();
    // The connect result lets go; the handle keeps the connections open.
    s.jump_handles.clear();
    s.jump_handle.reset();
    s.handle.reset();
    auto opened = co_await open_sftp_session(kept, core, own);
    if (opened) {
      auto cached = co_await cache_handle(state, session_id, std::move(opened.value()));
      log::info(kSftpLogTarget, "[sftp_connect] ready mode=dedicated-fallback session={} target={}:{} user={}",
                session_id, host, target.port, user);
      co_return R(std::move(cached));
    }
    dedicated_error = opened.error();
  } else {
    dedicated_error = connected.error();
  }
  log::warn(kSftpLogTarget, "[sftp_connect] failed mode=dedicated-fallback session={} target={}:{} user={} error={}",
            session_id, host, target.port, user, shown(dedicated_error));
  // Both causes are reported only if shared mode was tried and failed. When it was skipped or had
  // no transport, the dedicated error stands alone.
  if (shared_error)
    co_return R(core::err(
        fmt::format("Shared SFTP channel failed: {}; dedicated fallback failed: {}", *shared_error, dedicated_error)));
  co_return R(core::err(dedicated_error));
}

}  // namespace halvane::sftp
