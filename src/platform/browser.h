#pragma once
// The web-console browser: Microsoft Edge where it is installed, else Chromium, which
// speaks the same DevTools protocol.
//
// The browser is found from a list of candidates, tried in order: an entry holding a
// "/" is a path used as it is, any other entry a program name looked up on $PATH. A
// candidate counts when its file-system entry can be read and is an executable file.
//
// start_detached starts the program through spawn_child (child_process.h): with
// exactly the given arguments, without a shell, in a session of its own (so closing
// the application's terminal or process group leaves it running), with its standard
// handles on /dev/null and none of the application's other descriptors (so it never
// holds the application's pipes open or its listening ports bound after it exits). The
// application never waits for it or stops it; a background thread reaps it when it
// exits, so no zombie is left. Thread-safe.

#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace halvane::platform {

// Edge's usual Linux names first, then Chromium's.
std::vector<std::string> default_browser_candidates();

std::optional<std::filesystem::path> find_browser(const std::vector<std::string>& candidates);

// The process id, or the system's error text.
core::Result<pid_t> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// The browser profile of one debugging port: <data folder>/edge-profile/<port>. A
// second browser started on a profile already in use joins the running one and never
// opens its own port, so every port has a profile of its own.
std::filesystem::path browser_profile_dir(const std::filesystem::path& data_folder, std::uint16_t port);

}  // namespace halvane::platform
