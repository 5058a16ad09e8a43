/*
 * Walks a folder tree and decides for each matching file whether it already opens with the storage
 * key, can be resealed under it, or has to stay as it is. init_store_at_start() obtains the key
 * and times the run, walk() picks the files, and reseal() treats one file and returns an outcome
 * that walk() sorts into the report. The key travels by reference as a StorageKeyOutcome, the form
 * in which the read-back's decrypt_store_data() takes it through its callback. A file is replaced
 * only by a rename after its new copy has been read back and compared.
 */
#include "store/upgrade.h"

#include "core/legacy_names.h"
#include "core/log.h"
#include "core/posix_file.h"
#include "core/secret.h"
#include "core/text.h"
#include "store/envelope.h"
#include "store/legacy_format.h"
#include "store/store_files.h"
#include "store/whole_file.h"

#include <fcntl.h>
#include <fmt/ranges.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace halvane::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = legacy::kStoreCryptoLog;

// A leftover "keys.enc.migrating.tmp" ends in ".tmp", so neither an old temporary file nor one
// that reseal() makes while the folder is being listed is taken for a store file.
bool is_store_file_name(const std::string& name) {
  const std::string lower = core::ascii_lower(name);
  return lower.ends_with(".enc") || lower.ends_with(".enc.bak");
}

bool is_skipped_folder(const std::string& name) {
  const std::string lower = core::ascii_lower(name);
  return lower == "cache" || lower == "edge-profile";
}

std::string label_of(const fs::path& root, const fs::path& file) {
  return core::lossy_utf8(file.lexically_relative(root).generic_string());
}

// Unreadable means that neither format opened and carries no text; only Failed fills `why`.
enum class Outcome { Current, Moved, Unreadable, Failed };

// One file; on Failed, `why` holds the failing step's text.
Outcome reseal(const fs::path& file, const StorageKeyOutcome& key, std::string& why) {
  auto read = detail::read_whole_file(file, /*follow_links=*/false);
  if (read.error != 0) {
    why = read.error_text();
    return Outcome::Failed;
  }
  // The magic alone does not settle it: an envelope that does not open under this key still gets
  // the legacy attempt, and counts as Unreadable when that fails too.
  if (has_envelope_magic(read.bytes)) {
    auto current = decrypt_envelope(*key, read.bytes);
    if (current) {
      core::WipedBytes discard(std::move(*current));
      return Outcome::Current;
    }
  }
  auto legacy = decrypt_legacy_store_data(read.bytes);
  if (!legacy) return Outcome::Unreadable;
  core::WipedBytes plain(std::move(*legacy));

  auto sealed = seal_envelope(*key, plain.get());
  if (!sealed) {
    why = sealed.error();
    return Outcome::Failed;
  }
  // Beside the file, because rename() works only within one file system.
  const fs::path temp = fs::path(file).concat(kMigratingSuffix);
  // Every failure from here on removes the temporary file; a failed removal is ignored.
  auto fail = [&](std::string text) {
    ::unlink(temp.c_str());
    why = std::move(text);
    return Outcome::Failed;
  };
  // Truncate: a temporary file left by an interrupted run may stand at the name.
  if (int e = core::write_private_file(temp, *sealed, core::PrivateFileCreation::Truncate); e != 0)
    return fail(std::strerror(e));
  // The copy is checked from the bytes read back, not from `sealed`, so a damaged write shows
  // while the old file still exists.
  auto back = detail::read_whole_file(temp, /*follow_links=*/false);
  if (back.error != 0) return fail(back.error_text());
  auto reopened = decrypt_store_data([&]() -> const StorageKeyOutcome& { return key; }, back.bytes);
  if (!reopened) return fail(reopened.error());
  core::WipedBytes check(std::move(*reopened));
  // Sizes go first: CRYPTO_memcmp reads the same length from both buffers and would run past a
  // shorter one.
  if (check.get().size() != plain.get().size() ||
      CRYPTO_memcmp(check.get().data(), plain.get().data(), plain.get().size()) != 0)
    return fail("read-back mismatch");
  if (::rename(temp.c_str(), file.c_str()) != 0) return fail(std::strerror(errno));
  core::sync_directory(file.parent_path());
  return Outcome::Moved;
}

void walk(const fs::path& root, const fs::path& folder, const StorageKeyOutcome& key, StoreUpgradeReport& report) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path path = it->path();
    std::error_code sec;
    // Not followed: a link (to a file or a folder) is skipped, and so is anything that
    // is not a plain file or folder — reading a FIFO or a device would never end.
    const auto status = fs::symlink_status(path, sec);
    if (sec) continue;
    const std::string name = path.filename().string();
    if (fs::is_directory(status)) {
      if (!is_skipped_folder(name)) walk(root, path, key, report);
      continue;
    }
    if (!fs::is_regular_file(status) || !is_store_file_name(name)) continue;

    const std::string label = label_of(root, path);
    std::string why;
    switch (reseal(path, key, why)) {
      case Outcome::Current: break;
      case Outcome::Moved: report.moved.push_back(label); break;
      case Outcome::Unreadable: report.unreadable.push_back(label); break;
      case Outcome::Failed:
        log::warn(kLogTarget, "[storage] could not rewrite {}: {}", label, why);
        report.failed.push_back(label);
        break;
    }
  }
}

}  // namespace

void upgrade_store_files(const fs::path& root, const fs::path& folder, const StorageKey& key,
                         StoreUpgradeReport& report) {
  const StorageKeyOutcome outcome(key);
  walk(root, folder, outcome, report);
}

void upgrade_store_files(const fs::path& data_dir, StoreUpgradeReport& report) {
  const auto& key = storage_key();
  if (!key) return;
  upgrade_store_files(data_dir, data_dir, *key, report);
}

StoreUpgradeReport init_store_at_start() {
  StoreUpgradeReport report;
  // Taken before the key is opened, so `elapsed` covers that as well as the walk; the early
  // returns leave it at zero.
  const auto started = std::chrono::steady_clock::now();
  const fs::path dir = app_data_dir();
  std::error_code ec;
  // Has to come before storage_key(), which may create the key file.
  if (!fs::is_directory(dir, ec)) return report;
  const auto& key = storage_key();
  if (!key) {
    log::error(kLogTarget, "[storage] storage key unavailable, files stay in the legacy format: {}", key.error());
    return report;
  }
  upgrade_store_files(dir, dir, *key, report);
  report.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  return report;
}

}  // namespace halvane::store
