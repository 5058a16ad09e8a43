/*
 * Merges changed rectangles greedily by their pixel bytes and keeps a flush schedule with a fixed
 * phase. Adding folds the new rectangle into the list first and measures the list afterwards, so
 * the flush answer reflects the merges. Byte counts saturate, so an absurd extent counts as huge
 * and never wraps to a small one.
 */
#include "rdp/update_coalescer.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <utility>

namespace halvane::rdp {

namespace {

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

std::size_t sat_add(std::size_t a, std::size_t b) { return a > kMax - b ? kMax : a + b; }

std::size_t sat_mul(std::size_t a, std::size_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

// Inclusive extent; an inverted one still covers its one column or row.
std::size_t extent(std::size_t first, std::size_t last) {
  return last < first ? 1 : sat_add(last - first, 1);
}

PendingUpdateRect union_of(const PendingUpdateRect& a, const PendingUpdateRect& b) {
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
          std::max(a.bottom, b.bottom)};
}

}  // namespace

std::size_t update_rect_bytes(const PendingUpdateRect& r) {
  return sat_mul(sat_mul(extent(r.left, r.right), extent(r.top, r.bottom)), 4);
}

bool UpdateCoalescer::add(PendingUpdateRect n) {
  std::size_t i = 0;
  while (i < rects_.size()) {
    const auto& p = rects_[i];
    const auto u = union_of(n, p);
    // Two 10x10 rectangles are 400 bytes each. With a gap of 10 columns the union is 30x10, 1200
    // bytes, and 1600 is not less, so they merge; with a gap of 30 it is 2000 and they stay apart.
    if (sat_mul(2, sat_add(update_rect_bytes(n), update_rect_bytes(p))) < update_rect_bytes(u)) {
      ++i;
      continue;
    }
    rects_[i] = rects_.back();
    rects_.pop_back();
    n = u;
    // Each merge shortens the list by one, so the restarts come to an end.
    i = 0;
  }
  rects_.push_back(n);

  if (rects_.size() >= kMaxPendingRects) return true;
  std::size_t total = 0;
  for (const auto& r : rects_) total = sat_add(total, update_rect_bytes(r));
  return total >= kFlushPendingBytes;
}

std::vector<PendingUpdateRect> UpdateCoalescer::take() { return std::exchange(rects_, {}); }

void UpdateCoalescer::clear() { rects_.clear(); }

void UpdateCoalescer::collapse() {
  if (rects_.size() < 2) return;
  PendingUpdateRect all = rects_.front();
  for (const auto& r : rects_) {
    all.left = std::min(all.left, r.left);
    all.top = std::min(all.top, r.top);
    all.right = std::max(all.right, r.right);
    all.bottom = std::max(all.bottom, r.bottom);
  }
  rects_.assign(1, all);
}

FlushTicker::FlushTicker(Clock::time_point start, Clock::duration period)
    : start_(start), period_(period), next_(start + period) {
  assert(period > Clock::duration::zero());
}

bool FlushTicker::take_tick(Clock::time_point now) {
  if (now < next_) return false;
  // The first multiple of the period from the start that lies strictly after now:
  // a thread that slept through several ticks gets one, not a burst.
  const auto elapsed = now - start_;
  // With a 16 ms period and 50 ms elapsed, 50 / 16 is 3 and the next tick is at 64 ms; at exactly
  // 48 ms it is also 64.
  next_ = start_ + (elapsed / period_ + 1) * period_;
  return true;
}

}  // namespace halvane::rdp
