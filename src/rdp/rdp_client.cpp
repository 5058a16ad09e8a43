/*
 * Runs RDP client sessions on FreeRDP, one detached thread per session. connect_rdp_session fills
 * a SessionRun, starts session_main with it and waits for an outcome or a time limit; a shared
 * ConnectHandoff, guarded by its mutex, settles which came first. The thread opens the TCP socket,
 * lets FreeRDP negotiate on it, then stays in active_loop, where queued requests, commands,
 * repaint flushes and server data take turns. FreeRDP's callbacks run on that same thread and find
 * their session through the context, so most of SessionRun needs no lock. Teardown comes before
 * the final events, and a count of live threads lets the process wait for them.
 */
#include "rdp/rdp_client.h"
#include "rdp/rdp_client_session.h"

#include "control/agent_control.h"
#include "core/log.h"
#include "core/uuid.h"
#include "rdp/background.h"
#include "rdp/clipboard_router.h"
#include "rdp/fastpath_input.h"
#include "rdp/frame_events.h"
#include "rdp/known_certs.h"
#include "rdp/system_keys.h"
#include "rdp/update_coalescer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <freerdp/addin.h>
#include <freerdp/channels/channels.h>
#include <freerdp/client/channels.h>
#include <freerdp/client/cliprdr.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/client/disp.h>
#include <freerdp/event.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/graphics.h>
#include <freerdp/input.h>
#include <freerdp/settings.h>
#include <winpr/synch.h>
#include <winpr/wlog.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace halvane::rdp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace client;

