/*
 * Keeps the per-session facts that choose and guard SFTP and exec routes: route marks, recorded
 * targets, cached handles, shared transports and per-session mutexes. Each set or map has its own
 * lock, and the functions here take one such lock at a time and release it before returning, so
 * they cannot deadlock on each other. Several calls in a row are therefore not one atomic step; a
 * caller that needs that must hold a session mutex from open_lock or exec_fallback_lock.
 */
#include "sftp/state.h"

#include "core/log.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace halvane::sftp {

namespace {

asio::awaitable<bool> contains(SftpState::Set& set, const std::string& id) {
  auto held = co_await set.lock.lock();
  co_return set.value.count(id) != 0;
}

// True only for the call that added the id, which lets the mark functions log once however often a
// session is marked.
asio::awaitable<bool> insert(SftpState::Set& set, const std::string& id) {
  auto held = co_await set.lock.lock();
  co_return set.value.insert(id).second;
}

asio::awaitable<void> erase(SftpState::Set& set, const std::string& id) {
  auto held = co_await set.lock.lock();
  set.value.erase(id);
}

template <class V>
asio::awaitable<void> erase_entry(SftpState::Map<V>& map, const std::string& id) {
  // Filled under the lock by moving the value out, so erasing the map entry destroys only an
  // emptied value. An unknown id returns early and changes nothing.
  V dropped{};
  {
    auto held = co_await map.lock.lock();
    auto it = map.value.find(id);
    if (it == map.value.end()) co_return;
    dropped = std::move(it->second);
    map.value.erase(it);
  }
  // `dropped` goes here, outside the lock: a last connection reference closes it.
}

}  // namespace

asio::awaitable<bool> is_separate_only_session(SftpState& state, const std::string& session_id) {
  co_return co_await contains(state.separate_only, session_id);
}

asio::awaitable<void> mark_separate_only_session(SftpState& state, const std::string& session_id,
                                                 const std::string& reason) {
  // The awaited value goes into a named local first: GCC 12 miscompiles a co_await
  // inside an if condition here (the frame is resumed with a garbage index).
  const bool inserted = co_await insert(state.separate_only, session_id);
  if (inserted)
    log::warn(kSftpLogTarget, "[ssh_route] session={} switching to separate connections only: {}", session_id,
              core::escape_control_chars(reason));
}

// After this, the next opening for the session tries the shared connection again; a handle already
// cached is not affected.
asio::awaitable<void> clear_separate_only_session(SftpState& state, const std::string& session_id) {
  co_await erase(state.separate_only, session_id);
}

asio::awaitable<bool> is_exec_blocked_session(SftpState& state, const std::string& session_id) {
  co_return co_await contains(state.exec_blocked, session_id);
}

asio::awaitable<void> mark_exec_blocked_session(SftpState& state, const std::string& session_id,
                                                const std::string& reason) {
  // Kept apart from the separate-only mark: setting or clearing one leaves the other as it was.
  const bool inserted = co_await insert(state.exec_blocked, session_id);
  if (inserted)
    log::warn(kSftpLogTarget,
              "[ssh_route] session={} marked exec-blocked (access-control gateway style); skipping exec for "
              "subsequent calls: {}",
              session_id, core::escape_control_chars(reason));
}

asio::awaitable<void> clear_exec_blocked_session(SftpState& state, const std::string& session_id) {
  co_await erase(state.exec_blocked, session_id);
}

// Decides from error text alone whether the server refuses extra channels. The first marker must
// match exactly in upper case; the others are compared in lower case, so "Failed to open SFTP
// channel: x" matches "failed to open sftp channel".
bool is_channel_blocked_error(std::string_view text) {
  if (text.find("EXEC_CHANNEL_BLOCKED") != std::string_view::npos) return true;
  std::string lower(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 0x7F can be as plain char.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Entries must be written in lower case, since they are searched for in the lowered text and
  // could not match otherwise.
  static constexpr std::array<std::string_view, 5> kMarks = {
      "administrativelyprohibited", "channel_open_session timed out", "failed to open sftp channel",
      "sftp subsystem request failed", "sftp session init timed out"};
  return std::any_of(kMarks.begin(), kMarks.end(),
                     [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

asio::awaitable<std::optional<ssh::SshConnectTarget>> recorded_target(SftpState& state,
                                                                      const std::string& session_id) {
  auto held = co_await state.targets.lock.lock();
  auto it = state.targets.value.find(session_id);
  if (it == state.targets.value.end()) co_return std::nullopt;
  co_return it->second;
}

namespace {

// Two levels of locking: the map's lock is held only to find or create the session's mutex, which
// is returned unlocked for the caller to lock. Calls for one session get the same mutex, and the
// shared pointer keeps it alive while a caller uses it.
asio::awaitable<std::shared_ptr<core::AsyncMutex>> lock_of(SftpState::Map<std::shared_ptr<core::AsyncMutex>>& locks,
                                                           const std::string& session_id) {
  auto held = co_await locks.lock.lock();
  // operator[] adds an empty pointer for a new id, and the next line fills it before the map's
  // lock is released.
  auto& lock = locks.value[session_id];
  if (!lock) lock = std::make_shared<core::AsyncMutex>();
  co_return lock;
}

}  // namespace

// Comes from a different map than open_lock, so exec fallback work and an SFTP opening of one
// session do not wait for each other.
asio::awaitable<std::shared_ptr<core::AsyncMutex>> exec_fallback_lock(SftpState& state,
                                                                      const std::string& session_id) {
  co_return co_await lock_of(state.exec_fallback_locks, session_id);
}

asio::awaitable<std::shared_ptr<core::AsyncMutex>> open_lock(SftpState& state, const std::string& session_id) {
  co_return co_await lock_of(state.open_locks, session_id);
}

// Only the cache's reference goes. A command that already holds the handle keeps it alive until it
// finishes, while the next request opens a new one.
asio::awaitable<void> forget_handle(SftpState& state, const std::string& session_id) {
  co_await erase_entry(state.handles, session_id);
}

asio::awaitable<void> forget_shared_transport(SftpState& state, const std::string& session_id) {
  co_await erase_entry(state.shared_transports, session_id);
}

// The entries go one after another, so another coroutine can run between the steps and see some of
// them gone. Route marks and the session's mutexes stay; replacing a mutex still in use would let
// two openings of one session run side by side.
asio::awaitable<void> forget_session(SftpState& state, const std::string& session_id) {
  co_await erase_entry(state.handles, session_id);
  co_await erase_entry(state.shared_transports, session_id);
  co_await erase_entry(state.targets, session_id);
}

}  // namespace halvane::sftp
