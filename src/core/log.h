#pragma once
// The process-wide logger facade. Any thread may log at any time.
//
// A record is a level, a target (a "::"-separated module path such as
// "tidewell_lib::commands::log_cmd") and a message. Records below info are dropped
// before their message is formatted; records of the SSH, HTTP-client and WebSocket
// libraries (targets kLibSsh, kLibCurl, kLibWebSocket and everything below them) are
// held at warning.
//
// Until a sink is installed, records that pass the filter are kept in a bounded
// buffer and handed to the sink when it is installed, so start-up records are not lost.
// Once installed the sink is never replaced (a second install fails).

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace halvane::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kLibSsh = "libssh";
inline constexpr std::string_view kLibCurl = "libcurl";
inline constexpr std::string_view kLibWebSocket = "websocket";
// FreeRDP's records: held at info like the program's own.
inline constexpr std::string_view kLibFreeRdp = "freerdp";

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

// "[<local time %Y-%m-%d %H:%M:%S%.3f> <LEVEL> <target>] <message>", no line feed.
std::string format_log_line(const Record& r);

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one formatted line (without the line feed). Must be thread-safe and must
  // write each line whole.
  virtual void write_line(const std::string& line) = 0;
};

// Installs the process-wide sink and flushes the start-up buffer into it. Returns
// false (and keeps the existing sink) when one is installed already.
bool install_sink(std::shared_ptr<Sink> sink);
bool sink_installed();

// For tests only: removes the sink and clears the buffer.
void reset_for_tests();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Error, target, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Warn, target, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Info, target, f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Debug, target, f, std::forward<A>(a)...);
}

}  // namespace halvane::log
