#pragma once
// Migration import: brings a migration archive (migration_archive.h) into this PC's
// data folder. Every check that can refuse the archive — size, header, password,
// decryption, each entry's name, size, path and kind, the manifest and its version —
// runs before the data folder is touched. Then existing files that entries will
// replace are copied into a backup folder, portable entries are written as they are
// and protected entries sealed again with this PC's storage key, each file replaced
// whole by write_file_atomic.
//
// import_migration_task is blocking from start to end (PBKDF2 up to 2,000,000 rounds,
// inflate, file work) and takes no lock: run it on the blocking pool. The command runs
// import_migration_locked instead, which holds the in-process lock (file_lock) of every
// store file the archive writes for the write phase, so a concurrent save of one of
// them waits and cannot undo part of the import. Keeps no state. Nothing is undone
// after a later failure: files already written stay replaced and the backup folder
// stays.

#include "core/result.h"
#include "store/migration_archive.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::store {

inline constexpr std::string_view kBackupFolderName = ".migration-backups";
inline constexpr std::string_view kStorageKeyNotImportedText = "저장 키 파일은 가져오지 않았습니다: ";
inline constexpr std::string_view kRestoreFailedSuffix = " 복원 실패: ";

struct MigrationArchive {
  MigrationManifest manifest;
  std::vector<MigrationEntry> entries;  // central-directory order; no manifest, no folders
};

// Reads the decrypted zip body. Entries in central-directory order; a name ending in
// "/" is a folder and skipped, one ending in "\" counts as an entry with no data.
// Sizes are enforced while inflating, never taken from the declared sizes alone.
// Failures, first one wins:
// - libzip's own text (damaged zip, zip encryption, unsupported method, CRC);
// - "Migration entry is too large: {name}" (declared or inflated size over the
//   entry's limit: 128 MiB for "manifest.json", 2 GiB for others);
// - "이관 파일의 압축 해제 크기가 제한을 초과합니다." (all entries together over 2 GiB);
// - "Migration manifest is too large" (the manifest inflates past 128 MiB);
// - "Invalid migration manifest: {reader text}";
// - "Unknown migration archive entry: {name}" (not "manifest.json", "portable/…" or
//   "protected/…", compared exactly);
// - the texts of check_migration_path on the rest of the name;
// - "Migration archives cannot contain runtime bridge credentials";
// - "Migration archives cannot grant local RDP permissions";
// - "이관 파일에 manifest가 없습니다."; "지원하지 않는 이관 파일 버전입니다: {n}".
// A later "manifest.json" replaces an earlier one.
core::Result<MigrationArchive> read_migration_archive(std::span<const std::uint8_t> zip_body,
                                                      const MigrationLimits& limits = {});

// Copies every existing regular file that an entry names into
// <data>/.migration-backups/<local %Y%m%d-%H%M%S of `now`>/<relative path>. The stamp
// folder is made only for the first copy, exclusively: when an import of the same
// second made it already, "-2", "-3", … are tried, so no import overwrites another's
// copies. Missing files, folders, FIFOs, sockets, devices and paths through a
// symbolically linked folder are passed by. Answers the folder, or nothing when no
// file was copied (then nothing is created). Failures: the system's error text when a
// folder cannot be made; "Failed to back up {from} to {to}: {error}".
core::Result<std::optional<std::filesystem::path>> backup_existing_files(
    const std::filesystem::path& data_dir, const std::vector<MigrationEntry>& entries,
    std::chrono::system_clock::time_point now);

struct MigrationImportResult {
  std::map<std::string, std::string> local_storage;
  std::uint64_t portable_files = 0;
  std::uint64_t protected_files = 0;
  std::optional<std::string> backup_path;
  std::string source_hostname;
  std::string source_username;
  std::string exported_at;
  std::vector<std::string> warnings;
};

// {"localStorage","portableFiles","protectedFiles","backupPath","sourceHostname",
//  "sourceUsername","exportedAt","warnings"} in that order.
std::string import_result_json(const MigrationImportResult& r);

// The whole import of the archive file at `archive`. Failures, first one wins:
// - "이관 파일을 열 수 없습니다: {error}" (no metadata);
// - "이관 파일이 허용 크기를 초과합니다." (over 2 GiB);
// - the system's error text when the file cannot be read (a folder, a FIFO);
// - the texts of open_migration_archive, then of read_migration_archive;
// - the system's error text when the data folder cannot be made;
// - the texts of backup_existing_files;
// - "Failed to re-encrypt {path} for this PC: {error}" (ends the import; earlier
//   entries stay written).
// Not failures: a storage key entry ("저장 키 파일은 가져오지 않았습니다: {path}" among
// the warnings, neither written nor counted) and a file that cannot be written
// ("{path} 복원 실패: {error}", still counted). A target is built from the checked
// components and never written through a folder that is a symbolic link.
core::Result<MigrationImportResult> import_migration_task(const std::filesystem::path& archive,
                                                          std::string_view password,
                                                          const MigrationEnvironment& env);

// The two phases of import_migration_task. The read phase runs every check and touches
// nothing (the failures up to those of read_migration_archive); the write phase makes
// the data folder, the backup and the files (the later failures).
core::Result<MigrationArchive> read_migration_import(const std::filesystem::path& archive, std::string_view password,
                                                     const MigrationLimits& limits);
core::Result<MigrationImportResult> write_migration_import(MigrationArchive& archive, const MigrationEnvironment& env);

// The file_lock names of the store files an import of `archive` writes (the entries at
// the top of the data folder; storage key files are never written), in the one order
// every import takes them: ascending byte order, so two imports never wait on each
// other crosswise. Saves hold one such lock at a time.
std::vector<std::string> migration_import_lock_names(const MigrationArchive& archive);

// import_migration_task with the read phase on `pool`, then the locks of
// migration_import_lock_names taken in their order, then the write phase on `pool`
// with them held. `password` must stay valid until the awaitable completes.
boost::asio::awaitable<core::Result<MigrationImportResult>> import_migration_locked(
    boost::asio::thread_pool& pool, std::filesystem::path archive, std::string_view password,
    MigrationEnvironment env);

}  // namespace halvane::store