namespace {

// Background sessions need at least this many pixels on both sides. The limits are tested after
// connecting, when the server changes the desktop and again at capture.
constexpr std::uint16_t kMinBackgroundSide = 200;
// 2560x1440 is 3,686,400 pixels and passes, while 2560x1600 is 4,096,000 and does not. The tests
// widen to 64 bits before multiplying, because two 16-bit sides can give a product beyond a 32-bit
// int.
constexpr std::uint64_t kMaxBackgroundPixels = 4'000'000;
constexpr const char* kBackgroundDesktopLimitText = "BACKGROUND_DESKTOP_LIMIT: max 4 megapixels";
constexpr auto kInputRequestLifetime = std::chrono::seconds(15);

void on_negotiation_message(SessionRun& run, std::string_view function, std::string_view text);

// The session whose thread is inside freerdp_connect on this thread, if any.
thread_local SessionRun* negotiating = nullptr;

// ---- FreeRDP's log into ours ----

BOOL on_wlog_message(const wLogMessage* msg) {
  // The result tells WLog whether the message was handled; there is no failure to pass back, so
  // each path answers TRUE.
  if (!msg) return TRUE;
  const std::string_view text = msg->TextString ? msg->TextString : "";
  // This comes ahead of the level filter because the negotiation reports are debug messages that
  // would otherwise be dropped. The pointer is thread-local, so a message logged on another
  // session's thread cannot be taken for this one's.
  if (negotiating && msg->FunctionName) on_negotiation_message(*negotiating, msg->FunctionName, text);
  if (msg->Level < WLOG_WARN) return TRUE;
  if (msg->Level >= WLOG_ERROR)
    log::error(kRdpLog, "[rdp] freerdp: {}", text);
  else if (msg->Level >= WLOG_WARN)
    log::warn(kRdpLog, "[rdp] freerdp: {}", text);
  return TRUE;
}

// ---- how far the connection got ----

std::string last_error_text(rdpContext* context) {
  const UINT32 code = freerdp_get_last_error(context);
  // A dropped connection can leave no error code behind; without this case the user would read a
  // success text as the reason for a failure.
  if (code == FREERDP_ERROR_SUCCESS) return "the connection was closed";
  const char* name = freerdp_get_last_error_name(code);
  const char* text = freerdp_get_last_error_string(code);
  return fmt::format("{} ({})", text ? text : "unknown error", name ? name : "?");
}

// The text of a connection sequence that failed in `phase` without a stop of ours.
std::string phase_failure_text(Phase phase, const std::string& cause, UINT32 code = FREERDP_ERROR_SUCCESS) {
  // The phase is the last step that session_main or a callback recorded before the failure, so it
  // says which step to blame. The code refines two cases: a TLS failure that comes before the
  // certificate callback still carries Phase::Negotiation, and a lost transport after the
  // certificate was accepted is told as refused credentials.
  switch (phase) {
    case Phase::Tcp:
      return fmt::format("TCP connection failed: {}", cause);
    case Phase::Negotiation:
      if (code == FREERDP_ERROR_TLS_CONNECT_FAILED) return fmt::format("TLS upgrade failed: {}", cause);
      return fmt::format("RDP negotiation failed: {}", cause);
    case Phase::Tls:
      return fmt::format("TLS upgrade failed: {}", cause);
    case Phase::Trusted:
      // A server that refuses the credentials in network level authentication often
      // just drops the connection; the stack then names only the lost transport.
      if (code == FREERDP_ERROR_CONNECT_TRANSPORT_FAILED)
        return "RDP authentication failed: the server refused the user name or password (it closed the connection "
               "during network level authentication)";
      break;
    case Phase::Authenticated:
      break;
  }
  return fmt::format("RDP authentication failed: {}", cause);
}

// Sessions whose thread still runs, so the process's end can wait for them.
struct LiveSessions {
  // Guards count, and pairs with cv so that a waiter cannot miss the drop to zero.
  std::mutex m;
  std::condition_variable cv;
  std::size_t count = 0;
};
// The function-local static is built once, on first use, even when several threads arrive
// together.
LiveSessions& live_sessions() {
  static LiveSessions s;
  return s;
}

// FreeRDP negotiates on our socket, handed over as the host name "|" with the socket as
// the port. When an attempt does not end in an agreed protocol, FreeRDP closes that
// socket and tries the next protocol on the same descriptor number, which by then may
// belong to another thread: its connection request would go to an unrelated file. So
// the moment FreeRDP says the attempt is over, while the socket is still ours, the
// session stops handing it out: the host name becomes "/" (FreeRDP then tries a local
// socket of that path, which nothing can listen on, and fails at once) and the
// give-up path forgets the descriptor. FreeRDP keeps a pointer to the settings' host
// name text for the whole negotiation, so changing the text in place reaches it.
void retire_handed_socket(SessionRun& run) {
  // The exchange makes this a one-time step: later attempts log again, and by then the descriptor
  // number may belong to someone else.
  if (std::exchange(run.socket_retired, true)) return;
  {
    // The give-up path in connect_rdp_session shuts down handoff->socket under this same mutex, so
    // it sees either a descriptor that is still ours or -1.
    std::lock_guard g(run.handoff->m);
    run.handoff->socket = -1;
  }
  run.socket_fd = -1;
  const char* host = freerdp_settings_get_string(run.instance->context->settings, FreeRDP_ServerHostname);
  // Replacing one character keeps the length and the address of the text, which setting the string
  // anew would not promise. The test for "|" leaves the name alone once verify_certificate has put
  // the real host there.
  if (host && host[0] == '|') const_cast<char*>(host)[0] = '/';
}

// FreeRDP's negotiation reports (debug level included) while this session connects.
void on_negotiation_message(SessionRun& run, std::string_view function, std::string_view text) {
  // "Error: " is 7 characters long, so the rest of the line is the server's reason. It is kept for
  // the failure text that session_main builds after freerdp_connect returns.
  if (function == "nego_process_negotiation_failure" && text.starts_with("Error: ")) {
    run.refusal = std::string(text.substr(7));
    return;
  }
  // The first attempt's outcome, logged before FreeRDP acts on it; any later attempt
  // (these functions log on entry) is a retry on the same descriptor.
  const bool first_attempt_failed = function == "nego_attempt_nla" && text.starts_with("state: ") &&
                                    text != "state: NEGO_STATE_FINAL";
  if (first_attempt_failed || function == "nego_attempt_tls" || function == "nego_attempt_rdp")
    retire_handed_socket(run);
}

// ---- FreeRDP callbacks (all on the session's thread) ----

int verify_certificate(freerdp* instance, const BYTE* data, size_t length, const char* /*hostname*/,
                       UINT16 /*port*/, DWORD /*flags*/) {
  // FreeRDP calls this after the TLS handshake and before any credentials are sent, which makes it
  // the last point where a session can stop without giving them away. Returning 0 refuses the
  // connection and 1 lets it go on. The phase moves to Tls first, so that a break during the
  // decision is reported as a TLS failure.
  SessionRun* run = run_of(instance->context);
  run->handoff->phase = Phase::Tls;
  // FreeRDP was handed our connected socket under the placeholder host name "|"; from
  // here on (CredSSP) it needs the real one.
  if (!freerdp_settings_set_string(instance->context->settings, FreeRDP_ServerHostname, run->host.c_str())) {
    run->stop_text = "TLS upgrade failed: out of memory";
    return 0;
  }
  // The text left in stop_text takes precedence over FreeRDP's own error in session_main, so the
  // user reads the actual reason and not a general connect failure.
  auto stop = [&](std::string text) {
    run->stop_text = std::move(text);
    return 0;
  };
  auto fingerprint = certificate_sha256_hex_pem(std::string_view(reinterpret_cast<const char*>(data), length));
  // A session with an operator leaves the choice to the certificate store, which is given the
  // session, host, port and fingerprint. A background session skips the store and accepts nothing
  // but the fingerprint pinned in its record.
  if (!run->background) {
    if (!fingerprint) return stop(fingerprint.error());
    auto decision = run->app.certificates->decide(run->session_id, run->host, run->port, fingerprint.value());
    if (!decision) return stop(decision.error());
    run->handoff->phase = Phase::Trusted;
    return 1;
  }
  BackgroundRdpSession& record = *run->background;
  // The record may have been closed while the TCP connection and the handshake were under way, so
  // it is asked again here.
  if (record.closed.load()) return stop("Connection cancelled; no credentials sent");
  if (!fingerprint) return stop(fingerprint.error());
  if (fingerprint.value() != record.pinned_fingerprint) return stop("CERTIFICATE_CHANGED: no credentials sent");
  if (!run->app.broker || !run->app.broker->background_enabled.load())
    return stop("BACKGROUND_MODE_DISABLED: no credentials sent");
  // The approval is checked at this late point, after the pin and the mode switch, so that one
  // withdrawn during the handshake still stops the connection before the credentials leave. No
  // request id counts as no approval.
  const auto request_id = approved_request_id(record);
  if (!request_id) return stop("Connection approval missing");
  if (!run->app.agent_control) return stop(fmt::format("{}: no credentials sent", control::kAgentControlOffText));
  auto approval =
      control::check_agent_request_approval(*run->app.agent_control, *request_id, "rdp.agent.connect");
  if (!approval) return stop(fmt::format("{}: no credentials sent", approval.error()));
  run->handoff->phase = Phase::Trusted;
  return 1;
}

BOOL authenticate(freerdp*, char**, char**, char**) {
  // The credentials are in the settings already; there is nobody to ask for others.
  return TRUE;
}

UINT on_disp_caps(DispClientContext* disp, UINT32, UINT32, UINT32) {
  // The server has announced its display control limits, and handle_command may now send monitor
  // layouts. Until then a resize is ignored. The custom pointer was set in on_channel_connected.
  static_cast<SessionRun*>(disp->custom)->disp_ready = true;
  return CHANNEL_RC_OK;
}

void on_channel_connected(void* context, ChannelConnectedEventArgs* e) {
  SessionRun* run = run_of(static_cast<rdpContext*>(context));
  // The channel name selects the wiring, so an event without one is passed over.
  if (!e || !e->name) return;
  if (std::strcmp(e->name, DISP_DVC_CHANNEL_NAME) == 0) {
    run->disp = static_cast<DispClientContext*>(e->pInterface);
    // A channel that opens again has to announce its capabilities again before a resize may use
    // it.
    run->disp_ready = false;
    run->disp->custom = run;
    run->disp->DisplayControlCaps = on_disp_caps;
  } else if (std::strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) == 0 && run->clipboard_backend) {
    auto* c = static_cast<CliprdrClientContext*>(e->pInterface);
    c->custom = run;
    c->MonitorReady = on_clipboard_monitor_ready;
    c->ServerFormatList = on_clipboard_server_format_list;
    c->ServerFormatListResponse = on_clipboard_format_list_response;
    c->ServerFormatDataRequest = on_clipboard_data_request;
    c->ServerFormatDataResponse = on_clipboard_data_response;
    run->clipboard_state = ClipboardChannelState::Initialization;
    // Published last, once the callbacks and the state are in place.
    run->cliprdr = c;
  }
}

void on_channel_disconnected(void* context, ChannelDisconnectedEventArgs* e) {
  SessionRun* run = run_of(static_cast<rdpContext*>(context));
  if (!e || !e->name) return;
  if (std::strcmp(e->name, DISP_DVC_CHANNEL_NAME) == 0) {
    // The interface goes away with the channel, so the pointer is cleared and later resizes are
    // ignored instead of reaching freed memory.
    run->disp = nullptr;
    run->disp_ready = false;
  } else if (std::strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) == 0) {
    run->cliprdr = nullptr;
  }
}

BOOL pre_connect(freerdp* instance) {
  // The channels are built into the client library; FreeRDP finds them only through
  // this provider.
  freerdp_register_addin_provider(freerdp_channels_load_static_addin_entry, 0);
  // Subscribed before the channels are loaded, so that no connect event can come before its
  // handler.
  PubSub_SubscribeChannelConnected(instance->context->pubSub, on_channel_connected);
  PubSub_SubscribeChannelDisconnected(instance->context->pubSub, on_channel_disconnected);
  return freerdp_client_load_addins(instance->context->channels, instance->context->settings);
}

