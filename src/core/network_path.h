#pragma once
// The guard against network and device paths on paths the front end sends: a path
// that, after leading white space, begins with two backslashes, two slashes, "\??\"
// or "/??/" would reach a share or a device namespace on the platform the paths were
// written for. Touches no file; pure and thread-safe. Used by the local file commands
// and the assistant's document reader.

#include "core/result.h"

#include <string_view>

namespace halvane::core {

inline constexpr std::string_view kNetworkPathRefusedText =
    "Network and device paths are not allowed here. Copy the file to a local folder first.";

bool is_network_path(std::string_view path);

// Success, or kNetworkPathRefusedText; the caller goes on with the path as given.
Result<void> reject_network_path(std::string_view path);

}  // namespace halvane::core
