#pragma once
// Command replies too large for the script-message channel. The channel hands a
// reply to the web process as one JavaScript string, copied twice on the way and
// parsed once more in the page; a scan of a large project answers with hundreds of
// megabytes. Such a reply is parked here instead, in parts, and the page gets only
// the parts' ids and reads them from the asset scheme as streamed responses.
// WebKit moves a scheme response in 8 KiB pieces and slows down as one response
// grows past some tens of megabytes, so a large body goes as several responses.
//
// A part is handed out once, only to the web view whose call produced it, and is
// freed when it has been handed out, when its view goes, or when nothing of its
// reply was claimed or read for the lifetime (a page that went away mid-call cannot
// pile replies up). The lifetime stands still while a part handed out is still being
// read: on a loaded machine one part can take longer than that to stream, and the
// rest of a reply the page is busy reading must not go.
//
// Main thread only: the expiry runs from the default GLib main context.

#include <glib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::shell {

// Replies above this go through the asset scheme; smaller ones stay on the channel,
// where a round trip is cheaper than a second request.
inline constexpr std::size_t kParkedReplyThreshold = std::size_t{1} << 20;
// The page fetches a parked body's parts as soon as the envelope arrives, each soon
// after the one before, so only a page that vanished mid-call leaves one this long.
inline constexpr std::chrono::milliseconds kUnclaimedReplyLifetime = std::chrono::seconds(60);
// The largest part of a parked body.
inline constexpr std::size_t kParkedReplyPart = std::size_t{8} << 20;
// Where the pages read parked parts, under the asset host: "/.reply/<id>".
inline constexpr std::string_view kParkedReplyPath = "/.reply/";

class ParkedReplies {
 public:
  explicit ParkedReplies(std::chrono::milliseconds lifetime = kUnclaimedReplyLifetime);
  ~ParkedReplies();
  ParkedReplies(const ParkedReplies&) = delete;
  ParkedReplies& operator=(const ParkedReplies&) = delete;

  // Keeps `body` for `owner` (any address that names the caller, e.g. its web view)
  // without copying it, cut into parts of at most `part_size` bytes (at least one
  // part); answers their ids in order, each 32 lower-case hex digits of 128 bits
  // from the system's random source. Throws std::runtime_error when that source fails.
  std::vector<std::string> park(const void* owner, std::string body, std::size_t part_size = kParkedReplyPart);

  // The part `id` if it is parked for `owner`, which then no longer holds it; the
  // caller owns the reference, and the reply's lifetime restarts once it has let go
  // of it (on any thread). Null for an unknown, malformed or already claimed id
  // and for another owner's id (which stays parked for its owner).
  GBytes* claim(std::string_view id, const void* owner);

  // Frees every part parked for `owner`.
  void drop_owner(const void* owner);

  // Parts still parked.
  std::size_t size() const { return parts_.size(); }

 private:
  struct Part {
    std::uint64_t reply;
    GBytes* bytes;
  };
  struct Reply {
    const void* owner;
    std::size_t parts_left;
    guint expiry;
    // Parts handed out whose bytes are still held by their reader.
    std::size_t reading = 0;
  };
  struct Expiry {
    ParkedReplies* self;
    std::uint64_t reply;
  };
  // (Re)starts the reply's lifetime.
  void arm(std::uint64_t reply);
  // Frees the reply's parts that are still parked.
  void forget(std::uint64_t reply);
  // A part handed out was let go of.
  void read_done(std::uint64_t reply);

  std::chrono::milliseconds lifetime_;
  std::map<std::string, Part, std::less<>> parts_;
  std::map<std::uint64_t, Reply> replies_;
  std::uint64_t next_reply_ = 1;
  // Gone with the parking: tells a part let go of later that there is nobody to tell.
  std::shared_ptr<ParkedReplies*> alive_ = std::make_shared<ParkedReplies*>(this);
};

}  // namespace halvane::shell
