#pragma once
// OpenClawBridgeState: the agent bridge's tables (sessions, pins, history, pending
// approvals and password prompts), its two flags, the history sequence counter, and
// the sudo password broker. Each table is behind its own asynchronous lock.
//
// It is the terminal area's `remote::BridgeLink`: the kept-open shell cache (shared
// with the terminal's command ladder, one lock per shell key) and the history entry
// point that the ladder calls after each command it runs on an access-gated session.

#include "core/locked.h"
#include "remote/state.h"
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

namespace asio = boost::asio;

struct OpenClawBridgeState final : remote::BridgeLink {
  core::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<BridgeSession>>> sessions;
  core::AsyncLocked<std::unordered_set<std::string>> pinned;
  core::AsyncLocked<std::deque<std::shared_ptr<HistoryEntry>>> history;
  core::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<PendingApproval>>> approvals;
  core::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<PendingPassword>>> passwords;
  // The kept-open shells are `persistent_shells` of BridgeLink.
  core::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<EvidenceStoreHandle>>> evidence;
  std::atomic<bool> started{false};
  std::atomic<bool> block_exec{false};
  std::atomic<std::uint64_t> history_seq{0};
  // The application's one sudo password broker (ssh/sudo_broker.h), shared with the
  // diagnostics' collector.
  std::shared_ptr<ssh::SudoBroker> sudo_broker = std::make_shared<ssh::SudoBroker>();

  // Looks the session up in `sessions`; one the bridge does not know is logged at
  // warning ("[bridge-history] skip record: session={} not found cmd={}", the command
  // on one line, redacted, cut to 80 characters) and nothing is recorded.
  asio::awaitable<void> record_bridge_history(const std::string& session_id, const std::string& command,
                                              const std::string& output, const std::optional<std::string>& error,
                                              std::uint64_t elapsed_ms) override;
};

inline constexpr char kBridgeLogTarget[] = "tidewell_lib::openclaw_bridge";

}  // namespace halvane::bridge
