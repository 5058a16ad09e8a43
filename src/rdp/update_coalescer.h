#pragma once
// Coalescing of a session's changed rectangles between two frame events, and the
// 16 ms schedule on which the pending ones are flushed.
//
// A server sends many small updates per repaint; sending each as its own event would
// base64 the same pixels over and over. Rectangles that overlap or lie close are
// merged, and the rest wait for the next tick, at most eight of them or 16 MiB of
// pixels, whichever comes first.
//
// Neither class reads the clock or locks: the session thread owns both.

#include "rdp/frame_events.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvane::rdp {

inline constexpr std::size_t kMaxPendingRects = 8;
inline constexpr std::size_t kFlushPendingBytes = std::size_t{16} << 20;  // 16,777,216

// Pixel bytes of a rectangle: width * height * 4, where width = right - left + 1 and
// a right edge left of the left edge counts as width 1 (likewise height). Saturates
// at the largest std::size_t instead of wrapping.
std::size_t update_rect_bytes(const PendingUpdateRect& r);

class UpdateCoalescer {
 public:
  // Merges `r` into the pending rectangles and reports whether they must be flushed
  // now (kMaxPendingRects entries, or kFlushPendingBytes or more in total).
  //
  // Merge rule: scanning from the first entry, a pending P and the new N are merged
  // unless 2 * (bytes(N) + bytes(P)) < bytes(U), U the smallest rectangle holding
  // both. A merge removes P (the last entry takes its place), makes U the new N and
  // restarts the scan, since U may now reach entries it passed before. At the end N is
  // appended. All sums saturate.
  //
  // The caller takes the rectangles whenever this returns true; that is what keeps
  // the list at eight at most.
  bool add(PendingUpdateRect r);
  // The pending rectangles in list order; afterwards none are pending.
  std::vector<PendingUpdateRect> take();
  // Replaces the pending rectangles with the smallest one holding them all: what a
  // session does when it must hold its damage back instead of flushing it.
  void collapse();
  void clear();
  bool empty() const { return rects_.empty(); }

 private:
  std::vector<PendingUpdateRect> rects_;
};

// A periodic timer that keeps its schedule from `start` whether or not anybody waits
// on it: ticks fall due at start + k * period, k = 1, 2, ... A tick that fell due
// while nobody asked is delivered on the next take_tick; the ones missed beyond it
// are skipped rather than delivered in a burst.
class FlushTicker {
 public:
  using Clock = std::chrono::steady_clock;

  // `period` must be positive.
  explicit FlushTicker(Clock::time_point start, Clock::duration period = std::chrono::milliseconds(16));

  // When the next tick falls due; a session thread sleeps until then at most.
  Clock::time_point next_tick() const { return next_; }
  // True when a tick fell due by `now` (now >= next_tick()); the schedule then moves
  // to the first tick strictly after `now`. False leaves the schedule as it is.
  bool take_tick(Clock::time_point now);

 private:
  Clock::time_point start_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace halvane::rdp
