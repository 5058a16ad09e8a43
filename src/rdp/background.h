#pragma once
// The record of one background (agent) RDP session: the certificate the agent approved,
// the counters that tell whether something the agent saw is still current, the frames
// captured for it, the operator's control lease, the reason the session ended and a few
// flags. One record per connection attempt; a closed record is never reopened.
//
// Threads: the record is shared (std::shared_ptr) by the session thread and any number
// of agent command tasks. Flags and counters are atomics read and written without a
// lock. The request sender, the approved request id, the end reason, the frame registry
// and the control lease each sit behind a std::mutex of their own, held only for
// in-memory work; no operation here holds two of them at once, and none waits on I/O,
// so any thread may call them.
//
// Staleness is detected by comparing counters at use, not by locking across steps: a
// close or desktop-size change may land between two calls, and every check re-reads
// `connected`, `closed`, the display revision and the connection generation.

#include "core/result.h"
#include "rdp/session_messages.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::rdp {

// The monotonic clock the record reads; tests hand in one they drive.
using BackgroundClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr const char* kBackgroundSessionClosed = "BACKGROUND_SESSION_CLOSED";
inline constexpr const char* kStaleFrame = "STALE_FRAME";
inline constexpr const char* kStaleFrameRecapture = "STALE_FRAME: recapture this background session";
inline constexpr const char* kOperatorReadyRequired = "OPERATOR_READY_REQUIRED";
inline constexpr const char* kControlLeaseExpired = "CONTROL_LEASE_EXPIRED";
// The failures of a lock left unusable by a holder that threw. A std::mutex cannot end
// up that way, so nothing here reports them; they stay named for the callers that list
// every failure text of a background session.
inline constexpr const char* kFrameRegistryUnavailable = "Frame registry unavailable";
inline constexpr const char* kControlLeaseUnavailable = "Control lease unavailable";

// Frames older than this are refused, and dropped at the next registration.
inline constexpr std::chrono::seconds kFrameMaxAge{120};
inline constexpr std::size_t kFrameRegistryCapacity = 256;
inline constexpr std::chrono::seconds kControlLeaseDuration{600};
inline constexpr std::uint32_t kControlLeaseOperations = 100;
// Characters (code points), not bytes.
inline constexpr std::size_t kEndReasonMaxChars = 1024;

struct FrameRegistryEntry {
  std::string frame_id;  // UUID v4 drawn by the session loop
  std::chrono::steady_clock::time_point captured_at{};
  std::uint64_t display_revision = 0;  // the record's display revision at capture
  std::uint16_t width = 0, height = 0;
  bool possibly_blank = false;  // every pixel had red, green and blue 0
};

struct ControlLease {
  std::optional<std::chrono::steady_clock::time_point> granted_at;  // absent: no lease
  std::uint64_t display_revision = 0;
  std::uint32_t operations_left = 0;
  std::uint64_t connection_generation = 0;
};

struct BackgroundLeaseStatus {
  std::uint64_t seconds_left = 0;
  std::uint32_t operations_left = 0;
  bool active = false;
};

struct BackgroundRdpSession {
  // Draws the record id; throws std::runtime_error when the random source fails.
  BackgroundRdpSession(std::string pinned_fingerprint, BackgroundClock clock);

  // Names this connection attempt; background input replies report it as their
  // connection generation.
  const std::string record_id;
  // Compared with the server's certificate before credentials are sent.
  const std::string pinned_fingerprint;

  // +1 on close and on every desktop-size change.
  std::atomic<std::uint64_t> connection_generation{0};
  // +1 on every desktop-size change.
  std::atomic<std::uint64_t> display_revision{0};
  std::atomic<bool> connected{false};    // up and past every check of the connection sequence
  std::atomic<bool> agent_ready{false};  // the operator has granted control
  std::atomic<bool> frame_ready{false};  // a graphics update arrived since connect or the last resize
  std::atomic<bool> closed{false};       // never set back
  std::atomic<bool> capture_busy{false};

  mutable std::mutex request_sender_m;
  std::optional<BackgroundRequestSender> request_sender;  // set once the connection succeeds

  mutable std::mutex approved_request_id_m;
  std::optional<std::string> approved_request_id;  // the agent request that approved the connect

