/*
 * Walks the data folder depth first, holding an open descriptor at each level, and unlinks
 * temporaries whose modification time is old enough. The start-up function supplies the folder and
 * the current time, the sweep turns that time into a cutoff, and one result object passed by
 * reference gathers the counts through the recursion. Lookups below the root go by open descriptor
 * and name, so a folder renamed during the walk does not redirect them.
 */
#include "store/stale_temporaries.h"

#include "core/atomic_file.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "core/text.h"
#include "store/store_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

namespace halvane::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = legacy::kStoreCryptoLog;
// Deep enough for every folder the store writes in; a bound all the same, since the
// walk runs on every start.
constexpr int kMaxDepth = 8;

// Compares in lower case, so "Cache" matches too. The walk asks this at depth 0 alone: a folder
// called "cache" further down is still entered.
bool passed_by_at_top(std::string_view name) {
  const std::string lower = core::ascii_lower(name);
  return lower == "edge-profile" || lower == "cache";
}

// Walks the open folder `dir` (owned here) and its folders below.
void sweep_folder(int dir, int depth, std::chrono::system_clock::time_point cutoff, StaleTemporarySweep& out) {
  DIR* d = ::fdopendir(dir);
  // On success the stream owns the descriptor and closedir closes it; on failure it still belongs
  // to this function and is closed by hand.
  if (!d) {
    ::close(dir);
    return;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  while (dirent* ent = ::readdir(d)) {
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The root is depth 0, so folders at depth 7 are still read and those below them are not.
      if (depth + 1 >= kMaxDepth || (depth == 0 && passed_by_at_top(name))) continue;
      int sub = ::openat(::dirfd(d), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) sweep_folder(sub, depth + 1, cutoff, out);
      continue;
    }
    if (!S_ISREG(st.st_mode) || !core::is_atomic_temporary_name(name)) continue;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // With `now` at 12:00 the cutoff is 11:50: a file changed at exactly 11:50 goes, one changed
    // at 11:51 stays.
    if (changed > cutoff) continue;
    if (::unlinkat(::dirfd(d), ent->d_name, 0) == 0) ++out.removed;
    else if (errno != ENOENT) ++out.failed;  // another instance's sweep may have been first
  }
}

}  // namespace

StaleTemporarySweep remove_stale_temporaries(const fs::path& data_dir, std::chrono::system_clock::time_point now) {
  StaleTemporarySweep out;
  int dir = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return out;
  sweep_folder(dir, 0, now - kStaleTemporaryAge, out);
  return out;
}

void remove_stale_temporaries_at_start() {
  const auto sweep = remove_stale_temporaries(app_data_dir(), std::chrono::system_clock::now());
  if (sweep.removed > 0)
    log::info(kLogTarget, "[storage] removed {} stale temporary files left by interrupted saves", sweep.removed);
  if (sweep.failed > 0) log::warn(kLogTarget, "[storage] could not remove {} stale temporary files", sweep.failed);
}

}  // namespace halvane::store
