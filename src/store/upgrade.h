#pragma once
// The start-up upgrade: reseals store files still in the legacy format (legacy_format.h)
// into the HVN2 envelope under the storage key, so later reads no longer depend on the
// machine-bound password.
//
// Runs on the thread that desktop start-up runs on, before the window opens; it blocks
// on file I/O and costs one PBKDF2 derivation per legacy file. It never stops its
// caller: every problem ends up in the report, in the log, or (unlistable folders,
// unreadable entries) nowhere.

#include "store/storage_key.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::store {

// Labels are paths relative to the data folder ("ssh_keys.enc", "results/x.enc"), in
// walk order.
struct StoreUpgradeReport {
  std::vector<std::string> moved;       // resealed into the envelope
  std::vector<std::string> unreadable;  // neither a current envelope nor legacy
  std::vector<std::string> failed;      // unreadable file, or a reseal step failed
  std::chrono::nanoseconds elapsed{0};  // set by the caller

  bool empty() const { return moved.empty() && unreadable.empty() && failed.empty(); }
};

// Suffix of the temporary file of one reseal, beside the file.
inline constexpr std::string_view kMigratingSuffix = ".migrating.tmp";

// Walks `folder` (labels relative to `root`) and its sub-folders, except those named
// "cache" or "edge-profile" in any letter case. Looks only at regular files whose
// names end in ".enc" or ".enc.bak" in any letter case; symbolic links, FIFOs, sockets
// and devices are never opened. A file that opens with `key` is left alone and not
// listed. A legacy file is resealed to "<name>.migrating.tmp" (mode 0600), flushed,
// read back, compared and renamed over the file: `moved`. Any failing step: `failed`,
// the temporary file removed, the old file untouched, and a warning
// "[storage] could not rewrite {label}: {text}".
void upgrade_store_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                         const StorageKey& key, StoreUpgradeReport& report);

// The walk of the whole data folder under STORAGE_KEY; does nothing when the storage
// key is unusable.
void upgrade_store_files(const std::filesystem::path& data_dir, StoreUpgradeReport& report);

// The desktop's store step. Only when the data folder exists as a folder: opens
// STORAGE_KEY (making the key file when absent); when it holds an error, logs
// "[storage] storage key unavailable, files stay in the legacy format: {}" at error
// level and stops; otherwise runs the walk. Sets `elapsed`. Never fails; on a first
// start (no data folder) nothing is made or logged.
StoreUpgradeReport init_store_at_start();


}  // namespace halvane::store
