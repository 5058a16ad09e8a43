/*
 * Passes a panic report to the installed handler, or to the error log when there is none. The
 * handler and its mutex are never destroyed, so they stay usable during exit.
 */
#include "core/panic.h"

#include "core/legacy_names.h"
#include "core/log.h"

#include <exception>
#include <mutex>
#include <utility>

namespace halvane::core {

namespace {
std::mutex& handler_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
PanicHandler& handler() {
  static auto* h = new PanicHandler;
  return *h;
}
}  // namespace

std::string location_text(const SourceLocation& loc) {
  return fmt::format("{}:{}:{}", loc.file_name(), loc.line(), loc.column());
}

std::string current_exception_message() {
  try {
    // Needs an exception being handled: outside a catch block this rethrow terminates the program.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

PanicHandler set_panic_handler(PanicHandler h) {
  std::lock_guard g(handler_mutex());
  return std::exchange(handler(), std::move(h));
}

void log_panic(std::string_view location, std::string_view message) {
  log::error(legacy::kRootLog, "[PANIC] at {}: {}", location, message);
}

void report_panic(std::string_view location, std::string_view message) {
  PanicHandler h;
  {
    std::lock_guard g(handler_mutex());
    // Calling a copy after unlocking lets a handler call set_panic_handler without deadlock.
    h = handler();
  }
  try {
    if (h)
      h(location, message);
    else
      log_panic(location, message);
  } catch (...) {
  }
}

}  // namespace halvane::core
