#pragma once
// Shared state of the SSH terminal area: live sessions, running resource monitors
// (monitor_registry.h) and the batch pool (ssh/ansible_pool.h). Each table is guarded
// by its own asynchronous lock; the handles are shared so long-running tasks can keep a
// table alive without the state object.

#include "core/async_sync.h"
#include "core/locked.h"
#include "remote/monitor_registry.h"
#include "ssh/ansible_pool.h"

#include <memory>
#include <string>
#include <unordered_map>

namespace halvane::remote {

struct SshSession;

struct SshState {
  using Table = core::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<SshSession>>>;
  std::shared_ptr<Table> sessions = std::make_shared<Table>();
};

// The batch pool is the SSH area's; the batch commands receive it under this name.
using AnsibleState = ssh::AnsibleState;

}  // namespace halvane::remote
