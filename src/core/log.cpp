/*
 * Filters log records, formats them and routes the lines. While there is no sink, a line goes into
 * the buffer under the mutex; afterwards it goes to the sink. Installing a sink drains the buffer
 * under the same mutex, so start-up lines come before later ones.
 */
#include "core/log.h"

#include "core/time_text.h"

#include <chrono>
#include <deque>
#include <mutex>

namespace halvane::log {

namespace {

constexpr std::size_t kBufferLimit = 4096;

struct State {
  std::mutex m;
  std::shared_ptr<Sink> sink;
  std::deque<std::string> buffer;
};

State& state() {
  static State* s = new State;  // never destroyed: threads may log during exit
  return *s;
}

bool at_or_below(std::string_view target, std::string_view root) {
  if (target.size() < root.size() || target.substr(0, root.size()) != root) return false;
  // The separator check rejects a mere shared prefix: "libssh::x" is below "libssh", "libssh2" is
  // not.
  return target.size() == root.size() || target.substr(root.size(), 2) == "::";
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

std::string format_log_line(const Record& r) {
  return fmt::format("[{} {} {}] {}", core::local_time_millis(std::chrono::system_clock::now()),
                     level_name(r.level), r.target, r.message);
}

bool enabled(Level level, std::string_view target) {
  if (level > Level::Info) return false;
  // Larger values are less severe, so only Info is still affected here.
  if (level > Level::Warn &&
      (at_or_below(target, kLibSsh) || at_or_below(target, kLibCurl) ||
       at_or_below(target, kLibWebSocket)))
    return false;
  return true;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  std::string line = format_log_line({level, target, message});
  auto& s = state();
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard g(s.m);
    if (!s.sink) {
      // A full buffer gives up its oldest line.
      if (s.buffer.size() >= kBufferLimit) s.buffer.pop_front();
      s.buffer.push_back(std::move(line));
      return;
    }
    // The shared copy keeps the sink alive while it writes outside the mutex.
    sink = s.sink;
  }
  try {
    sink->write_line(line);
  } catch (...) {
  }
}

bool install_sink(std::shared_ptr<Sink> sink) {
  auto& s = state();
  std::lock_guard g(s.m);
  if (s.sink) return false;
  // The mutex is held throughout the flush, so write_line must not log from here: it would lock
  // the same mutex again.
  for (auto& line : s.buffer) {
    try {
      sink->write_line(line);
    } catch (...) {
    }
  }
  s.buffer.clear();
  s.sink = std::move(sink);
  return true;
}

bool sink_installed() {
  auto& s = state();
  std::lock_guard g(s.m);
  return s.sink != nullptr;
}

void reset_for_tests() {
  auto& s = state();
  std::lock_guard g(s.m);
  s.sink.reset();
  s.buffer.clear();
}

}  // namespace halvane::log
