#pragma once
// OpenClawBridgeState: the agent bridge's tables (sessions, pins, history, pending
// approvals and password prompts), its two flags, the history sequence counter, and
// the sudo password broker. Each table is behind its own asynchronous lock.

#include "core/locked.h"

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
struct PersistentShell;
struct EvidenceStoreHandle;

struct SudoBroker {
  struct Verified;
  struct Breaker;
  core::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<Verified>>> verified;
  core::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<Breaker>>> breakers;
};

struct OpenClawBridgeState {
  core::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<BridgeSession>>> sessions;
  core::AsyncLocked<std::unordered_set<std::string>> pinned;
  core::AsyncLocked<std::deque<std::shared_ptr<HistoryEntry>>> history;
  core::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<PendingApproval>>> approvals;
  core::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<PendingPassword>>> passwords;
  core::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<PersistentShell>>> shells;
  core::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<EvidenceStoreHandle>>> evidence;
  std::atomic<bool> started{false};
  std::atomic<bool> block_exec{false};
  std::atomic<std::uint64_t> history_seq{0};
  std::shared_ptr<SudoBroker> sudo = std::make_shared<SudoBroker>();
};

}  // namespace halvane::bridge
