#pragma once
// The application log: `app.log` in the data folder, every line also copied to
// standard error. Rotation happens only at start; the logger is installed once per
// process; the panic hook appends a bare "[PANIC] at {}: {}" line after the logger's.

#include "core/legacy_names.h"

#include <cstdint>
#include <filesystem>

namespace halvane::app {

inline constexpr std::uintmax_t kLogRotateThreshold = 5'242'880;
inline constexpr const char* kLogTarget = legacy::kLogCommandsLog;

// <profile>/.tidewell/app.log, "." standing in for a missing profile. Creates nothing.
std::filesystem::path app_log_path();

// At start: a log above the threshold becomes app.log.1 (older copies move up, at most
// three are kept, a stray app.log.4 is deleted) and one line goes to standard error.
// Every file error is ignored.
void rotate_app_log();

// Creates the data folder (0700) and installs the logger (standard error, then
// app.log opened for appending, 0600). On success writes the two start lines; on
// failure writes "Failed to initialize logging: {}" to standard error. Records logged
// before this call are written first, in their order.
void init_logging();

// Routes reported panics (escaped exceptions, terminate) to the log and app.log.
// Call once, last in the setup.
void install_panic_hook();

}  // namespace halvane::app
