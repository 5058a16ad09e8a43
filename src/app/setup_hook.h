#pragma once
// The setup hook: runs once on the GTK main thread when the window event loop starts,
// after the main window exists. In this order: removes the drag-out folder, rotates
// and opens the log, logs the store-upgrade summary, starts the RDP clipboard monitor,
// migrates the legacy probe cache and warms the in-memory one, installs the panic
// hook. Every step is best effort; the hook never fails.

#include "app/startup.h"

#include <filesystem>
#include <optional>
#include <string>

namespace halvane::rdp {
struct RdpState;
}

namespace halvane::app {

// <the user's private temporary folder>/vyr-sftp-drag; nothing when that folder is
// unusable (see platform::private_temp_dir). Creates only the private folder.
std::optional<std::filesystem::path> drag_out_dir();

// Deletes the drag-out folder with everything in it; every failure is ignored.
void remove_drag_out_dir();

// "[storage] moved {} file(s) to the storage key in {}; unreadable: [..]; failed: [..]",
// or nothing when all three lists are empty. List entries are quoted with '"' and '\'
// escaped, and control characters written as escapes so a file name cannot forge log
// lines.
std::optional<std::string> store_upgrade_summary(const StartupUpgradeReport& report);

void setup_app(rdp::RdpState& rdp_state, const StartupUpgradeReport& report);

}  // namespace halvane::app
