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

// "{file}:{line}:{column}".
std::string location_text(const std::source_location& loc);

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
