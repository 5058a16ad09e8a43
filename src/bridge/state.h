#pragma once
// OpenClawBridgeState: everything the agent bridge remembers between requests — the
// sessions agents may address and their pinned copy, the command history and its
// sequence counter, the prompts waiting for the operator, the execution path's caches
// (connection targets, separate connections, kept-open shells, capabilities), the
// factsheet-only flag, the sudo state and the diagnostics' evidence stores.
//
// Every member is its own shared handle, so a state derived from this one (the
// preflight execution's) can share exactly the members it must (history, counter,
// prompts) and copying a handle never copies a table. All locks are asynchronous. Lock
// order wherever two are held at once: `sessions` before `pinned_sessions`; the SFTP
// state's target map before `connect_targets`; a session's lock from
// `fallback_connect_locks` before `fallback_connections` and `connect_targets`;
// `fallback_connections` before `persistent_shells`; `persistent_shells` before
// `exec_capabilities`. No lock is held across an operator prompt.
//
// It is the terminal area's `remote::BridgeLink`: the kept-open shell cache (shared
// with the terminal's command ladder, one lock per shell key) and the history entry
// point that the ladder calls after each command it runs.

#include "bridge/bridge_auth.h"
#include "core/json/record.h"
#include "core/legacy_names.h"
#include "core/locked.h"
#include "diag/bridge_port.h"
#include "remote/state.h"
#include "ssh/connect_target.h"
#include "ssh/shell.h"
#include "ssh/sudo_broker.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace halvane::bridge {

namespace asio = boost::asio;

inline constexpr auto& kBridgeLogTarget = legacy::kBridgeCommandsLog;

// One open terminal tab as the front end describes it.
struct OpenClawBridgeSessionMeta {
  std::string session_id;
  std::string tab_id;
  std::optional<std::string> instance_id;
  std::string instance_name;
  std::string host;
  std::string connected_host;
  std::uint16_t connected_port = 0;
  std::string user;
  std::string protocol;
  bool access_controlled = false;
};

// One recorded command; command, stdout and error are masked before they are stored.
struct BridgeHistoryEntry {
  std::uint64_t seq = 0;
  std::string target;
  std::string session_id;
  std::string instance_name;
  std::string connected_host;
  std::string command;
  std::string stdout_text;
  std::optional<std::string> error;
  std::uint64_t elapsed_ms = 0;
};

inline constexpr std::size_t kHistoryMaxEntries = 500;
// One output is kept up to this many bytes, then "[history truncated N bytes]".
inline constexpr std::size_t kHistoryMaxOutputBytes = 256 * 1024;

// A prompt waiting for the operator: an approval (yes/no) or a sudo password (a text or
// none). The waiting route receives from `reply` (capacity one, so the answer is never
// lost if it comes before the wait); the answering command sends once. A route whose
// wait ends without an answer clears `active` and removes the entry from
// `pending_prompts` (PromptHold), so a client that asks and goes away leaves nothing
// behind; an answer that races the removal is told the request is no longer active.
struct PendingPrompt {
  enum class Kind { Approval, Password };
  using ApprovalReply = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
  using PasswordReply =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<std::string>)>;

  Kind kind = Kind::Approval;
  std::atomic<bool> active{true};
  std::unique_ptr<ApprovalReply> approval;  // set for Kind::Approval
  std::unique_ptr<PasswordReply> password;  // set for Kind::Password
};

using PendingPromptMap = std::unordered_map<std::string, std::shared_ptr<PendingPrompt>>;

// Held by a route while it waits for the operator. Unless released (the wait came to an
// answer, or the route removed the entry itself), its end marks the prompt inactive and
// removes the entry, if it is still this prompt's: the removal runs as a task of its
// own on `executor`, since the hold may end in a cancelled coroutine that can no longer
// wait for the map's lock.
class PromptHold {
 public:
  PromptHold(asio::any_io_executor executor, std::shared_ptr<core::AsyncLocked<PendingPromptMap>> prompts,
             std::string request_id, std::shared_ptr<PendingPrompt> prompt)
      : executor_(std::move(executor)),
        prompts_(std::move(prompts)),
        request_id_(std::move(request_id)),
        prompt_(std::move(prompt)) {}
  PromptHold(const PromptHold&) = delete;
  PromptHold& operator=(const PromptHold&) = delete;
  ~PromptHold();
  void release() { armed_ = false; }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<core::AsyncLocked<PendingPromptMap>> prompts_;
  std::string request_id_;
  std::shared_ptr<PendingPrompt> prompt_;
  bool armed_ = true;
};

// Separate SSH connections of the execution core, defined there.
struct FallbackConnection;
// The diagnostics' evidence of one run (diag/bridge_port.h).
using EvidenceStoreHandle = diag::EvidenceStoreHandle;

template <class T>
using SharedRw = std::shared_ptr<core::AsyncRwLocked<T>>;
template <class T>
using SharedMutex = std::shared_ptr<core::AsyncLocked<T>>;

using BridgeSessionMap = std::map<std::string, OpenClawBridgeSessionMeta>;

