/*
 * Readies logging, the clipboard monitor and the probe cache for the running application, and
 * formats the one-line account of the store upgrade. An unavailable clipboard monitor costs only a
 * warning, and the steps after it still run.
 */
#include "app/setup_hook.h"

#include "app/log_file.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time_text.h"
#include "diag/probe_cache.h"
#include "platform/known_folders.h"
#include "rdp/clipboard_monitor.h"
#include "rdp/state.h"
#include "sftp/drag_out.h"

namespace halvane::app {

namespace fs = std::filesystem;

std::optional<fs::path> drag_out_dir() { return sftp::drag_temp_dir(); }

void remove_drag_out_dir() {
  auto dir = drag_out_dir();
  if (!dir) return;
  std::error_code ec;
  // The error_code overload reports file system failures through `ec` instead of throwing, and
  // `ec` is deliberately not read.
  fs::remove_all(*dir, ec);
}

namespace {

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    std::string escaped;
    for (char c : items[i]) {
      // Quotes and backslashes are escaped before control characters; in the other order, any
      // backslash written by that later step would be doubled.
      if (c == '"' || c == '\\') escaped.push_back('\\');
      escaped.push_back(c);
    }
    out += '"' + core::escape_control_chars(escaped) + '"';
  }
  return out + "]";
}

}  // namespace

std::optional<std::string> store_upgrade_summary(const StartupUpgradeReport& r) {
  if (r.moved.empty() && r.unreadable.empty() && r.failed.empty()) return std::nullopt;
  return fmt::format("[storage] moved {} file(s) to the storage key in {}; unreadable: {}; failed: {}", r.moved.size(),
                     core::duration_text(r.elapsed), quoted_list(r.unreadable), quoted_list(r.failed));
}

void setup_app(rdp::RdpState& rdp_state, const StartupUpgradeReport& report) {
  remove_drag_out_dir();
  rotate_app_log();
  // Has to come after the rotation and before the summary, which is the first line logged here.
  init_logging();
  if (auto line = store_upgrade_summary(report)) log::info(legacy::kRootLog, "{}", *line);
  auto clipboard = rdp::start_clipboard_monitor(rdp_state);
  if (clipboard)
    log::info(legacy::kRootLog, "[rdp] clipboard support initialized");
  else
    log::warn(legacy::kRootLog, "[rdp] clipboard support unavailable: {}", clipboard.error());
  // Migration precedes the warm-up so that entries it carries over are in place when the in-memory
  // cache is filled.
  diag::migrate_legacy_probe_l2();
  diag::warm_probe_cache_l1();
  install_panic_hook();
}

}  // namespace halvane::app
