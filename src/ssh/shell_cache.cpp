/*
 * Keeps shells in two locking steps: the map lock covers just the lookup, which hands out shared
 * ownership of a slot, and the slot's own lock then guards the shell. No member here holds both
 * locks at once, so waiting on a busy shell never blocks other keys.
 */
#include "ssh/shell_cache.h"

namespace halvane::ssh {

std::string terminal_shell_key(const std::string& session_id) { return session_id + kAuditSafeSuffix; }

asio::awaitable<std::shared_ptr<PersistentShellCache::Slot>> PersistentShellCache::slot(const std::string& key) {
  auto held = co_await map_lock_.lock();
  auto& s = slots_[key];
  // A new key starts as a null pointer; filling it under the same lock keeps null entries out of
  // `find`.
  if (!s) s = std::make_shared<Slot>();
  co_return s;
}

asio::awaitable<std::shared_ptr<PersistentShellCache::Slot>> PersistentShellCache::find(const std::string& key) {
  auto held = co_await map_lock_.lock();
  auto it = slots_.find(key);
  co_return it == slots_.end() ? nullptr : it->second;
}

asio::awaitable<void> PersistentShellCache::insert(const std::string& key, std::unique_ptr<PersistentShell> shell) {
  auto s = co_await slot(key);
  // Declared outside the locked block, so the old shell is destroyed after the slot's lock is
  // released.
  std::unique_ptr<PersistentShell> replaced;
  {
    auto held = co_await s->lock.lock();
    replaced = std::move(s->shell);
    s->shell = std::move(shell);
  }
}

asio::awaitable<void> PersistentShellCache::remove(const std::string& key) {
  std::shared_ptr<Slot> taken;
  {
    auto held = co_await map_lock_.lock();
    auto it = slots_.find(key);
    if (it == slots_.end()) co_return;
    taken = std::move(it->second);
    slots_.erase(it);
  }
  std::unique_ptr<PersistentShell> dropped;
  {
    auto held = co_await taken->lock.lock();
    dropped = std::move(taken->shell);
  }
}

asio::awaitable<bool> PersistentShellCache::holds(const std::string& key) {
  auto s = co_await find(key);
  if (!s) co_return false;
  auto held = co_await s->lock.lock();
  // A slot made by `slot` may still be empty.
  co_return s->shell != nullptr;
}

}  // namespace halvane::ssh
