#pragma once
// Process entry: picks the run mode from argument 1 by whole-text byte comparison
// ("mcp", "bridge-cli"; anything else, or nothing, is the desktop) and ends the
// process with the mode's exit code.

#include <string>
#include <vector>

namespace halvane::app {

enum class RunMode { Desktop, Mcp, BridgeCli };

RunMode select_run_mode(const std::vector<std::string>& args);

// Never returns.
[[noreturn]] void main_entry(int argc, char** argv);

}  // namespace halvane::app
