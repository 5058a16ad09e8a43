/*
 * Turns the protected key file into a key in memory, or makes the file when it does not exist.
 * Loading reads the file first and branches on the error number: content goes to the unprotect
 * step, ENOENT leads to creation, and other errors are reported. Creation draws random bytes,
 * protects them, writes them under a unique temporary name and publishes that file with a link; a
 * process that loses the race goes back through the unprotect step with the published file. The
 * process-wide accessor runs this once and keeps the outcome, success or failure.
 */
#include "store/storage_key.h"

#include "core/legacy_names.h"
#include "core/posix_file.h"
#include "core/secret.h"
#include "core/uuid.h"
#include "platform/data_protection.h"
#include "platform/system_info.h"
#include "store/store_files.h"
#include "store/whole_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace halvane::store {

namespace fs = std::filesystem;

StorageKey::StorageKey(std::span<const std::uint8_t, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}
// With the copy operations declared and no move ones, moving a key copies it. Each object
// therefore holds its own bytes and wipes them in its own destructor.
StorageKey::StorageKey(const StorageKey& o) : bytes_(o.bytes_) {}
StorageKey& StorageKey::operator=(const StorageKey& o) {
  bytes_ = o.bytes_;
  return *this;
}
StorageKey::~StorageKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::string cannot_open_key_text(std::string_view unprotect_error) {
  return fmt::format(legacy::kStorageKeyNotForThisAccountText, unprotect_error);
}

StorageKeyOutcome unprotect_storage_key(std::span<const std::uint8_t> file_bytes) {
  auto opened = platform::unprotect(file_bytes, kStorageKeyEntropy);
  if (!opened) return core::err(cannot_open_key_text(legacy::kUnprotectFailedText + opened.error()));
  // The wiping holder takes the plain bytes before the size check, so they are cleared on the
  // damaged path as well as after the key is copied out.
  core::WipedBytes plain(std::move(*opened));
  if (plain.get().size() != StorageKey::kSize) return core::err(std::string(kKeyFileDamagedText));
  return StorageKey(std::span<const std::uint8_t, StorageKey::kSize>(plain.get().data(), StorageKey::kSize));
}

namespace {

StorageKeyOutcome create_storage_key(const fs::path& data_dir, const fs::path& key_path) {
  std::array<std::uint8_t, StorageKey::kSize> raw{};
  if (!platform::secure_random(raw.data(), raw.size())) return core::err(std::string(kCouldNotGenerateKeyText));
  StorageKey key(raw);
  OPENSSL_cleanse(raw.data(), raw.size());

  // Protection comes before the folder and the file are made, so a failure here leaves nothing on
  // disk.
  auto sealed = platform::protect(key.bytes(), kStorageKeyEntropy);
  if (!sealed) return core::err(legacy::kProtectFailedText + sealed.error());

  if (auto made = ensure_data_dir(data_dir); !made) return core::err(made.error());

  std::string id;
  try {
    id = core::uuid_v4();
  } catch (const std::runtime_error& e) {
    return core::err("Could not write the storage key: " + std::string(e.what()));
  }
  // The temporary sits in the data folder itself because a hard link cannot cross file systems.
  const fs::path temp = data_dir / (std::string(kStorageKeyFileName) + "." + id + ".tmp");
  if (int e = core::write_private_file(temp, *sealed, core::PrivateFileCreation::Exclusive); e != 0)
    return core::err("Could not write the storage key: " + std::string(std::strerror(e)));

  // A hard link never replaces an existing name: of several processes making the first
  // key at once, exactly one publishes, and the others read what it published.
  int linked = ::link(temp.c_str(), key_path.c_str());
  // Saved at once: the unlink below may overwrite errno, and the choice between a lost race and a
  // real failure depends on it.
  int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked == 0) {
    core::sync_directory(data_dir);
    return key;
  }
  if (link_errno != EEXIST) return core::err("Could not save the storage key: " + std::string(std::strerror(link_errno)));
  auto winner = detail::read_whole_file(key_path);
  if (winner.error != 0) return core::err(winner.error_text());
  return unprotect_storage_key(winner.bytes);
}

}  // namespace

StorageKeyOutcome load_or_create_storage_key(const fs::path& data_dir) {
  const fs::path key_path = data_dir / kStorageKeyFileName;
  auto existing = detail::read_whole_file(key_path);
  if (existing.error == 0) return unprotect_storage_key(existing.bytes);
  // Only a missing file may lead to a new key. Making one after, say, EACCES would ignore a key
  // that existing store files may be sealed with.
  if (existing.error != ENOENT) return core::err("Could not read the storage key: " + existing.error_text());
  return create_storage_key(data_dir, key_path);
}

const StorageKeyOutcome& storage_key() {
  // Never destroyed: other threads may still seal or open while the process exits.
  static const StorageKeyOutcome* outcome = new StorageKeyOutcome(load_or_create_storage_key(app_data_dir()));
  return *outcome;
}

}  // namespace halvane::store
