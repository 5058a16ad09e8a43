#pragma once
// Kept-open shells by shell key (a terminal session's key is its id + "|audit-safe"),
// shared by the terminal's command ladder and the agent bridge's execution.
//
// Each key has a slot with a lock of its own: a run on a cached shell holds its slot's
// lock for the whole run, so one shell is never used by two runs at once, while runs on
// other keys go on. The map itself is locked only to find, insert or take out a slot,
// never across a run.
//
// Dropping a shell closes its channel. `remove` takes the slot out of the map and then
// waits for a run still holding it before it drops the shell; callers disconnect the
// shell's connection first, so such a run ends promptly. Every member is a coroutine
// safe from any thread; text arguments are references: keep them alive until the call
// completes.

#include "core/async_sync.h"
#include "ssh/shell.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <unordered_map>

namespace halvane::ssh {

inline constexpr char kAuditSafeSuffix[] = "|audit-safe";

// "{session id}|audit-safe".
std::string terminal_shell_key(const std::string& session_id);

class PersistentShellCache {
 public:
  struct Slot {
    core::AsyncMutex lock;
    std::unique_ptr<PersistentShell> shell;  // read and written only under `lock`
  };

  // The key's slot, made (empty) when there is none. The caller locks it.
  asio::awaitable<std::shared_ptr<Slot>> slot(const std::string& key);
  // The key's slot when there is one, else null.
  asio::awaitable<std::shared_ptr<Slot>> find(const std::string& key);
  // Puts `shell` in the key's slot (waiting for a run on it); the shell it replaces is
  // dropped.
  asio::awaitable<void> insert(const std::string& key, std::unique_ptr<PersistentShell> shell);
  // Takes the key's slot out and drops its shell; a missing key is no error.
  asio::awaitable<void> remove(const std::string& key);
  // Whether the key has a slot holding a shell (tests and diagnostics).
  asio::awaitable<bool> holds(const std::string& key);

 private:
  core::AsyncMutex map_lock_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;
};

}  // namespace halvane::ssh