struct OpenClawBridgeState final : remote::BridgeLink {
  SharedRw<BridgeSessionMap> sessions = std::make_shared<core::AsyncRwLocked<BridgeSessionMap>>();
  SharedRw<BridgeSessionMap> pinned_sessions = std::make_shared<core::AsyncRwLocked<BridgeSessionMap>>();
  std::shared_ptr<std::atomic<bool>> server_started = std::make_shared<std::atomic<bool>>(false);
  SharedRw<std::deque<BridgeHistoryEntry>> history =
      std::make_shared<core::AsyncRwLocked<std::deque<BridgeHistoryEntry>>>();
  // Numbers history entries and prompt ids alike; each use adds one and takes the new
  // value.
  std::shared_ptr<std::atomic<std::uint64_t>> seq_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  SharedMutex<PendingPromptMap> pending_prompts = std::make_shared<core::AsyncLocked<PendingPromptMap>>();
  SharedMutex<std::unordered_map<std::string, ssh::SshConnectTarget>> connect_targets =
      std::make_shared<core::AsyncLocked<std::unordered_map<std::string, ssh::SshConnectTarget>>>();
  SharedRw<std::unordered_map<std::string, std::shared_ptr<FallbackConnection>>> fallback_connections =
      std::make_shared<core::AsyncRwLocked<std::unordered_map<std::string, std::shared_ptr<FallbackConnection>>>>();
  SharedMutex<std::unordered_map<std::string, std::shared_ptr<core::AsyncMutex>>> fallback_connect_locks =
      std::make_shared<core::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<core::AsyncMutex>>>>();
  // Server key ("connectedHost:connectedPort") -> the execution level that last worked.
  SharedRw<std::unordered_map<std::string, std::uint8_t>> exec_capabilities =
      std::make_shared<core::AsyncRwLocked<std::unordered_map<std::string, std::uint8_t>>>();
  // The kept-open shells are `persistent_shells` of BridgeLink.
  std::shared_ptr<std::atomic<bool>> block_exec = std::make_shared<std::atomic<bool>>(false);
  SharedRw<std::unordered_map<std::string, std::string>> legacy_sudo_passwords =
      std::make_shared<core::AsyncRwLocked<std::unordered_map<std::string, std::string>>>();
  SharedRw<std::unordered_set<std::string>> sudo_verified_hosts =
      std::make_shared<core::AsyncRwLocked<std::unordered_set<std::string>>>();
  // The application's one sudo password broker (ssh/sudo_broker.h), shared with the
  // diagnostics' collector.
  std::shared_ptr<ssh::SudoBroker> sudo_broker = std::make_shared<ssh::SudoBroker>();
  std::shared_ptr<diag::EvidenceStoreMap> evidence_stores = std::make_shared<diag::EvidenceStoreMap>();
  // How long a plain and a pseudo-terminal exec wait for the server to accept the run
  // before the next execution method is tried, in seconds.
  std::uint64_t plain_exec_accept_secs = 2;
  std::uint64_t pty_exec_accept_secs = 3;

  // Looks the session up in `sessions`; one the bridge does not know is logged at
  // warning ("[bridge-history] skip record: session={} not found cmd={}") and nothing is
  // recorded; otherwise appends an entry whose target is the session's host.
  // Removes the prompt under `request_id` from `pending_prompts` and hands it over;
  // null when there is none.
  asio::awaitable<std::shared_ptr<PendingPrompt>> take_pending_prompt(const std::string& request_id);
  asio::awaitable<void> record_bridge_history(const std::string& session_id, const std::string& command,
                                              const std::string& output, const std::optional<std::string>& error,
                                              std::uint64_t elapsed_ms) override;
  asio::awaitable<std::string> mask_sudo_passwords(std::string_view text) override;
};

}  // namespace halvane::bridge

namespace halvane::core::json {

template <>
struct Record<bridge::OpenClawBridgeSessionMeta> {
  using M = bridge::OpenClawBridgeSessionMeta;
  static constexpr std::string_view name = "OpenClawBridgeSessionMeta";
  static constexpr auto fields = std::tuple{
      required("sessionId", &M::session_id),         required("tabId", &M::tab_id),
      defaulted("instanceId", &M::instance_id),      required("instanceName", &M::instance_name),
      required("host", &M::host),                    required("connectedHost", &M::connected_host),
      required("connectedPort", &M::connected_port), required("user", &M::user),
      required("protocol", &M::protocol),            defaulted("accessControlled", &M::access_controlled)};
};

template <>
struct Record<bridge::BridgeHistoryEntry> {
  using E = bridge::BridgeHistoryEntry;
  static constexpr std::string_view name = "BridgeHistoryEntry";
  static constexpr auto fields = std::tuple{
      required("seq", &E::seq),           required("target", &E::target),
      required("sessionId", &E::session_id), required("instanceName", &E::instance_name),
      required("connectedHost", &E::connected_host), required("command", &E::command),
      required("stdout", &E::stdout_text), required("error", &E::error),
      required("elapsedMs", &E::elapsed_ms)};
};

}  // namespace halvane::core::json
