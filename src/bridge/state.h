#pragma once
// OpenClawBridgeState: the agent bridge's tables (sessions, pins, history, pending
// approvals and password prompts), its two flags, the history sequence counter, and
// the sudo password broker. Each table is behind its own asynchronous lock.

#include "core/locked.h"
#include "ssh/shell.h"
#include "ssh/sudo_broker.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace halvane::bridge {

struct BridgeSession;
struct HistoryEntry;
struct PendingApproval;
struct PendingPassword;
struct EvidenceStoreHandle;

struct OpenClawBridgeState {
  core::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<BridgeSession>>> sessions;
  core::AsyncLocked<std::unordered_set<std::string>> pinned;
  core::AsyncLocked<std::deque<std::shared_ptr<HistoryEntry>>> history;
  core::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<PendingApproval>>> approvals;
  core::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<PendingPassword>>> passwords;
  // Kept-open shells by shell key (a terminal session's is its id + "|audit-safe"); the
  // mutex is held for the whole of a run on a cached shell. Dropping an entry closes
  // its channel.
  using ShellCache = core::AsyncLocked<std::unordered_map<std::string, std::unique_ptr<ssh::PersistentShell>>>;
  std::shared_ptr<ShellCache> persistent_shells = std::make_shared<ShellCache>();
  core::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<EvidenceStoreHandle>>> evidence;
  std::atomic<bool> started{false};
  std::atomic<bool> block_exec{false};
  std::atomic<std::uint64_t> history_seq{0};
  // The application's one sudo password broker (ssh/sudo_broker.h), shared with the
  // diagnostics' collector.
  std::shared_ptr<ssh::SudoBroker> sudo_broker = std::make_shared<ssh::SudoBroker>();
};

}  // namespace halvane::bridge