BOOL begin_paint(rdpContext* context) {
  HGDI_WND hwnd = context->gdi->primary->hdc->hwnd;
  // Marks the damage list as empty, so that end_paint sees just what was drawn since this call.
  hwnd->invalid->null = TRUE;
  hwnd->ninvalid = 0;
  return TRUE;
}

BOOL end_paint(rdpContext* context) {
  SessionRun* run = run_of(context);
  HGDI_WND hwnd = context->gdi->primary->hdc->hwnd;
  // Nothing was drawn in this paint cycle, so there is nothing to note or send.
  if (hwnd->invalid->null || hwnd->ninvalid <= 0) return TRUE;
  if (run->background) {
    // A background session pushes no updates. It just records that a picture exists, and
    // handle_capture answers FRAME_NOT_READY until this flag is set.
    run->background->frame_ready.store(true);
  } else {
    for (INT32 i = 0; i < hwnd->ninvalid; ++i) {
      const GDI_RGN& r = hwnd->cinvalid[i];
      if (r.w <= 0 || r.h <= 0) continue;
      // Converts position and size into inclusive corners: x = 10 with w = 5 covers columns 10 to
      // 14. Negative values are clamped to 0 first, since the cast to an unsigned type would turn
      // them into huge ones.
      const PendingUpdateRect rect{static_cast<std::size_t>(std::max(0, r.x)), static_cast<std::size_t>(std::max(0, r.y)),
                                   static_cast<std::size_t>(std::max(0, r.x + r.w - 1)),
                                   static_cast<std::size_t>(std::max(0, r.y + r.h - 1))};
      // A true result from add means that the gathered damage should leave now and not wait for
      // the tick.
      if (run->pending.add(rect)) run->flush();
    }
    // The connection may hold many repaints that are read in one go before the loop
    // comes round to its tick again: the damage still leaves on the tick's schedule.
    if (run->ticker && !run->pending.empty() && run->ticker->take_tick(Clock::now())) run->flush();
  }
  hwnd->invalid->null = TRUE;
  hwnd->ninvalid = 0;
  return TRUE;
}

// The server changed the desktop (a deactivation-reactivation): a new, all-zero image
// of the new size and a new generation.
BOOL desktop_resize(rdpContext* context) {
  SessionRun* run = run_of(context);
  rdpSettings* settings = context->settings;
  const auto w = static_cast<std::uint16_t>(freerdp_settings_get_uint32(settings, FreeRDP_DesktopWidth));
  const auto h = static_cast<std::uint16_t>(freerdp_settings_get_uint32(settings, FreeRDP_DesktopHeight));
  // Damage gathered so far refers to the old image, so it is sent before gdi_resize replaces the
  // buffer.
  run->flush();
  log::info(kRdpLog, "[rdp] session {} deactivation-reactivation", run->session_id);
  // A desktop outside the limits ends a background session before the larger image is allocated.
  // Returning FALSE tells FreeRDP to stop as well.
  if (run->background &&
      (w < kMinBackgroundSide || h < kMinBackgroundSide || std::uint64_t(w) * h > kMaxBackgroundPixels)) {
    run->fail(kBackgroundDesktopLimitText);
    return FALSE;
  }
  if (!gdi_resize(context->gdi, w, h)) {
    run->fail("deactivation-reactivation step error: the desktop image could not be resized");
    return FALSE;
  }
  // Clears the whole buffer, counted by stride and not by width, so that row padding is zeroed too
  // and no stale pixels show before the server repaints.
  std::memset(context->gdi->primary_buffer, 0, static_cast<std::size_t>(context->gdi->stride) * context->gdi->height);
  // Updates carry the generation, which lets a receiver tell frames of the new desktop from late
  // ones of the old. It is raised before the size event, so that the event already names the new
  // value.
  ++run->generation;
  if (run->background) note_background_desktop_resized(*run->background);
  run->pending.clear();
  emit_desktop_size(*run->app.events, desktop_size_event_name(run->session_id), w, h, run->generation);
  return TRUE;
}

BOOL post_connect(freerdp* instance) {
  SessionRun* run = run_of(instance->context);
  run->handoff->phase = Phase::Authenticated;
  // This has to succeed first: the paint callbacks set below reach into the context's gdi. The
  // format takes 4 bytes a pixel, which is the row size handle_capture counts with.
  if (!gdi_init(instance, PIXEL_FORMAT_RGBA32)) return FALSE;
  instance->update->BeginPaint = begin_paint;
  instance->update->EndPaint = end_paint;
  instance->update->DesktopResize = desktop_resize;
  rdpPointer pointer{};
  // FreeRDP allocates its pointer objects by this size, so it must be that of ClientPointer for
  // the extra fields to have room. The prototype is copied on registration, which is why a local
  // variable is enough.
  pointer.size = sizeof(ClientPointer);
  pointer.New = pointer_new;
  pointer.Free = pointer_free;
  pointer.Set = pointer_set;
  pointer.SetNull = pointer_set_null;
  pointer.SetDefault = pointer_set_default;
  pointer.SetPosition = pointer_set_position;
  graphics_register_pointer(instance->context->graphics, &pointer);
  return TRUE;
}

bool configure(freerdp* instance, const SessionRun& run) {
  rdpSettings* s = instance->context->settings;
  bool ok = true;
  // The three helpers share ok: after the first setting that fails, the && skips the remaining
  // calls, and the function returns false. session_main then gives up before it opens a
  // connection.
  auto b = [&](size_t id, bool v) { ok = ok && freerdp_settings_set_bool(s, id, v ? TRUE : FALSE); };
  auto u = [&](size_t id, UINT32 v) { ok = ok && freerdp_settings_set_uint32(s, id, v); };
  auto t = [&](size_t id, const char* v) { ok = ok && freerdp_settings_set_string(s, id, v); };
  t(FreeRDP_Username, run.username.c_str());
  t(FreeRDP_Password, run.password.get().c_str());
  // A missing domain is passed as null, which is different from an empty text.
  t(FreeRDP_Domain, run.domain ? run.domain->c_str() : nullptr);
  u(FreeRDP_DesktopWidth, run.width);
  u(FreeRDP_DesktopHeight, run.height);
  u(FreeRDP_DesktopScaleFactor, 0);
  u(FreeRDP_ColorDepth, 32);
  // TLS with CredSSP only: standard RDP security would skip the certificate decision,
  // and extended security is not what Windows hosts speak here.
  b(FreeRDP_RdpSecurity, false);
  b(FreeRDP_ExtSecurity, false);
  b(FreeRDP_TlsSecurity, true);
  b(FreeRDP_NlaSecurity, true);
  b(FreeRDP_NegotiateSecurityLayer, true);
  // Every certificate goes through verify_certificate; nothing is accepted unseen.
  b(FreeRDP_ExternalCertificateManagement, true);
  b(FreeRDP_IgnoreCertificate, false);
  b(FreeRDP_AutoAcceptCertificate, false);
  b(FreeRDP_AutoDenyCertificate, false);
  u(FreeRDP_ClientBuild, 0);
  t(FreeRDP_ClientHostname, kRdpClientName);
  u(FreeRDP_KeyboardType, 4);
  u(FreeRDP_KeyboardSubType, 0);
  u(FreeRDP_KeyboardFunctionKey, 12);
  u(FreeRDP_KeyboardLayout, 0x409);
  t(FreeRDP_ImeFileName, "");
  t(FreeRDP_ClientProductId, "");
  t(FreeRDP_ClientDir, "");
  u(FreeRDP_OsMajorType, 1);
  b(FreeRDP_AutoLogonEnabled, false);
  b(FreeRDP_AudioPlayback, false);
  b(FreeRDP_RemoteConsoleAudio, false);
  u(FreeRDP_PerformanceFlags, 0xEF);
  // Spreads the combined mask over the separate performance settings, so it has to follow the line
  // that sets the mask.
  if (ok) freerdp_performance_flags_split(s);
  b(FreeRDP_BitmapCachePersistEnabled, false);
  b(FreeRDP_SoftwareGdi, true);
  b(FreeRDP_SupportDynamicChannels, true);
  b(FreeRDP_SupportDisplayControl, true);
  // The clipboard channel is asked for just when a backend exists to serve it.
  b(FreeRDP_RedirectClipboard, run.clipboard_backend != nullptr);
  // FreeRDP drops the server's pointer moves unless the client says it holds the
  // mouse; without it the page never learns where the remote pointer went.
  b(FreeRDP_GrabMouse, true);
  // FreeRDP fills the time zone from the local one; the server gets none.
  if (s->ClientTimeZone) std::memset(s->ClientTimeZone, 0, sizeof(*s->ClientTimeZone));
  return ok;
}

