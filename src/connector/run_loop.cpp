/*
 * Keeps the connector connected by running one gateway session after another. Each round writes
 * "connecting", awaits gateway_session and, on an error, writes "reconnecting" and waits on a
 * timer that the stop signal can cut short. The closing status is written after the loop, whether
 * a stop or an exception ended it, and then `ended` is closed.
 */
#include "connector/run_loop.h"

#include "core/legacy_names.h"
#include "core/log.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>

namespace halvane::connector {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kLogTarget = legacy::kConnectorRunLoopLog;

std::int64_t system_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

std::uint64_t next_backoff_delay(std::uint64_t delay, std::int64_t wall_ns) {
  delay = std::min<std::uint64_t>(30'000, delay * 2);
  std::uint64_t tenths = 0;
  // For a delay of 1,000 and a clock ending in 123,456,789 ns: sub becomes 123,456,700, tenths 7,
  // and the result 2,000 + 140 = 2,140. That result, jitter included, is what the next call
  // doubles. A negative clock gives no jitter.
  if (wall_ns >= 0) {
    std::uint64_t sub = static_cast<std::uint64_t>(wall_ns % 1'000'000'000);
    sub -= sub % 100;
    tenths = (sub % 1000) / 100;
  }
  return delay + delay * tenths / 100;
}

asio::awaitable<void> run_connector(std::shared_ptr<const ConnectorConfig> config, StatusWriter status,
                                    FlagReceiver stop, asio::thread_pool& blocking, LoopSettings settings,
                                    FlagSender ended) {
  auto ex = co_await asio::this_coro::executor;
  auto wall = settings.wall_clock_ns ? settings.wall_clock_ns : std::function<std::int64_t()>(system_ns);
  // The first wait is exactly this long, since jitter comes in only through next_backoff_delay.
  std::uint64_t delay = 1'000;
  try {
    for (;;) {
      if (stop.value() || stop.closed()) break;
      auto connecting = [&](ConnectorStatus& s) {
        s.status = "connecting";
        s.message = "Connecting to " + config->gateway_url;
      };
      co_await status.update(connecting);
      auto outcome = co_await gateway_session(config, status, stop, blocking, settings.session);
      // A session succeeds only when the stop signal ended it, so there is nothing to retry.
      if (outcome) break;
      const std::string e = outcome.error();
      log::warn(kLogTarget, "[connector] connection error: {}", e);
      bool clear = e.find("token_mismatch") != std::string::npos || e.find("unauthorized") != std::string::npos;
      if (clear) log::info(kLogTarget, "[connector] clearing stale device_token due to auth failure");
      auto reconnecting = [&](ConnectorStatus& s) {
        if (clear) {
          s.device_token.reset();
          s.operator_device_token.reset();
          s.operator_scopes.clear();
        }
        s.status = "reconnecting";
        s.message = fmt::format("Reconnecting in {}s... ({})", delay / 1000, e);
      };
      co_await status.update(reconnecting);
      if (settings.observe_wait) settings.observe_wait(delay);
      asio::steady_timer timer(ex, std::chrono::milliseconds(delay / std::max<std::uint64_t>(1, settings.time_divisor)));
      // Index 0 is the timer, 1 the stop signal. A change that leaves the signal neither true nor
      // closed just starts the next attempt early.
      auto waited = co_await (timer.async_wait(asio::use_awaitable) || stop.changed());
      if (waited.index() == 1 && (stop.value() || stop.closed())) break;
      delay = next_backoff_delay(delay, wall());
    }
  } catch (const std::exception& e) {
    log::error(kLogTarget, "[connector] run loop ended by a fault: {}", e.what());
  }
  auto stopped = [](ConnectorStatus& s) {
    s.status = "disconnected";
    s.message = "Stopped";
  };
  co_await status.update(stopped);
  // Closed after the last status write, so whoever waits for the end finds that write already
  // done.
  ended.close();
}

}  // namespace halvane::connector
