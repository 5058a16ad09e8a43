#pragma once
// The storage key: 32 random bytes made once per data folder, kept in
// `storage-key.dpapi` protected by the per-user data-protection layer
// (platform::protect), and used only as the AES-256-GCM key of the store envelope.
//
// STORAGE_KEY is the process-wide outcome of opening that key: storage_key() fills it
// on first use (callers that arrive meanwhile wait) and then answers the same key or
// the same error text for the rest of the process, so a key file repaired while the
// process runs takes effect at the next start. Filling it may block on file I/O.
//
// An existing key file is never overwritten, repaired or replaced here. A new key is
// published with a hard link, which never replaces a name, so processes racing for the
// first key all end up with the winner's key.

#include "core/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace halvane::store {

inline constexpr std::string_view kStorageKeyFileName = "storage-key.dpapi";

// The optional entropy of both protect and unprotect: 28 ASCII characters, three parts
// joined by "/". Changing it makes every existing key file unopenable.
inline constexpr std::string_view kStorageKeyEntropy = "halvane/storage-key/v2-dpapi";
static_assert(kStorageKeyEntropy.size() == 28);

inline constexpr std::string_view kCouldNotGenerateKeyText = "Could not generate the storage key";
inline constexpr std::string_view kKeyFileDamagedText = "The storage key file is damaged.";

// 32 key bytes, wiped when dropped.
class StorageKey {
 public:
  static constexpr std::size_t kSize = 32;
  explicit StorageKey(std::span<const std::uint8_t, kSize> bytes);
  StorageKey(const StorageKey& o);
  StorageKey& operator=(const StorageKey& o);
  ~StorageKey();
  std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

using StorageKeyOutcome = core::Result<StorageKey>;

// STORAGE_KEY: the key for the data folder app_data_dir() resolved on first use, or the
// error text of that one attempt. Thread-safe.
const StorageKeyOutcome& storage_key();

// Opens `storage-key.dpapi` in `data_dir`, or makes it when absent. Answers the key or:
// - "Could not read the storage key: {}" (the file exists but cannot be read);
// - "Could not generate the storage key";
// - "CryptProtectData failed: {}" with the data-protection layer's text;
// - the system's error text alone when the data folder cannot be created, or when the
//   file another process published first cannot be read;
// - "Could not write the storage key: {}" / "Could not save the storage key: {}";
// - the texts of unprotect_storage_key().
// Creates the data folder (0700) and the key file (0600) only when the file is absent;
// no temporary file ("storage-key.dpapi.<uuid>.tmp") is left behind on any path.
// Called once per process through storage_key(); tests call it directly.
StorageKeyOutcome load_or_create_storage_key(const std::filesystem::path& data_dir);

// Removes the protection from a key file's bytes. Fails with
// "The storage key cannot be opened by this Windows account (CryptUnprotectData failed:
// {}). Saved data stays as it is; restore it with Settings › Migration if it came from
// another PC." or with "The storage key file is damaged." when the content is not 32
// bytes.
StorageKeyOutcome unprotect_storage_key(std::span<const std::uint8_t> file_bytes);

// The long text above for a given data-protection failure text.
std::string cannot_open_key_text(std::string_view unprotect_error);

}  // namespace halvane::store