// ---- input ----

bool send_event(rdpInput* input, const FastPathEvent& e) {
  switch (e.kind) {
    case FastPathEvent::Kind::Keyboard: {
      // Bit 0 marks a release and bit 1 an extended key: flags 0x03 become KBD_FLAGS_RELEASE with
      // KBD_FLAGS_EXTENDED, and 0x00 is a plain press. Mouse and synchronize flags below pass
      // through unchanged.
      UINT16 flags = (e.flags & 0x01) ? KBD_FLAGS_RELEASE : KBD_FLAGS_DOWN;
      if (e.flags & 0x02) flags |= KBD_FLAGS_EXTENDED;
      return freerdp_input_send_keyboard_event(input, flags, e.key_code);
    }
    case FastPathEvent::Kind::Mouse:
      return freerdp_input_send_mouse_event(input, e.flags, e.x, e.y);
    case FastPathEvent::Kind::Synchronize:
      return freerdp_input_send_synchronize_event(input, e.flags);
  }
  // Reached for a kind outside the enumeration; callers treat false as a failed write.
  return false;
}

// Input has nowhere to go once the session ends: its channels close, and the
// Windows-key capture bound to it ends, with its grab, ahead of the last frame (slow
// for a large desktop) and the teardown. Calling it again is harmless.
void close_session_input(SessionRun& run) {
  run.commands.close();
  if (run.requests) run.requests->close();
  system_key_session_closed();
}

void handle_command(SessionRun& run, RdpSessionCommand& cmd) {
  rdpInput* input = run.instance->context->input;
  // Input commands that map to an event are handled here, and what is left falls through to the
  // cases below. A write that fails ends the session, because the stream to the server can no
  // longer be relied on.
  if (auto event = session_command_events(cmd)) {
    if (!send_event(input, *event)) run.fail(fmt::format("write error: {}", last_error_text(run.instance->context)));
    return;
  }
  if (auto* resize = std::get_if<command::Resize>(&cmd)) {
    // Both are needed: the channel may be open while its capabilities are still on the way. The
    // request is dropped and not kept for later.
    if (!run.disp || !run.disp_ready) {
      log::debug(kRdpLog, "[rdp] display resize ignored: Display Control channel is not ready");
      return;
    }
    DISPLAY_CONTROL_MONITOR_LAYOUT layout{};
    layout.Flags = DISPLAY_CONTROL_MONITOR_PRIMARY;
    // The protocol wants an even width, so the lowest bit is cleared: 1367 becomes 1366. The
    // height has no such rule.
    layout.Width = resize->width & ~1u;
    layout.Height = resize->height;
    layout.Orientation = resize->width > resize->height ? ORIENTATION_LANDSCAPE : ORIENTATION_PORTRAIT;
    layout.DesktopScaleFactor = 0;
    layout.DeviceScaleFactor = 0;
    log::debug(kRdpLog, "[rdp] display resize requested: {}x{}", resize->width, resize->height);
    const UINT rc = run.disp->SendMonitorLayout(run.disp, 1, &layout);
    if (rc != CHANNEL_RC_OK) run.fail(fmt::format("display resize encode failed: error {:#x}", rc));
    return;
  }
  if (std::holds_alternative<command::RequestFullFrame>(cmd)) {
    // The full image covers whatever damage was waiting, so sending that too would repeat the same
    // pixels.
    run.pending.clear();
    const auto img = run.image();
    // With an empty image the subtraction of 1 would give no valid corner. For 1920x1080 the
    // rectangle runs from 0,0 to 1919,1079.
    if (img.width && img.height) {
      const PendingUpdateRect all{0, 0, static_cast<std::size_t>(img.width - 1), static_cast<std::size_t>(img.height - 1)};
      emit_graphics_update(*run.app.events, run.frame_event, img, std::span(&all, 1), run.generation, true);
    }
    return;
  }
  if (std::holds_alternative<command::Shutdown>(cmd)) {
    // Input is closed first, so that nothing new is accepted while the last damage is flushed.
    // loop_done ends the loop without an error, so finish_session reports a plain disconnect.
    close_session_input(run);
    run.flush();
    run.loop_done = true;
    return;
  }
  if (auto* clip = std::get_if<command::Clipboard>(&cmd)) {
    if (auto sent = clipboard_backend_request(run, clip->message); !sent) run.fail(sent.error());
    return;
  }
  if (std::holds_alternative<command::ClipboardSyncText>(cmd)) {
    // Offers the remote side Unicode text as the one available format, using the same backend path
    // as an ordinary copy.
    ClipboardBackendMessage copy;
    copy.kind = ClipboardBackendMessage::Kind::InitiateCopy;
    copy.formats.push_back(ClipboardFormat{kCfUnicodeText, std::nullopt});
    if (auto sent = clipboard_backend_request(run, copy); !sent) run.fail(sent.error());
    return;
  }
}

