#pragma once
// The built-in client's session registry: what RdpState keeps for each session that
// rdp_connect opened, and the operations the commands share on it.
//
// Each registered session is one RdpSessionHandle behind an asynchronous lock of its
// own, in RdpState's session map (behind the map's asynchronous lock). Lock order: the
// map, then a handle, then (inside shutdown_rdp_session) the clipboard router's mutex;
// nothing takes the map while holding a handle. The map is held only for look-up,
// insertion, removal and the shutdown of an old session of the same id.
//
// A session that ended stays registered, with its connected flag false and its
// command channel closed, until rdp_disconnect or a later rdp_connect of the same id
// replaces it; sends on it then fail with kInputChannelClosedText.

#include "core/events.h"
#include "core/legacy_names.h"
#include "core/locked.h"
#include "core/runtime.h"
#include "rdp/session_messages.h"
#include "rdp/state.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace halvane::control {
struct AgentControlState;
}

namespace halvane::rdp {

class KnownCertificates;

inline constexpr const char* kRdpLog = legacy::kRdpSessionLog;

// What a session needs of the application: where its events go, the runtime its
// connect waits on, and the shared states the agent path reads. The states outlive
// every session (they are the application's); any may be null in tests that do not
// take the path that needs it.
struct RdpApp {
  core::EventSink* events = nullptr;
  core::Runtime* runtime = nullptr;
  control::AgentControlState* agent_control = nullptr;
  InputBroker* broker = nullptr;
  KnownCertificates* certificates = nullptr;
};

struct RdpSessionHandle {
  RdpApp app;
  std::string session_id;
  // Shared with the session's thread: true from registration, false once the session
  // was shut down or its thread ended; never set back.
  std::shared_ptr<std::atomic<bool>> connected;
  // Absent once shutdown_rdp_session took it: the session accepts no more commands.
  std::optional<CommandSender> sender;
  // Present only for sessions opened with clipboard redirection.
  std::shared_ptr<RdpClipboardRouter> clipboard_router;
  std::uint16_t width = 0, height = 0;
};

using RdpSessionSlot = core::AsyncLocked<RdpSessionHandle>;

// The registered handle of `session_id`, or null. Holds the map only for the look-up.
boost::asio::awaitable<std::shared_ptr<RdpSessionSlot>> lookup_rdp_session(RdpState& state,
                                                                           const std::string& session_id);

// Asks the session to end: takes the command sender (sending Shutdown while the
// session still listens), clears the clipboard target when it is this session, and
// sets the connected flag false. The caller holds the handle's lock. Never waits.
void shutdown_rdp_session(RdpSessionHandle& handle);

}  // namespace halvane::rdp
