#pragma once
// The batch connection pool: one authenticated connection per batch host, keyed by a
// host id the front end chooses (compared exactly, so ids differing in letter case are
// different hosts), handed out to the per-host tasks of batch commands; and the two
// permit counts that bound batch work across all batch commands together (10
// connection attempts, 20 per-host runs).
//
// Ownership: `AnsibleState` holds the one pool of the application through a shared
// pointer; per-host tasks take their own copies, so the pool outlives any of them.
// A permit must not outlive the pool it came from. The pool keeps one reference to each
// pooled handle; `ansible_pool_get` hands out further ones, used without any lock of
// the pool. The pool does not watch its connections: a dropped one stays until it is
// removed, and a run on it fails in the exec layer.
//
// Locking: the host map sits behind a fair read-write lock (lookups share it, inserts
// and removals take it alone), held only for the map operation itself. Closing what a
// removal took out (disconnect messages, each wait bounded by kDisconnectWait) happens
// after the map lock is released, behind a second fair read-write lock, the closing
// gate: removals hold it alone from before they take the map lock until their closing
// has finished; lookups pass through it shared before they take the map lock. So a
// lookup that arrives while a removal is closing (or waiting to) still waits until the
// closing has finished and then sees the host gone, as if the removal had held the map
// lock throughout, while inserts and the permits are never held behind a slow server.
// Removals run one after another. Lock order: gate, then map; never the reverse.
//
// Every operation is a coroutine on the runtime, callable from any task; none fails
// except a lookup of an unknown id. Permits are granted first come, first served, and
// the waits for them have no time limit.

#include "core/async_sync.h"
#include "core/locked.h"
#include "ssh/connection.h"
#include "ssh/exec.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <variant>

namespace halvane::ssh {

inline constexpr std::size_t kAnsibleConnectPermits = 10;
inline constexpr std::size_t kAnsibleExecPermits = 20;
inline constexpr char kAnsibleHostNotFoundText[] = "Host '{}' not found in Ansible pool";
inline constexpr char kAnsibleDisconnectText[] = "Ansible disconnect";
inline constexpr char kAnsibleDisconnectAllText[] = "Ansible disconnect all";

struct PooledHost {
  ConnectionHandle handle;       // the host itself
  ConnectionHandle jump_handle;  // the jump host it was reached through; null when direct
};

// A lookup's answer: a new reference to the host's handle, or the not-found failure,
// an ExecTransport whose display text is the not-found text, so callers report it like
// a failed remote command.
class [[nodiscard]] AnsiblePoolLookup {
 public:
  AnsiblePoolLookup(ConnectionHandle handle) : v_(std::move(handle)) {}
  AnsiblePoolLookup(ExecError error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const ConnectionHandle& value() const { return std::get<0>(v_); }
  const ExecError& error() const { return std::get<1>(v_); }

 private:
  std::variant<ConnectionHandle, ExecError> v_;
};

class AnsiblePool;

asio::awaitable<core::AsyncSemaphore::Permit> ansible_pool_acquire_connect(AnsiblePool& pool);
asio::awaitable<core::AsyncSemaphore::Permit> ansible_pool_acquire_exec(AnsiblePool& pool);
asio::awaitable<bool> ansible_pool_contains(AnsiblePool& pool, const std::string& host_id);
asio::awaitable<AnsiblePoolLookup> ansible_pool_get(AnsiblePool& pool, const std::string& host_id);
// Stores `host` under the id. An entry already there is replaced and its handles are
// released without a disconnect message.
asio::awaitable<void> ansible_pool_insert(AnsiblePool& pool, const std::string& host_id, const PooledHost& host);
// Takes the entry out and closes it: the disconnect message "Ansible disconnect" to the
// host, then to its jump host (whose tunnel the first one travels through), each wait
// bounded, outcomes ignored. An unknown id changes nothing.
asio::awaitable<void> ansible_pool_remove(AnsiblePool& pool, const std::string& host_id);
// Empties the map at once, then closes every entry in id order as above with
// "Ansible disconnect all". The map is empty afterwards whatever the servers did.
asio::awaitable<void> ansible_pool_disconnect_all(AnsiblePool& pool);

class AnsiblePool {
 public:
  AnsiblePool() = default;
  AnsiblePool(const AnsiblePool&) = delete;
  AnsiblePool& operator=(const AnsiblePool&) = delete;

  // Free permits now (for diagnostics and tests).
  std::size_t connect_permits_available() const { return connect_permits_.available(); }
  std::size_t exec_permits_available() const { return exec_permits_.available(); }
  std::size_t connect_permits_waiting() const { return connect_permits_.waiting(); }
  std::size_t exec_permits_waiting() const { return exec_permits_.waiting(); }

 private:
  friend asio::awaitable<core::AsyncSemaphore::Permit> ansible_pool_acquire_connect(AnsiblePool&);
  friend asio::awaitable<core::AsyncSemaphore::Permit> ansible_pool_acquire_exec(AnsiblePool&);
  friend asio::awaitable<bool> ansible_pool_contains(AnsiblePool&, const std::string&);
  friend asio::awaitable<AnsiblePoolLookup> ansible_pool_get(AnsiblePool&, const std::string&);
  friend asio::awaitable<void> ansible_pool_insert(AnsiblePool&, const std::string&, const PooledHost&);
  friend asio::awaitable<void> ansible_pool_remove(AnsiblePool&, const std::string&);
  friend asio::awaitable<void> ansible_pool_disconnect_all(AnsiblePool&);

  core::AsyncRwLock closing_gate_;
  core::AsyncRwLocked<std::map<std::string, PooledHost>> hosts_;
  core::AsyncSemaphore connect_permits_{kAnsibleConnectPermits};
  core::AsyncSemaphore exec_permits_{kAnsibleExecPermits};
};

struct AnsibleState {
  std::shared_ptr<AnsiblePool> pool = std::make_shared<AnsiblePool>();
};

}  // namespace halvane::ssh