nlohmann::json input_reply(std::string_view status, const std::optional<std::string>& error,
                           const std::string& frame_id, const std::string& record_id) {
  nlohmann::json j;
  j["deliveryStatus"] = status;
  j["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
  j["provider"] = "rdpProtocol";
  j["verificationStatus"] = "not_verified";
  // A blocked request wrote nothing, so its reply leaves out the fields that describe a delivery.
  // "sent" and "unknown" both carry them. The status speaks of the write alone: what the remote
  // desktop did with it stays "not_verified".
  if (status != "blocked") {
    j["beforeFrameId"] = frame_id;
    j["connectionGeneration"] = record_id;
    j["localInputUsed"] = false;
  }
  return j;
}

void handle_capture(SessionRun& run, background_request::Capture& req) {
  BackgroundRdpSession& record = *run.background;
  // Without a reply function the result is dropped.
  auto answer = [&](core::Result<CapturedFrame> r) {
    if (req.reply) req.reply(std::move(r));
  };
  if (!record.connected.load() || record.closed.load()) return answer(core::err("BACKGROUND_SESSION_CLOSED"));
  const auto img = run.image();
  if (img.width < kMinBackgroundSide || img.height < kMinBackgroundSide ||
      std::uint64_t(img.width) * img.height > kMaxBackgroundPixels)
    return answer(core::err(kBackgroundDesktopLimitText));
  // Rows are packed in the copy, while the source may pad them. At 1920 pixels a row holds 7680
  // bytes, and a source stride below that, or a buffer shorter than stride times height, is
  // refused before any memory is read.
  const std::size_t row = std::size_t(img.width) * 4;
  const std::size_t stride = run.instance->context->gdi->stride;
  if (!img.pixels || stride < row || img.size_bytes < stride * img.height) return answer(core::err("INCOMPLETE_FRAME"));
  if (!record.frame_ready.load()) return answer(core::err("FRAME_NOT_READY"));
  CapturedFrame frame;
  frame.width = img.width;
  frame.height = img.height;
  frame.pixels.resize(row * img.height);
  // Copies row by row, which removes the padding. The image cannot change meanwhile, because
  // repaints are handled on this same thread.
  for (std::size_t y = 0; y < img.height; ++y) std::memcpy(frame.pixels.data() + y * row, img.pixels + y * stride, row);
  frame.possibly_blank = is_possibly_blank(frame.pixels);
  frame.frame_id = core::uuid_v4();
  // Stored with the frame so that it can be told later whether the display has changed since the
  // capture.
  frame.display_revision = record.display_revision.load();
  FrameRegistryEntry entry;
  entry.frame_id = frame.frame_id;
  entry.captured_at = record.clock();
  entry.display_revision = frame.display_revision;
  entry.width = frame.width;
  entry.height = frame.height;
  entry.possibly_blank = frame.possibly_blank;
  // Registered before the answer goes out, so that an input request naming this frame finds it
  // however soon it comes.
  register_background_frame(record, std::move(entry));
  answer(std::move(frame));
}

void handle_input(SessionRun& run, background_request::Input& req) {
  BackgroundRdpSession& record = *run.background;
  // Taken before any check, so that the test right before writing can notice a change of
  // generation in between.
  const std::uint64_t generation_at_take = record.connection_generation.load();
  auto blocked = [&](std::string text) {
    if (req.reply) req.reply(input_reply("blocked", std::move(text), req.frame_id, record.record_id));
  };
  // A request that waited exactly 15 seconds is already too old. Input held up that long would
  // land on a desktop its sender no longer sees.
  if (record.clock() - req.queued_at >= kInputRequestLifetime) return blocked("INPUT_REQUEST_EXPIRED");
  const bool agent = req.agent_request_id.has_value();
  if (agent && std::holds_alternative<background_input::ManualKeys>(req.input))
    return blocked("MANUAL_KEYS_REQUIRE_LOCAL_OPERATOR");
  const auto img = run.image();
  // Input has to name a captured frame, and the check gets the current size as well, so
  // coordinates chosen on an outdated picture are not applied to a different one.
  if (auto frame = check_background_frame(record, req.frame_id, img.width, img.height); !frame)
    return blocked(frame.error());
  // The whole request is turned into events before any is written, so one that cannot be converted
  // is blocked without having had an effect.
  auto events = build_fastpath_input(req.input, img.width, img.height);
  if (!events) return blocked(events.error());
  const std::string kind =
      std::holds_alternative<background_input::Mouse>(req.input) ? "rdp.agent.mouse" : "rdp.agent.keys";
  // Called twice, before the lease is touched and again just before writing. It reads
  // req.agent_request_id without a test, so it must be called for agent requests alone.
  auto approved = [&]() -> core::Result<void> {
    if (!run.app.agent_control) return core::err(control::kAgentControlOffText);
    return control::check_agent_request_approval(*run.app.agent_control, *req.agent_request_id, kind);
  };
  // A local operator needs no approval, but is held back while the app is locked or an agent's
  // lease is active, so that the two do not type over each other.
  if (!agent) {
    if (run.app.agent_control && run.app.agent_control->locked.load()) return blocked("APP_LOCKED");
    if (background_lease_status(record).active) return blocked("HAND_BACK_TO_OPERATOR_FIRST");
  } else {
    if (auto a = approved(); !a) return blocked(a.error());
    if (!run.app.broker || !run.app.broker->background_enabled.load()) return blocked("BACKGROUND_MODE_DISABLED");
    // The lease operation comes after the approval and mode checks, so a request that they refuse
    // does not use one up.
    if (auto lease = consume_lease_operation(record); !lease) return blocked(lease.error());
  }
  if (agent) {
    // Other threads can close the record, withdraw the approval or switch the mode off while the
    // checks run. Everything that can be withdrawn is read once more here, as late as possible
    // before the first byte goes out.
    const bool still = !record.closed.load() && record.agent_ready.load() &&
                       record.connection_generation.load() == generation_at_take && run.app.broker &&
                       run.app.broker->background_enabled.load() && approved().ok();
    if (!still) return blocked("CONTROL_REVOKED_BEFORE_WRITE");
  }
  rdpInput* input = run.instance->context->input;
  // Created at the first input and kept for later ones. It works on the raw descriptor, which is
  // why cleanup drops it before FreeRDP closes the socket.
  if (!run.watchdog) run.watchdog.emplace(run.socket_fd);
  std::optional<std::string> failure;
  for (const auto& e : events.value()) {
    run.watchdog->arm(kBackgroundWriteLimit);
    const bool written = send_event(input, e);
    // Asked before the write result, because cutting the connection makes the write fail too, and
    // the time limit is then the real cause.
    if (run.watchdog->disarm()) {
      failure = "the write did not complete within 3 s; the connection was cut";
      break;
    }
    if (!written) {
      failure = last_error_text(run.instance->context);
      break;
    }
  }
  if (!failure) {
    if (req.reply) req.reply(input_reply("sent", std::nullopt, req.frame_id, record.record_id));
    return;
  }
  // Some of the events may have reached the server before the failure, so neither "sent" nor
  // "blocked" would be true. The session is ended as well, since a repeat could carry out the same
  // input twice.
  if (req.reply)
    req.reply(input_reply("unknown", fmt::format("PROTOCOL_WRITE_UNKNOWN: {}", *failure), req.frame_id, record.record_id));
  mark_background_closed(record);
  run.fail("Background input write completion unknown; session stopped, do not retry");
}

// The active session: fixed priority of background requests, commands, the flush tick
// and the server, one item a round.
void active_loop(SessionRun& run) {
  rdpContext* context = run.instance->context;
  // Set before any command is handled, because the full-frame path sends under this name.
  run.frame_event = frame_event_name(run.session_id);
  const auto settings = context->settings;
  emit_desktop_size(*run.app.events, desktop_size_event_name(run.session_id),
                    static_cast<std::uint16_t>(freerdp_settings_get_uint32(settings, FreeRDP_DesktopWidth)),
                    static_cast<std::uint16_t>(freerdp_settings_get_uint32(settings, FreeRDP_DesktopHeight)), 0);
  run.ticker.emplace(Clock::now());
  // After an item is handled, continue goes back to the top, so a waiting background request comes
  // ahead of the next command, and both come ahead of reading from the server.
  while (!run.loop_error && !run.loop_done) {
    if (run.requests && *run.requests) {
      if (auto req = run.requests->try_receive()) {
        if (auto* capture = std::get_if<background_request::Capture>(&*req))
          handle_capture(run, *capture);
        else
          handle_input(run, std::get<background_request::Input>(*req));
        continue;
      }
    }
    if (auto cmd = run.commands.try_receive()) {
      handle_command(run, *cmd);
      continue;
    }
    // Tested after try_receive came back empty, so commands queued before the close are still
    // carried out. What damage is left is sent before leaving.
    if (run.commands.closed()) {
      run.flush();
      break;
    }
    const auto now = Clock::now();
    if (!run.pending.empty() && run.ticker->take_tick(now)) {
      run.flush();
      continue;
    }
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    // One slot is held back for the wake event, which is added after FreeRDP's handles.
    DWORD count = freerdp_get_event_handles(context, handles, MAXIMUM_WAIT_OBJECTS - 1);
    if (count == 0) {
      run.fail("read_pdu error: the connection has no handles to wait on");
      break;
    }
    handles[count++] = run.wake;
    DWORD wait_ms = 1000;
    if (!run.pending.empty()) {
      // Rounded up, because waking before the tick is due would make the loop spin: 3.2 ms becomes
      // 4. A tick already past gives 0, and no wait exceeds 1000 ms.
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(run.ticker->next_tick() - now).count();
      wait_ms = static_cast<DWORD>(std::clamp<long long>(until, 0, 1000));
    }
    const DWORD status = WaitForMultipleObjects(count, handles, FALSE, wait_ms);
    if (status == WAIT_FAILED) {
      run.fail("read_pdu error: waiting on the connection failed");
      break;
    }
    // The wake event stays signalled until it is reset here. An item queued before the reset is
    // found when the loop returns to the queues, and one queued afterwards signals the event
    // again, so none is lost.
    ResetEvent(run.wake);
    if (!freerdp_check_event_handles(context) || freerdp_shall_disconnect(run.instance)) {
      // A callback such as desktop_resize may have failed the session during the check. Its
      // message is more exact than the general one below, so it is kept.
      if (run.loop_error) break;
      const UINT32 info = freerdp_error_info(run.instance);
      // The server gave a reason for ending the session. That counts as an orderly end: loop_done
      // is set and no error, so finish_session sends the disconnect event without an error event.
      if (info != 0) {
        const char* reason = freerdp_get_error_info_string(info);
        const std::string text = reason ? reason : fmt::format("error info {:#x}", info);
        log::warn(kRdpLog, "[rdp] session {} server termination: {}", run.session_id, text);
        if (run.background) record_background_end(*run.background, fmt::format("Server terminated: {}", text));
        close_session_input(run);
        run.flush();
        run.loop_done = true;
        break;
      }
      const UINT32 code = freerdp_get_last_error(context);
      run.fail(fmt::format("read_pdu error: {}",
                           code == FREERDP_ERROR_SUCCESS ? std::string("not enough bytes") : last_error_text(context)));
      break;
    }
  }
}

void finish_session(SessionRun& run, const std::optional<std::string>& error) {
  if (error) {
    log::error(kRdpLog, "[rdp] session {} error: {}", run.session_id, *error);
    // The detailed reason is recorded here, ahead of the general text further down.
    if (run.background) record_background_end(*run.background, fmt::format("Protocol connection ended: {}", *error));
    run.app.events->emit(error_event_name(run.session_id), nlohmann::json(*error));
  }
  if (run.clipboard_router) run.clipboard_router->clear_clipboard_session(run.session_id);
  // Cleared before the disconnect event goes out, so that whoever reacts to the event by reading
  // the shared flag sees the session as ended.
  run.connected->store(false);
  if (run.background) record_background_end(*run.background, "Connection ended without a detailed server reason");
  run.app.events->emit(disconnected_event_name(run.session_id), nullptr);
  log::info(kRdpLog, "[rdp] session {} ended", run.session_id);
}

// Connects to host:port within kRdpTcpConnectLimit, giving up early when the waiting
// coroutine did. The socket is blocking again when it is returned.
core::Result<int> tcp_connect(SessionRun& run) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(run.port);
  if (const int rc = ::getaddrinfo(run.host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return core::err(::gai_strerror(rc));
  // Frees the address list on every return below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  // One deadline covers all addresses together: if the first uses up the whole time, the next gets
  // no wait of its own.
  const auto deadline = Clock::now() + kRdpTcpConnectLimit;
  std::string last = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and the wait below can be cut into slices.
    // Close-on-exec keeps the descriptor out of child processes.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      // Stands as the result when the loop ends by the deadline or because the caller gave up; a
      // finished connect overwrites it.
      err = ETIMEDOUT;
      while (Clock::now() < deadline) {
        {
          std::lock_guard g(run.handoff->m);
          if (run.handoff->abandoned) break;
        }
        pollfd p{fd, POLLOUT, 0};
        // Waits in slices of 100 ms so that a caller giving up is noticed soon. The socket also
        // becomes writable when the connect fails, and SO_ERROR tells the two apart, with 0 for
        // success.
        if (::poll(&p, 1, 100) > 0) {
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          break;
        }
      }
    }
    if (err == 0) {
      const int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    // Overwritten by each failing address, so the caller is told about the last one tried.
    last = std::strerror(err);
    ::close(fd);
  }
  return core::err(last);
}

// Hands the connect outcome to the waiting coroutine. False when it gave up waiting.
bool report(SessionRun& run, core::Result<ConnectedInfo> outcome) {
  auto& h = *run.handoff;
  // The same mutex covers the caller's decision to give up, so either the outcome is delivered or
  // abandoned is seen, and both sides agree which. The outcome is stored before the signal, so it
  // is there when the coroutine wakes.
  std::lock_guard g(h.m);
  if (h.abandoned) return false;
  h.outcome = std::move(outcome);
  h.done.try_send(boost::system::error_code{});
  return true;
}

// The body of a session's thread, which owns the run until the end. Up to the successful report,
// failures leave through fail_connect and reach the caller of connect_rdp_session; after it, they
// become events sent by finish_session.
void session_main(std::unique_ptr<SessionRun> run) {
  freerdp* instance = freerdp_new();
  bool context_made = false;
  // A failed write to the server must not end the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  // The order matters. Input closes first, the watchdog goes while its socket is still open, and
  // the shared instance pointer is cleared under the lock so that the give-up path cannot abort a
  // freed instance. Then FreeRDP is taken apart, with the image and context freed just if the
  // context was made.
  auto cleanup = [&] {
    close_session_input(*run);
    run->watchdog.reset();
    {
      std::lock_guard g(run->handoff->m);
      run->handoff->instance = nullptr;
    }
    if (instance) {
      freerdp_disconnect(instance);
      if (context_made) {
        gdi_free(instance);
        freerdp_context_free(instance);
      }
      freerdp_free(instance);
    }
    if (run->wake) CloseHandle(run->wake);
  };
  // The caller gets the reason before the teardown, so it need not wait for that. The clipboard
  // session is cleared first, so that the router does not keep a target that failed.
  auto fail_connect = [&](std::string text) {
    if (run->clipboard_router) run->clipboard_router->clear_clipboard_session(run->session_id);
    report(*run, core::err(std::move(text)));
    cleanup();
  };
  if (!instance) return fail_connect("RDP negotiation failed: the RDP client could not be created");
  // freerdp_context_new allocates this many bytes, so it must be set beforehand; the larger
  // ClientContext has room for the run pointer that the callbacks look up.
  instance->ContextSize = sizeof(ClientContext);
  instance->PreConnect = pre_connect;
  instance->PostConnect = post_connect;
  instance->Authenticate = authenticate;
  instance->VerifyX509Certificate = verify_certificate;
  if (!freerdp_context_new(instance)) return fail_connect("RDP negotiation failed: the RDP client could not be created");
  context_made = true;
  reinterpret_cast<ClientContext*>(instance->context)->run = run.get();
  run->instance = instance;
  // Manual reset and not signalled at first: active_loop resets it itself after each wait.
  run->wake = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  if (!configure(instance, *run) || !run->wake)
    return fail_connect("RDP negotiation failed: the connection settings were refused");
  {
    std::lock_guard g(run->handoff->m);
    // From here on the give-up path can interrupt FreeRDP through this pointer.
    run->handoff->instance = instance;
  }

  log::info(kRdpLog, "[rdp] connecting to {}:{} as {}", run->host, run->port, run->username);
  auto socket = tcp_connect(*run);
  if (!socket) return fail_connect(phase_failure_text(Phase::Tcp, socket.error()));
  const int fd = socket.value();
  const int on = 1;
  // Sends small packets such as single key presses without delay. A connection without it still
  // works, so a failure is merely logged.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    log::warn(kRdpLog, "[rdp] failed to enable TCP_NODELAY: {}", std::strerror(errno));
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    // errno is saved before close can change it. The socket is closed by hand here because FreeRDP
    // does not own it yet.
    const std::string why = std::strerror(errno);
    ::close(fd);
    return fail_connect(why);
  }
  // FreeRDP takes an already connected socket for the host name "|" and the socket as
  // the port; it owns the socket from here and closes it with the connection.
  if (!freerdp_settings_set_string(instance->context->settings, FreeRDP_ServerHostname, "|") ||
      !freerdp_settings_set_uint32(instance->context->settings, FreeRDP_ServerPort, static_cast<UINT32>(fd))) {
    ::close(fd);
    return fail_connect("RDP negotiation failed: the connection settings were refused");
  }
  {
    std::lock_guard g(run->handoff->m);
    // Lets the give-up path shut the socket down, which wakes a read or write blocked inside the
    // negotiation.
    run->handoff->socket = fd;
  }
  run->socket_fd = fd;
  if (run->clipboard_backend) log::info(kRdpLog, "[rdp] CLIPRDR clipboard channel enabled for {}", run->session_id);
  // The target is set before the connection runs, so that the clipboard channel's first
  // exchange (which may come before the connection is active) reaches this session.
  if (run->clipboard_router && run->clipboard_sender)
    run->clipboard_router->activate_clipboard_session(run->session_id, std::move(*run->clipboard_sender));
  run->clipboard_sender.reset();
  run->handoff->phase = Phase::Negotiation;
  // Set just around freerdp_connect, so that negotiation messages reach this run through
  // on_wlog_message and the pointer is not left behind on the thread.
  negotiating = run.get();
  const BOOL connected = freerdp_connect(instance);
  negotiating = nullptr;
  {
    std::lock_guard g(run->handoff->m);
    // On failure FreeRDP may already have closed the descriptor and its number may be in use
    // elsewhere, so the give-up path must no longer touch it.
    run->handoff->socket = -1;
  }
  // Login is over either way, so the run's copy is erased before the result is looked at.
  core::wipe(run->password.get());
  if (!connected) {
    // The most exact reason comes first: a stop of our own, then a refused negotiation, then
    // FreeRDP's code. After the socket was retired that code describes the attempt on "/" and says
    // nothing about the server.
    if (run->stop_text) return fail_connect(*run->stop_text);
    if (run->socket_retired)
      return fail_connect(fmt::format("RDP negotiation failed: the server refused TLS and network level authentication{}",
                                      run->refusal ? " (" + *run->refusal + ")" : std::string()));
    const UINT32 code = freerdp_get_last_error(instance->context);
    return fail_connect(phase_failure_text(run->handoff->phase.load(), last_error_text(instance->context), code));
  }
  rdpSettings* settings = instance->context->settings;
  // Read back from the settings, since the server may have agreed to another size than the one
  // asked for.
  const auto w = static_cast<std::uint16_t>(freerdp_settings_get_uint32(settings, FreeRDP_DesktopWidth));
  const auto h = static_cast<std::uint16_t>(freerdp_settings_get_uint32(settings, FreeRDP_DesktopHeight));
  log::info(kRdpLog, "[rdp] connected! desktop={}x{}", w, h);
  if (run->background) {
    BackgroundRdpSession& record = *run->background;
    // The record may have been closed while the login ran, too late for the check in
    // verify_certificate.
    if (record.closed.load()) return fail_connect("Connection closed during authentication; do not retry automatically");
    if (w < kMinBackgroundSide || h < kMinBackgroundSide || std::uint64_t(w) * h > kMaxBackgroundPixels)
      return fail_connect(kBackgroundDesktopLimitText);
    auto [tx, rx] = make_channel<BackgroundRequest>(kBackgroundRequestCapacity);
    // The receiver is in place before the sender is stored, and connected is set last, so whoever
    // sees the session as connected finds a working request channel.
    run->requests.emplace(std::move(rx));
    store_background_request_sender(record, std::move(tx));
    record.connected.store(true);
  }
  // Some servers send the first picture only when the client says it shows the
  // desktop (a still screen otherwise arrives a second or more late): say so at once.
  {
    // The corners are inclusive: 1920x1080 gives 1919 and 1079. A zero side stays 0, because
    // subtracting 1 would wrap around.
    const RECTANGLE_16 desktop{0, 0, static_cast<UINT16>(w ? w - 1 : 0), static_cast<UINT16>(h ? h - 1 : 0)};
    rdpUpdate* update = instance->context->update;
    if (!update->SuppressOutput || !update->SuppressOutput(instance->context, TRUE, &desktop))
      log::warn(kRdpLog, "[rdp] session {} could not ask for display updates", run->session_id);
  }
  HANDLE wake = run->wake;
  // Commands queued before this point signal nothing, but active_loop looks at the queues before
  // it first waits, so they are still found. The handle is captured by value, and cleanup closes
  // it after the channels.
  run->commands.set_waker([wake] { SetEvent(wake); });
  if (run->requests) run->requests->set_waker([wake] { SetEvent(wake); });
  if (!report(*run, ConnectedInfo{w, h})) {
    // Nobody waits for this session any more: end it quietly.
    if (run->background) mark_background_closed(*run->background);
    if (run->clipboard_router) run->clipboard_router->clear_clipboard_session(run->session_id);
    return cleanup();
  }

  active_loop(*run);
  std::optional<std::string> error = run->loop_error;
  run->commands.close();
  if (run->requests) run->requests->close();
  // Teardown comes first, so by the time the events go out the connection is gone. The error was
  // copied beforehand for finish_session to report.
  cleanup();
  finish_session(*run, error);
}

}  // namespace

