#pragma once
// Shared state of the SSH terminal area: live sessions, running resource monitors and
// the batch pool. Each table is guarded by its own asynchronous lock; the handles are
// shared so long-running tasks can keep a table alive without the state object.

#include "core/async_sync.h"
#include "core/locked.h"

#include <memory>
#include <string>
#include <unordered_map>

namespace halvane::remote {

struct SshSession;
struct MonitorHandle;
struct PooledHost;

struct SshState {
  using Table = core::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<SshSession>>>;
  std::shared_ptr<Table> sessions = std::make_shared<Table>();
};

struct SshMonitorState {
  using Table = core::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<MonitorHandle>>>;
  std::shared_ptr<Table> monitors = std::make_shared<Table>();
};

inline constexpr std::size_t kBatchConnectPermits = 10;
inline constexpr std::size_t kBatchExecPermits = 20;

struct AnsibleState {
  AnsibleState();
  using Pool = core::AsyncRwLocked<std::unordered_map<std::string, std::shared_ptr<PooledHost>>>;
  std::shared_ptr<Pool> pool;
  std::shared_ptr<core::AsyncSemaphore> connect_limiter;
  std::shared_ptr<core::AsyncSemaphore> exec_limiter;
};

}  // namespace halvane::remote
