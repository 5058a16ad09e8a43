#pragma once
// The application version, fixed at build time from the project version; the start
// line of the log, the configuration and the updater all read this one constant.

namespace halvane::app {
inline constexpr const char* kVersion = HALVANE_VERSION;
}
