#pragma once
// Temporary files that interrupted saves left in the data folder.
//
// core::write_file_atomic writes beside its target under a temporary name and renames
// it into place; a process killed in between leaves the temporary file, and nothing
// else would ever remove it. At start-up the ones old enough that no running save can
// still own them are removed. Blocking file I/O on the calling thread; no state.

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace halvane::store {

// Another instance may be in the middle of a save right now: only files whose last
// change is at least this old are taken.
inline constexpr std::chrono::minutes kStaleTemporaryAge{10};

struct StaleTemporarySweep {
  std::size_t removed = 0;
  std::size_t failed = 0;  // matched and old enough, but the removal failed
};

// Removes every regular file below `data_dir` (its folders too, links never followed;
// the browser profile and cache folders passed by) whose name is a write_file_atomic
// temporary name (core::is_atomic_temporary_name) and whose modification time is at
// least kStaleTemporaryAge before `now`. A missing folder is nothing to do.
StaleTemporarySweep remove_stale_temporaries(const std::filesystem::path& data_dir,
                                             std::chrono::system_clock::time_point now);

// The start-up step, to run before the store step: the sweep of app_data_dir() now,
// logged at info as "[storage] removed {n} stale temporary files left by interrupted
// saves" when it removed any, and at warning as "[storage] could not remove {n} stale
// temporary files" when removals failed. Never fails.
void remove_stale_temporaries_at_start();

}  // namespace halvane::store