  mutable std::mutex end_reason_m;
  std::optional<std::string> end_reason;  // the first reason recorded, at most kEndReasonMaxChars

  mutable std::mutex frame_registry_m;
  std::deque<FrameRegistryEntry> frame_registry;  // oldest first

  mutable std::mutex control_lease_m;
  ControlLease control_lease;

  const BackgroundClock clock;
};

// A record for a new connection attempt: a fresh UUID v4 record id, every flag off,
// counters 0, nothing stored. An empty `clock` means steady_clock. Throws
// std::runtime_error when the random source fails.
std::shared_ptr<BackgroundRdpSession> make_background_session(
    std::string pinned_fingerprint,
    BackgroundClock clock = [] { return std::chrono::steady_clock::now(); });

// Keeps `reason` as the end reason unless one is already stored (the first reason wins,
// so a protocol error is not overwritten by the generic text of the session's end), cut
// to its first kEndReasonMaxChars characters; bytes that are not UTF-8 become U+FFFD
// first, so the kept text is always valid UTF-8 and never ends inside a character.
// Then closes the record (mark_background_closed).
void record_background_end(BackgroundRdpSession& record, std::string_view reason);

// closed on, connected off, connection generation +1, agent-ready off, frame registry
// emptied, in that order. The request sender stays: the session's end closes the
// channel.
void mark_background_closed(BackgroundRdpSession& record);

// Whether input may be aimed at frame `frame_id` of a `width` x `height` desktop. Fails
// with kBackgroundSessionClosed (not connected, or closed), kStaleFrame (no such frame
// registered: never, or no longer after a resize or close), or kStaleFrameRecapture (the
// frame is possibly blank, 120 s old or older, of another size, or of an earlier display
// revision). The first entry with the id counts.
core::Result<void> check_background_frame(const BackgroundRdpSession& record, std::string_view frame_id,
                                          std::uint16_t width, std::uint16_t height);

// The operator grants control at frame `frame_id`: a new lease (replacing any) of 100
// operations for 600 s, tied to the frame's display revision and to the connection
// generation read before the frame was looked up, then agent-ready on. Fails, changing
// nothing, with kStaleFrame when the frame is not registered, else with the failure of
// check_background_frame at the frame's own size.
core::Result<void> grant_control_lease(BackgroundRdpSession& record, std::string_view frame_id);

// Takes one lease operation for one agent input. Fails with kOperatorReadyRequired
// unless agent-ready and connected are both on (the lease is left as it is); with
// kControlLeaseExpired, clearing agent-ready, when there is no lease, it is 600 s old,
// its operations are used up, or the display revision or connection generation moved
// on since the grant. A lease whose age cannot be computed (the clock reads earlier than
// the grant) counts as current.
core::Result<void> consume_lease_operation(BackgroundRdpSession& record);

// For the session list. A lease that a resize or close has voided shows 0 and 0;
// otherwise 600 minus its age in whole seconds (0 from 600 s on, 600 while its age
// cannot be computed) and its operations left. Active: connected, agent-ready, and both
// numbers above 0.
BackgroundLeaseStatus background_lease_status(const BackgroundRdpSession& record);

std::optional<std::string> background_end_reason(const BackgroundRdpSession& record);

// A frame captured for the agent. Entries 120 s old or older (by the record's clock)
// go first; if 256 or more are still left, the oldest goes; then `entry` is appended.
// `entry.captured_at` should come from `record.clock`.
void register_background_frame(BackgroundRdpSession& record, FrameRegistryEntry entry);

// After a deactivation-reactivation changed the desktop: display revision +1,
// connection generation +1 (which voids the lease), agent-ready and frame-ready off,
// frame registry emptied.
void note_background_desktop_resized(BackgroundRdpSession& record);

void store_background_request_sender(BackgroundRdpSession& record, BackgroundRequestSender sender);
// A copy of the sender (a further sender of the channel); empty before the connection
// succeeded.
std::optional<BackgroundRequestSender> background_request_sender(const BackgroundRdpSession& record);

std::optional<std::string> approved_request_id(const BackgroundRdpSession& record);
void set_approved_request_id(BackgroundRdpSession& record, std::string request_id);

}  // namespace halvane::rdp
