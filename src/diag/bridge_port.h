#pragma once
// What the diagnostics use of the agent bridge, declared here so that the diagnostics
// need not include the bridge (which sits above them): running one probe on a session
// through the bridge's execution path, a state of the bridge's own for one session's
// probes, the session table's host and port, the per-server execution level, the sudo
// password broker and the evidence stores. The bridge implements it
// (bridge/preflight.h).
//
// Every member may be called from any task; coroutine text arguments are references:
// keep them alive until the call completes.

#include "core/locked.h"
#include "core/result.h"
#include "remote/state.h"
#include "ssh/session.h"
#include "ssh/sudo_broker.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace halvane::diag {

// The diagnostics' evidence of one run (diag/evidence_store.h).
struct EvidenceStoreHandle;
using EvidenceStoreMap = core::AsyncRwLocked<std::unordered_map<std::string, std::shared_ptr<EvidenceStoreHandle>>>;

// The execution level of a server whose commands run only through a kept-open shell.
inline constexpr std::uint8_t kShellOnlyExecLevel = 4;

struct PreflightOutput {
  std::string output;
  std::uint64_t elapsed_ms = 0;
};

class PreflightBridge {
 public:
  virtual ~PreflightBridge() = default;

  // Runs `command` once on the session `session_id`, bounded by `limit_ms`, with
  // `stdin_text` on its standard input when given. Errors: "session {} not found",
  // "timeout after {}ms" (the text holds "timeout"), "exec error: {}".
  virtual boost::asio::awaitable<core::Result<PreflightOutput>> preflight_exec(
      ssh::AppHandle app, remote::SshState& ssh_state, const std::string& session_id, const std::string& command,
      const std::optional<std::string>& stdin_text, std::uint64_t limit_ms) = 0;

  // A bridge for one session's probes, made once per session task.
  virtual std::shared_ptr<PreflightBridge> derive_preflight_bridge_state() const = 0;

  // The connected host and port of a session the bridge knows.
  virtual boost::asio::awaitable<std::optional<std::pair<std::string, std::uint16_t>>> session_host_port(
      const std::string& session_id) = 0;

  // The execution level last found to work on "host:port" (0: none yet).
  virtual boost::asio::awaitable<std::uint8_t> exec_capability(const std::string& server_key) = 0;

  virtual ssh::SudoBroker& sudo_broker() = 0;
  virtual EvidenceStoreMap& evidence_stores() = 0;
};

}  // namespace halvane::diag
