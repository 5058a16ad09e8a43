/*
 * Picks a browser program from an ordered list and starts it as an independent child. A path
 * answered by find_browser can go straight to start_detached, which relies on spawn_child's
 * default options for the detachment.
 */
#include "platform/browser.h"

#include "platform/child_process.h"

namespace halvane::platform {

namespace fs = std::filesystem;

std::vector<std::string> default_browser_candidates() {
  return {"microsoft-edge",        "microsoft-edge-stable", "microsoft-edge-beta", "microsoft-edge-dev",
          "/opt/microsoft/msedge/msedge", "chromium", "chromium-browser", "/usr/lib/chromium/chromium"};
}

std::optional<fs::path> find_browser(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (c.empty()) continue;
    // The reason a candidate failed is dropped, and the next one is tried.
    if (auto found = find_program(c)) return *found;
  }
  return std::nullopt;
}

core::Result<pid_t> start_detached(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program.string());
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn_child(argv);
}

// Only composes the path and creates nothing.
fs::path browser_profile_dir(const fs::path& data_folder, std::uint16_t port) {
  return data_folder / "edge-profile" / std::to_string(port);
}

}  // namespace halvane::platform
