#pragma once
// The state of one built-in RDP session as its thread holds it, shared by the files
// of the client: rdp_client.cpp (connection sequence, paint, input, the loop),
// rdp_client_clipboard.cpp (the clipboard channel) and rdp_client_pointer.cpp (the
// remote pointer). Internal to the client; nothing outside src/rdp includes it.

#include "core/result.h"
#include "core/secret.h"
#include "rdp/background.h"
#include "rdp/clipboard_router.h"
#include "rdp/frame_events.h"
#include "rdp/rdp_client.h"
#include "rdp/session_messages.h"
#include "rdp/update_coalescer.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <freerdp/client/cliprdr.h>
#include <freerdp/client/disp.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/graphics.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace halvane::rdp::client {

using Clock = std::chrono::steady_clock;

// How far the connection sequence got.
enum class Phase { Tcp, Negotiation, Tls, Trusted, Authenticated };

struct ConnectedInfo {
  std::uint16_t width = 0, height = 0;
};

using DoneSignal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Where the connecting coroutine and the session's thread meet.
struct ConnectHandoff {
  explicit ConnectHandoff(boost::asio::any_io_executor ex) : done(ex, 1) {}
  DoneSignal done;
  std::mutex m;
  std::optional<core::Result<ConnectedInfo>> outcome;
  bool abandoned = false;  // the coroutine gave up waiting: the thread cleans up alone
  freerdp* instance = nullptr;
  // The session's TCP socket while the connection sequence runs: giving up shuts it
  // down, which is the one thing that wakes FreeRDP's blocking reads.
  int socket = -1;
  std::atomic<Phase> phase{Phase::Tcp};
};

// Cuts the connection when a write has not finished in time. FreeRDP returns from a
// write only once its output buffer has drained into the socket, waiting as long as
// the server does not read; only a socket shut down under it ends that wait (the write
// then fails). One thread per background session, started at its first input.
class WriteWatchdog {
 public:
  explicit WriteWatchdog(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~WriteWatchdog() {
    {
      std::lock_guard g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  WriteWatchdog(const WriteWatchdog&) = delete;
  WriteWatchdog& operator=(const WriteWatchdog&) = delete;

  void arm(std::chrono::steady_clock::duration limit) {
    {
      std::lock_guard g(m_);
      deadline_ = Clock::now() + limit;
      armed_ = true;
    }
    cv_.notify_all();
  }
  // True when the limit passed while armed and the connection was cut.
  bool disarm() {
    std::lock_guard g(m_);
    armed_ = false;
    return fired_;
  }

 private:
  void run() {
    std::unique_lock g(m_);
    while (!stop_) {
      if (!armed_ || fired_) {
        cv_.wait(g);
        continue;
      }
      const auto deadline = deadline_;
      cv_.wait_until(g, deadline);
      if (!stop_ && armed_ && !fired_ && deadline_ == deadline && Clock::now() >= deadline) {
        fired_ = true;
        ::shutdown(fd_, SHUT_RDWR);
      }
    }
  }

  const int fd_;
  std::mutex m_;
  std::condition_variable cv_;
  Clock::time_point deadline_{};
  bool armed_ = false, fired_ = false, stop_ = false;
  std::thread thread_;
};

enum class ClipboardChannelState { Initialization, Ready };

// The clipboard channel's callbacks run on FreeRDP's channel thread, the requests on
// the session's: the state is shared between the two.

struct SessionRun;

struct ClientContext {
  rdpContext base;  // first: FreeRDP allocates ContextSize bytes and hands out rdpContext*
  SessionRun* run;
};

struct ClientPointer {
  rdpPointer base;
  BYTE* rgba;
  UINT32 rgba_size;
};

inline SessionRun* run_of(rdpContext* context) { return reinterpret_cast<ClientContext*>(context)->run; }

struct SessionRun {
  RdpApp app;
  std::string session_id;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  core::Wiped<std::string> password;
  std::optional<std::string> domain;
  std::uint16_t width = 0, height = 0;
  std::shared_ptr<RdpClipboardRouter> clipboard_router;
  std::unique_ptr<ClipboardBackend> clipboard_backend;
  // Handed to the router when the connection starts; the thread keeps no sender.
  std::optional<CommandSender> clipboard_sender;
  std::shared_ptr<BackgroundRdpSession> background;

  CommandReceiver commands;
  std::optional<BackgroundRequestReceiver> requests;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<ConnectHandoff> handoff;

  freerdp* instance = nullptr;
  HANDLE wake = nullptr;

  // Set by the certificate callback when it stops the connection: the text returned.
  std::optional<std::string> stop_text;

  // Active session.
  std::string frame_event;
  std::uint64_t generation = 0;
  UpdateCoalescer pending;
  std::optional<FlushTicker> ticker;
  DispClientContext* disp = nullptr;
  bool disp_ready = false;  // the server sent its Display Control capabilities
  CliprdrClientContext* cliprdr = nullptr;
  std::atomic<ClipboardChannelState> clipboard_state{ClipboardChannelState::Initialization};
  int socket_fd = -1;  // FreeRDP's from the connect on; closed by freerdp_disconnect
  std::optional<WriteWatchdog> watchdog;
  std::optional<std::string> loop_error;  // ends the loop with this error
  bool loop_done = false;                 // ends the loop successfully

  DesktopImageView image() const {
    rdpGdi* gdi = instance->context->gdi;
    if (!gdi || !gdi->primary_buffer) return DesktopImageView{nullptr, 0, 0, 0};
    return DesktopImageView{gdi->primary_buffer, static_cast<std::size_t>(gdi->stride) * gdi->height,
                            static_cast<std::uint16_t>(gdi->width), static_cast<std::uint16_t>(gdi->height)};
  }

  void flush() {
    if (pending.empty()) return;
    // The window has not taken the last frame yet: the damage waits, merged, for the
    // next tick instead of piling up behind it.
    if (frame_backlog().waiting(frame_event)) {
      pending.collapse();
      return;
    }
    auto rects = pending.take();
    emit_graphics_update(*app.events, frame_event, image(), rects, generation, false);
  }

  void fail(std::string text) {
    if (!loop_error && !loop_done) loop_error = std::move(text);
  }

  // What the server answered when it refused the offered security.
  std::optional<std::string> refusal;
  bool socket_retired = false;
};

// ---- the clipboard channel (rdp_client_clipboard.cpp) ----
// The server's side runs on FreeRDP's clipboard channel thread; requests from the
// local clipboard run on the session's.

UINT on_clipboard_monitor_ready(CliprdrClientContext* c, const CLIPRDR_MONITOR_READY*);
UINT on_clipboard_server_format_list(CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST* list);
UINT on_clipboard_format_list_response(CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST_RESPONSE* response);
UINT on_clipboard_data_request(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_REQUEST* request);
UINT on_clipboard_data_response(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_RESPONSE* response);
core::Result<void> clipboard_backend_request(SessionRun& run, const ClipboardBackendMessage& message);

// ---- the remote pointer (rdp_client_pointer.cpp), FreeRDP's pointer callbacks ----

BOOL pointer_new(rdpContext* context, rdpPointer* base);
void pointer_free(rdpContext*, rdpPointer* base);
BOOL pointer_set(rdpContext* context, const rdpPointer* base);
BOOL pointer_set_null(rdpContext* context);
BOOL pointer_set_default(rdpContext* context);
BOOL pointer_set_position(rdpContext* context, UINT32 x, UINT32 y);

}  // namespace halvane::rdp::client
