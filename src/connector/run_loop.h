#pragma once
// run_connector: the long-lived task a start spawns. It runs one gateway session at a
// time and, after every session that ends with an error, reports "reconnecting" and
// waits with exponential back-off (1 s, doubling to a 30 s ceiling, plus 0 to 9 %
// jitter in whole percent) before the next attempt, until the stop signal turns true.
// It ends with "disconnected"/"Stopped". Authentication failures ("token_mismatch",
// "unauthorized") clear the gateway-issued tokens in the same status write.
//
// The jitter's fraction comes from the wall clock's sub-second nanoseconds rounded down
// to a multiple of 100 before taking them modulo 1,000, so it is one of 0, 0.1, ..., 0.9
// whatever the clock's resolution, and no wait exceeds 32,700 ms.

#include "connector/config.h"
#include "connector/session.h"
#include "connector/state.h"
#include "connector/watch_flag.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace halvane::connector {

struct LoopSettings {
  SessionSettings session;
  // Real waits are the back-off delay divided by this (tests speed the loop up).
  std::uint64_t time_divisor = 1;
  // The wall clock's nanoseconds since the epoch (negative: before it).
  std::function<std::int64_t()> wall_clock_ns;
  // Told every back-off delay before it is waited (tests record them).
  std::function<void(std::uint64_t delay_ms)> observe_wait;
};

// The delay after `delay`: doubled, at most 30,000, plus the jitter of `wall_ns`.
std::uint64_t next_backoff_delay(std::uint64_t delay, std::int64_t wall_ns);

boost::asio::awaitable<void> run_connector(std::shared_ptr<const ConnectorConfig> config, StatusWriter status,
                                           FlagReceiver stop, boost::asio::thread_pool& blocking,
                                           LoopSettings settings, FlagSender ended);

}  // namespace halvane::connector
