/*
 * Seals and opens byte strings with AES-GCM under a key kept in a per-user file. Both directions
 * check sizes, load the key through load_key, and pass the same header and entropy as
 * authenticated data, so the two must build it identically. Only protect may create the folder and
 * key; unprotect reports a missing key instead. The key lives in a WrappingKey on the caller's
 * stack, is filled by reference further down, and counts as usable only when load_key succeeds.
 */
#include "platform/data_protection.h"

#include "core/atomic_file.h"
#include "core/crypto.h"
#include "core/posix_file.h"
#include "core/uuid.h"
#include "platform/known_folders.h"
#include "platform/system_info.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

namespace halvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeyLen = core::kGcmKeyLen;
constexpr std::size_t kNonceLen = core::kGcmNonceLen;
constexpr std::size_t kTagLen = core::kGcmTagLen;
// The four magic bytes and the version byte; the nonce starts at this offset.
constexpr std::size_t kHeaderLen = 5;
constexpr std::string_view kKeyFolder = "halvane";
constexpr std::string_view kKeyFile = "protect-key";
constexpr std::string_view kLibraryFailureText = "cryptographic library failure";

// Holds the key for one call and wipes it on every way out of the scope. It cannot be copied, so
// the helpers take it by reference and no second object is left behind.
struct WrappingKey {
  std::array<std::uint8_t, kKeyLen> bytes{};
  WrappingKey() = default;
  WrappingKey(const WrappingKey&) = delete;
  WrappingKey& operator=(const WrappingKey&) = delete;
  ~WrappingKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

core::Error key_error(const fs::path& path, std::string_view reason) {
  return core::err("data-protection key " + path.string() + ": " + std::string(reason));
}

std::vector<std::uint8_t> header() {
  std::vector<std::uint8_t> h(kDataProtectionMagic.begin(), kDataProtectionMagic.end());
  h.push_back(kDataProtectionVersion);
  return h;
}

// The header is authenticated with the entropy, so neither the version nor the
// entropy can be swapped without the tag failing.
std::vector<std::uint8_t> additional_data(std::string_view entropy) {
  auto aad = header();
  aad.insert(aad.end(), entropy.begin(), entropy.end());
  return aad;
}

// Reads on after short reads and interruptions until cap bytes or the end of the file. Reaching
// the end early still answers true, so the caller must compare got; false leaves the cause in
// errno.
bool read_exact(int fd, std::uint8_t* p, std::size_t cap, std::size_t& got) {
  got = 0;
  while (got < cap) {
    ssize_t r = ::read(fd, p + got, cap - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

enum class KeyRead { Ok, Missing, Failed };

// Reads the key file without following a link at its name, and only when nothing
// about it suggests another user could have read or planted it.
KeyRead read_key_file(const fs::path& path, WrappingKey& key, core::Error& error) {
  // O_NONBLOCK keeps the open from hanging if a FIFO stands at this name; the file type is checked
  // only afterwards. O_NOFOLLOW makes a link at the name fail with ELOOP.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return KeyRead::Missing;
    error = key_error(path, e == ELOOP ? "is a symbolic link" : std::strerror(e));
    return KeyRead::Failed;
  }
  core::UniqueFd closer(fd);
  struct stat st {};
  // Asks about the open descriptor, not the path, so the checks below hold for the very file that
  // is read, even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    error = key_error(path, std::strerror(errno));
    return KeyRead::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    error = key_error(path, "is not a regular file");
    return KeyRead::Failed;
  }
  if (st.st_uid != ::geteuid()) {
    error = key_error(path, "belongs to another user");
    return KeyRead::Failed;
  }
  // Any group or other permission bit is refused: 0600 passes, while 0640 leaves 040.
  if ((st.st_mode & 077) != 0) {
    error = key_error(path, "is open to other users");
    return KeyRead::Failed;
  }
  // One byte more than a key, so that a file too long shows itself: with a 32-byte key, a 40-byte
  // file gives got = 33.
  std::array<std::uint8_t, kKeyLen + 1> buf{};
  std::size_t got = 0;
  bool ok = read_exact(fd, buf.data(), buf.size(), got);
  // Saved before the buffer is wiped, since later calls may change errno.
  int read_errno = errno;
  if (ok && got == kKeyLen) std::memcpy(key.bytes.data(), buf.data(), kKeyLen);
  OPENSSL_cleanse(buf.data(), buf.size());
  if (!ok) {
    error = key_error(path, std::strerror(read_errno));
    return KeyRead::Failed;
  }
  if (got != kKeyLen) {
    error = key_error(path, got > kKeyLen ? "is longer than a key" : "is shorter than a key");
    return KeyRead::Failed;
  }
  return KeyRead::Ok;
}

// The folder must be ours and writable by no one else, or another user could swap the
// key file between our checks and our use.
core::Result<void> check_key_folder(const fs::path& dir) {
  struct stat st {};
  // lstat looks at the name itself; stat would follow a link and hide it from the next check.
  if (::lstat(dir.c_str(), &st) != 0) return key_error(dir, std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return key_error(dir, "is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return key_error(dir, "is not a folder");
  if (st.st_uid != ::geteuid()) return key_error(dir, "belongs to another user");
  // Reading by others is tolerated here, writing is not: 0755 passes, while 0775 leaves 020.
  if ((st.st_mode & 022) != 0) return key_error(dir, "is writable by other users");
  return {};
}

core::Result<fs::path> key_path_or_error() {
  auto path = protection_key_path();
  if (!path) return core::err("no folder for the data-protection key (HOME and XDG_DATA_HOME are unset)");
  return *path;
}

// Makes the first key: written to a private temporary file, then published with a
// hard link, which never replaces a name that exists. A process that loses the race
// reads the winner's key instead of its own.
core::Result<void> create_key_file(const fs::path& path, WrappingKey& key) {
  // The temporary file sits in the key's own folder because a hard link cannot cross file systems.
  const fs::path dir = path.parent_path();
  if (!secure_random(key.bytes.data(), key.bytes.size())) return core::err("secure random source failed");
  std::string id;
  try {
    id = core::uuid_v4();
  } catch (const std::runtime_error& e) {
    return core::err(e.what());
  }
  const fs::path temp = dir / (std::string(kKeyFile) + "." + id + ".tmp");
  if (int e = core::write_private_file(temp, key.bytes, core::PrivateFileCreation::Exclusive); e != 0)
    return key_error(temp, std::strerror(e));
  // The temporary name is removed whether or not the link succeeds, so the link's errno is kept
  // before unlink can change it.
  int linked = ::link(temp.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked == 0) {
    core::sync_directory(dir);
    return {};
  }
  if (link_errno != EEXIST) return key_error(path, std::strerror(link_errno));
  core::Error error;
  // Another process published first. Its key overwrites the random bytes in key, after the same
  // checks as any existing file, so that both seal under one key.
  switch (read_key_file(path, key, error)) {
    case KeyRead::Ok: return {};
    case KeyRead::Missing: return key_error(path, "vanished while it was being created");
    case KeyRead::Failed: break;
  }
  return error;
}

// Fills key from the file, making a first one only when create is true. The folder is checked on
// both successful paths: after reading an existing key, and before writing a new one. On an error
// the contents of key must not be used, since the bytes may already have been read when the folder
// is refused.
core::Result<void> load_key(bool create, WrappingKey& key) {
  auto path = key_path_or_error();
  if (!path) return core::err(path.error());
  const fs::path dir = path->parent_path();
  if (create) {
    if (auto made = core::create_private_directories(dir); !made) return key_error(dir, made.error());
  }
  core::Error error;
  switch (read_key_file(*path, key, error)) {
    case KeyRead::Ok: return check_key_folder(dir);
    case KeyRead::Failed: return error;
    case KeyRead::Missing: break;
  }
  // A missing file is an error for opening, because a fresh key could not open a blob sealed
  // earlier.
  if (!create) return core::err(fmt::format("{} (no data-protection key at {})", kKeyNotValidText, path->string()));
  if (auto checked = check_key_folder(dir); !checked) return checked;
  return create_key_file(*path, key);
}

}  // namespace

std::optional<fs::path> protection_key_path() {
  auto base = local_app_data_dir();
  if (!base) return std::nullopt;
  return *base / kKeyFolder / kKeyFile;
}

core::Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> data, std::string_view entropy) {
  if (data.size() > INT_MAX / 2 || entropy.size() > INT_MAX / 2) return core::err(std::string(kDataInvalidText));
  WrappingKey key;
  if (auto loaded = load_key(true, key); !loaded) return core::err(loaded.error());

  std::vector<std::uint8_t> out = header();
  // Sized once, before the pointers below are taken, since a later resize could leave them
  // dangling. Ten data bytes give 5 + 12 + 10 + 16 = 43, with the nonce at 5, the ciphertext at 17
  // and the tag at 27.
  out.resize(kHeaderLen + kNonceLen + data.size() + kTagLen);
  std::uint8_t* nonce = out.data() + kHeaderLen;
  std::uint8_t* ct = nonce + kNonceLen;
  std::uint8_t* tag = ct + data.size();
  // GCM loses its protection if a nonce repeats under one key, so every call draws a new one.
  if (!secure_random(nonce, kNonceLen)) return core::err("secure random source failed");

  const auto aad = additional_data(entropy);
  if (auto failure = core::gcm_seal(key.bytes, std::span<const std::uint8_t, kNonceLen>(nonce, kNonceLen), aad, data,
                                    ct, tag))
    return core::err(failure->reason(kLibraryFailureText));
  return out;
}

core::Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> blob, std::string_view entropy) {
  // The size test must come first: it guarantees the bytes that the magic and version tests read,
  // and keeps the subtraction for ct_len from wrapping. Nothing touches the key file until the
  // layout has passed.
  if (blob.size() < kDataProtectionOverhead ||
      !std::equal(kDataProtectionMagic.begin(), kDataProtectionMagic.end(), blob.begin()) ||
      blob[4] != kDataProtectionVersion || blob.size() > INT_MAX / 2 || entropy.size() > INT_MAX / 2)
    return core::err(std::string(kDataInvalidText));

  WrappingKey key;
  if (auto loaded = load_key(false, key); !loaded) return core::err(loaded.error());

  const std::uint8_t* nonce = blob.data() + kHeaderLen;
  const std::uint8_t* ct = nonce + kNonceLen;
  // A 43-byte blob holds 43 - 33 = 10 ciphertext bytes; one of exactly 33 bytes holds none and
  // opens to an empty result.
  const std::size_t ct_len = blob.size() - kDataProtectionOverhead;
  const std::uint8_t* tag = ct + ct_len;

  const auto aad = additional_data(entropy);
  std::vector<std::uint8_t> out(ct_len);
  if (auto failure = core::gcm_open(key.bytes, std::span<const std::uint8_t, kNonceLen>(nonce, kNonceLen), aad,
                                    std::span(ct, ct_len), std::span<const std::uint8_t, kTagLen>(tag, kTagLen),
                                    out.data())) {
    // Only a failure at the key stage gives the library's reason. Any other gets one fixed text,
    // which does not tell a wrong key from wrong entropy or altered bytes. The output buffer is
    // not handed back in either case.
    if (failure->stage == core::GcmFailure::Stage::Key) return core::err(failure->reason(kLibraryFailureText));
    return core::err(std::string(kKeyNotValidText));
  }
  return out;
}

}  // namespace halvane::platform
