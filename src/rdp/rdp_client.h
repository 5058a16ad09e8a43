#pragma once
// The built-in RDP client on FreeRDP 2: connecting a session and running it.
//
// connect_rdp_session starts one thread for the session. That thread alone owns the
// FreeRDP instance: it runs the connection sequence, decides whether to trust the
// server inside the TLS handshake (before CredSSP sends anything of the credentials),
// and then runs the active session: it waits on the connection's handles and on the
// session's channels, decodes the desktop into its image, turns changes into events
// and carries out the queued commands. Everything else reaches it through the
// channels of rdp/session_messages.h.
//
// Events of a session (names end with its id): "rdp-desktop-size-" first, then
// "rdp-frame-" and "rdp-pointer-" while it runs; on its end "rdp-error-" (payload the
// error text) when it failed, then always "rdp-disconnected-" (payload null).

#include "core/result.h"
#include "core/secret.h"
#include "rdp/session.h"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace halvane::rdp {

struct BackgroundRdpSession;
class ClipboardBackend;

// The limit on the whole connection sequence, from the TCP connect to the active
// session; a server that accepts and then says nothing ends with the text of the phase
// it stalled in.
inline constexpr std::chrono::seconds kRdpConnectLimit{30};
inline constexpr std::chrono::seconds kRdpTcpConnectLimit{15};
inline constexpr const char* kRdpClientName = "VYRHalvane";

struct RdpConnectParams {
  std::string session_id;
  std::string host;
  std::uint16_t port = 3389;
  std::string username;
  core::Wiped<std::string> password;
  std::optional<std::string> domain;
  std::uint16_t width = 1024, height = 768;  // already clamped by the caller
  // Present (both) for sessions with clipboard redirection: the session opens the
  // clipboard channel with the backend and becomes the router's target.
  std::shared_ptr<RdpClipboardRouter> clipboard_router;
  std::unique_ptr<ClipboardBackend> clipboard_backend;
  // Present on the agent path only.
  std::shared_ptr<BackgroundRdpSession> background;
  // Tests shorten the whole-sequence limit.
  std::chrono::milliseconds connect_limit = kRdpConnectLimit;

  RdpConnectParams();
  ~RdpConnectParams();
  RdpConnectParams(RdpConnectParams&&) noexcept;
  RdpConnectParams& operator=(RdpConnectParams&&) noexcept;
};

// How long an agent input's frames may take to leave for the server: past it the
// connection is cut and the input's outcome is unknown.
inline constexpr std::chrono::seconds kBackgroundWriteLimit{3};

// Connects and starts the session's thread; the handle (connected, with its command
// sender) is returned once the session is active. Failures are one text each, from the
// phase that failed: "TCP connection failed: {}", "RDP negotiation failed: {}",
// "TLS upgrade failed: {}", the certificate stop messages, the agent path's stops
// (all ending in "no credentials sent" when they came before CredSSP), and
// "RDP authentication failed: {}". Nothing is registered and no event is sent on
// failure. Runs on the runtime; waits for nothing but the session's thread.
boost::asio::awaitable<core::Result<RdpSessionHandle>> connect_rdp_session(RdpApp app, RdpConnectParams& params);

// Waits up to `limit` for every session thread to end (the process's end, after each
// session was asked to shut down). True when none is left.
bool wait_for_rdp_sessions(std::chrono::milliseconds limit);

// Routes FreeRDP's own log (WLog) into the application log at warning level and
// above. Idempotent; connect_rdp_session calls it.
void route_freerdp_log();

}  // namespace halvane::rdp

// Connect parameters in log lines: the password never appears.
template <>
struct fmt::formatter<halvane::rdp::RdpConnectParams> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const halvane::rdp::RdpConnectParams& p, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{{session {}, {}:{} as {}{}, {}x{}, password <redacted>{}}}", p.session_id,
                          p.host, p.port, p.domain ? *p.domain + "\\" : std::string(), p.username, p.width,
                          p.height, p.background ? ", background" : "");
  }
};