void route_freerdp_log() {
  static std::once_flag once;
  // The logger belongs to the whole process, so the first session sets it up and later ones find
  // it done.
  std::call_once(once, [] {
    wLog* root = WLog_GetRoot();
    WLog_SetLogAppenderType(root, WLOG_APPENDER_CALLBACK);
    wLogAppender* appender = WLog_GetLogAppender(root);
    static wLogCallbacks callbacks{};
    callbacks.message = on_wlog_message;
    WLog_ConfigureAppender(appender, "callbacks", &callbacks);
    // Keeps FreeRDP's general chatter out. The negotiation logger below is let through at debug
    // level, since on_negotiation_message depends on those reports.
    WLog_SetLogLevel(root, WLOG_WARN);
    // The negotiation's debug reports tell when an attempt on the handed socket ended.
    WLog_SetLogLevel(WLog_Get("com.freerdp.core.nego"), WLOG_DEBUG);
  });
}

// Starts the session thread and waits for its report or for connect_limit. The password and the
// clipboard backend are moved out of params, so the same params cannot be used for a second try,
// and the object must stay alive until the coroutine ends because it is read again after the wait.
asio::awaitable<core::Result<RdpSessionHandle>> connect_rdp_session(RdpApp app, RdpConnectParams& params) {
  route_freerdp_log();
  log::debug(kRdpLog, "[rdp] connect {}", params);
  auto ex = co_await asio::this_coro::executor;
  auto handoff = std::make_shared<ConnectHandoff>(ex);
  // The receiving end goes to the session thread and the sending end to the returned handle.
  auto [tx, rx] = make_channel<RdpSessionCommand>();

  auto run = std::make_unique<SessionRun>();
  run->app = app;
  run->session_id = params.session_id;
  run->host = params.host;
  run->port = params.port;
  run->username = params.username;
  run->password = std::move(params.password);
  run->domain = params.domain;
  run->width = params.width;
  run->height = params.height;
  run->clipboard_router = params.clipboard_router;
  run->clipboard_backend = std::move(params.clipboard_backend);
  // Takes a copy of the sender, because the original is moved into the handle at the end.
  if (run->clipboard_router && run->clipboard_backend) run->clipboard_sender.emplace(tx);
  run->background = params.background;
  run->commands = std::move(rx);
  // Shared with the handle and true from the start; the session thread sets it to false in
  // finish_session.
  run->connected = std::make_shared<std::atomic<bool>>(true);
  run->handoff = handoff;
  // Kept aside now, because run itself is moved into the thread below.
  auto connected = run->connected;

  {
    auto& live = live_sessions();
    std::lock_guard g(live.m);
    // Counted before the thread starts, so wait_for_rdp_sessions cannot see zero while a session
    // is about to begin.
    ++live.count;
  }
  // Detached, because the thread may outlive this coroutine after a give-up. The handoff is held
  // by shared pointers, so it stays valid for whichever side finishes last.
  std::thread([r = std::move(run)]() mutable {
    session_main(std::move(r));
    auto& live = live_sessions();
    std::lock_guard g(live.m);
    --live.count;
    live.cv.notify_all();
  }).detach();

  // Covers name lookup, TCP, negotiation and login together.
  asio::steady_timer limit(ex, params.connect_limit);
  // Whichever ends first cancels the other, and as_tuple turns that cancellation into a value
  // instead of an exception. The winner is not looked at: a report that arrives just as the timer
  // fires still counts, because the stored outcome decides.
  auto raced = co_await (handoff->done.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  (void)raced;
  std::optional<core::Result<ConnectedInfo>> outcome;
  Phase phase = Phase::Tcp;
  {
    std::lock_guard g(handoff->m);
    if (handoff->outcome) {
      outcome = std::move(handoff->outcome);
    } else {
      // From here report returns false and the thread cleans up by itself. The abort and the
      // shutdown wake it from blocking calls; both targets are cleared under this lock before they
      // become invalid, so neither call hits a freed instance or a reused descriptor.
      handoff->abandoned = true;
      phase = handoff->phase.load();
      if (handoff->instance) freerdp_abort_connect(handoff->instance);
      if (handoff->socket >= 0) ::shutdown(handoff->socket, SHUT_RDWR);
    }
  }
  if (!outcome) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(params.connect_limit).count();
    // With a limit of 30 seconds and the phase still Tcp this reads "TCP connection failed: no
    // answer within 30 s".
    co_return core::err(phase_failure_text(phase, fmt::format("no answer within {} s", seconds)));
  }
  if (!outcome->ok()) co_return core::err(outcome->error());

  RdpSessionHandle handle;
  handle.app = app;
  handle.session_id = params.session_id;
  handle.connected = connected;
  handle.sender.emplace(std::move(tx));
  handle.clipboard_router = params.clipboard_router;
  // This is the size asked for. The size agreed with the server reaches listeners through the
  // event that active_loop sends on entry.
  handle.width = params.width;
  handle.height = params.height;
  co_return handle;
}

RdpConnectParams::RdpConnectParams() = default;
RdpConnectParams::~RdpConnectParams() = default;
RdpConnectParams::RdpConnectParams(RdpConnectParams&&) noexcept = default;
RdpConnectParams& RdpConnectParams::operator=(RdpConnectParams&&) noexcept = default;

bool wait_for_rdp_sessions(std::chrono::milliseconds limit) {
  auto& live = live_sessions();
  std::unique_lock g(live.m);
  // True as soon as the count is zero, at once if no session runs, and false when the limit passes
  // first. The condition is tested again after each wake, so one session ending does not release
  // the wait while others run.
  return live.cv.wait_for(g, limit, [&] { return live.count == 0; });
}

}  // namespace halvane::rdp
