#pragma once
// Migration export: packs the data folder and the front end's local settings into one
// password-sealed archive (migration_archive.h) at a path the user chose.
//
// Blocking from start to end (the folder walk, PBKDF2 with 600,000 rounds, deflate,
// the write): run it on the blocking pool. It only reads the data folder and keeps no
// state; two exports may run at once, each in its own memory and temporary file. The
// archive path is touched only by the final write_file_atomic. Files are read one at a
// time and packed as they are read, so memory holds one file's plaintext and the
// compressed body, never the whole folder.

#include "core/result.h"
#include "store/migration_archive.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::store {

// Local settings that stay on this PC (exact, case-sensitive keys).
inline const std::array<std::string_view, 8> kLocalStorageKeysNotExported = {
    "vyr_ssh_sessions", "vyr_ssh_active_tab_map", "vyr_ssh_active_group_map", "scanStates",
    "selectedCheck",    "connectorDeviceId",      "screensaverPassword",      "connectorAuthToken",
};

inline constexpr std::string_view kLinkLeftOutText = "심볼릭 링크는 제외했습니다: ";
inline constexpr std::string_view kUndecryptableLeftOutText = "현재 암호화 형식으로 해독할 수 없어 제외했습니다: ";
// A FIFO, socket or device is never opened: reading one could block or never end.
inline constexpr std::string_view kSpecialFileLeftOutText = "일반 파일이 아니어서 제외했습니다: ";
// A name that import would refuse or read as another path (a backslash is a separator
// there, "C:x" a drive): carrying it would make the whole archive unimportable.
inline constexpr std::string_view kUnportablePathLeftOutText = "가져올 때 같은 경로로 복원할 수 없어 제외했습니다: ";

struct MigrationExportResult {
  std::string path;
  std::uint64_t portable_files = 0;
  std::uint64_t protected_files = 0;
  std::uint64_t source_bytes = 0;
  std::vector<std::string> warnings;
};

// {"path","portableFiles","protectedFiles","sourceBytes","warnings"} in that order.
std::string export_result_json(const MigrationExportResult& r);

// The archive path with the extension "hvm": kept when the last component already
// ends in ".hvm" (case-sensitive), otherwise the extension replaced or added
// ("backup.zip" → "backup.hvm", "backup" → "backup.hvm", ".hvm" → ".hvm.hvm"). An
// empty path stays empty.
std::filesystem::path with_migration_extension(const std::filesystem::path& path);

// Walks the data folder `root` in listing order and appends what an archive carries.
// A missing root adds nothing. Left out silently: top-level "cache", "edge-profile",
// ".migration-backups" (any letter case) and "bridge-auth", RDP policy files, names
// that are not UTF-8, storage key files, names beginning "app.log", ending ".tmp", or
// equal to "lock", "credentials_v2.enc", "credentials.enc" (any depth, folders too).
// Left out with a warning (relative path after the text): symbolic links (never
// followed), FIFOs, sockets and devices (never opened), unportable names, and ".enc" /
// ".enc.bak" files that `key` cannot open. Other ".enc" / ".enc.bak" files are carried
// as their plaintext (protected), everything else byte for byte.
// Failures: "Failed to read {path}: {error}" for a folder that cannot be listed or a
// file that cannot be read; the error text alone for an entry the listing reports
// badly.
core::Result<void> collect_data_files(const std::filesystem::path& root, const StorageKeySource& key,
                                      std::vector<MigrationEntry>& files, std::vector<std::string>& warnings);

// The whole export. Failures, first one wins, nothing written before the last step:
// the walk's texts; the refusals of an archive import would not take, first from the
// sizes the walk saw (before any file is read; for a protected file the least its
// plaintext can be), then from the bytes as each file is read —
// "Migration export refused: {path} is {n} bytes; import accepts at most {limit} bytes
// per file", "Migration export refused: the manifest is {n} bytes; import accepts at
// most {limit} bytes", "Migration export refused: the files and the manifest come to
// {n} bytes; import accepts at most {limit} bytes in all", and while packing
// "Migration export refused: the archive would be larger than {limit} bytes, which
// import does not accept"; "Failed to read {path}: {error}" for a file that cannot be
// read when its turn comes; the zip writer's text; the texts of seal_migration_archive
// (a short password fails here, after the walk and the zip); the texts of
// write_file_atomic.
core::Result<MigrationExportResult> build_migration_archive(const std::filesystem::path& path,
                                                            std::string_view password,
                                                            const std::map<std::string, std::string>& local_storage,
                                                            const MigrationEnvironment& env);

}  // namespace halvane::store
