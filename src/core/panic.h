#pragma once
// Reporting of faults that escape their code: an exception that leaves a command or a
// task, or a terminate. The default report logs "[PANIC] at {}: {}" at error under the
// target "tidewell_lib"; the desktop's setup installs a handler that also appends the
// bare line to the log file. Thread-safe; never throws.

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace halvane::core {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// The same for a compiler whose standard library lacks it (clang 14 over GCC 12's
// library, as in the fuzz build): the call site's file, line and column.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) noexcept {
    SourceLocation l;
    l.file_ = file;
    l.line_ = line;
    l.column_ = column;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};
#endif

// "{file}:{line}:{column}".
std::string location_text(const SourceLocation& loc);

// The message of the exception currently being handled, or "unknown panic" when it is
// not a std::exception. Call only inside a catch block.
std::string current_exception_message();

using PanicHandler = std::function<void(std::string_view location, std::string_view message)>;

// Replaces the handler; returns the previous one (empty for the default report).
PanicHandler set_panic_handler(PanicHandler h);

void report_panic(std::string_view location, std::string_view message);

// The default report: the logger's error line only.
void log_panic(std::string_view location, std::string_view message);

}  // namespace halvane::core
