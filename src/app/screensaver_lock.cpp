/*
 * Stores a derived hash of a password and checks later attempts against it. Setting goes from
 * password to fresh salt, derived hash, JSON, sealed bytes and file. Checking undoes the sealing
 * and the JSON, then derives again from the attempt with the salt, iteration count and hash length
 * found in the record, not with the current constants. The three commands at the end move this
 * blocking work off the coroutine's thread, turn an error result into a thrown CommandError and
 * answer with a plain true or false.
 */
#include "app/screensaver_lock.h"

#include "app/commands.h"
#include "core/atomic_file.h"
#include "core/crypto.h"
#include "core/json/record.h"
#include "core/runtime.h"
#include "core/secret.h"
#include "platform/system_info.h"
#include "store/envelope.h"
#include "store/store_files.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

namespace halvane::core::json {
template <>
struct Record<app::LockRecord> {
  static constexpr std::string_view name = "LockRecord";
  static constexpr auto fields = std::tuple{
      required("version", &app::LockRecord::version), required("iterations", &app::LockRecord::iterations),
      required("salt", &app::LockRecord::salt), required("hash", &app::LockRecord::hash)};
};
}  // namespace halvane::core::json

namespace halvane::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string system_text(int e) { return std::system_category().message(e); }

// Nothing for a missing file; the system's text for any other failure.
core::Result<std::optional<std::vector<std::uint8_t>>> read_if_present(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as absence. A permission error, for example, is reported, so an existing
    // lock cannot pass for no lock.
    if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>();
    return core::err(system_text(errno));
  }
  std::vector<std::uint8_t> out;
  std::uint8_t buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any byte arrives; that is no failure, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may overwrite errno, so the cause is saved first.
      int e = errno;
      ::close(fd);
      return core::err(system_text(e));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return std::optional<std::vector<std::uint8_t>>(std::move(out));
}

core::Result<void> remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::err(system_text(errno));
  return {};
}

// Two sets at once must not interleave their folder, write and rename steps.
std::mutex& set_mutex() {
  static std::mutex m;
  return m;
}


}  // namespace

core::Result<LockRecord> parse_lock_record(std::string_view text) {
  return core::json::read_text<LockRecord>(text);
}

std::string lock_record_json(const LockRecord& record) { return core::json::to_compact(record); }

namespace {

// Fails only when the cryptographic library does.
core::Result<std::vector<std::uint8_t>> derive_lock_hash(std::string_view password, std::span<const std::uint8_t> salt,
                                                         std::uint64_t iterations, std::size_t length) {
  // The size of the output is what tells PBKDF2 how many bytes to derive.
  std::vector<std::uint8_t> out(length);
  if (!core::pbkdf2_hmac_sha256(password, salt, iterations, out)) return core::err(core::openssl_error_text("PBKDF2 failed"));
  return out;
}

}  // namespace

core::Result<std::optional<LockRecord>> read_lock_record(const fs::path& data_dir) {
  auto raw = read_if_present(data_dir / kLockFileName);
  if (!raw) return core::err(raw.error());
  // Two layers are told apart here: the outer result holds a failed read, the inner optional is
  // empty when there is no file. Absence ends the call before anything is decrypted.
  if (!*raw) return std::optional<LockRecord>();
  auto plain = store::decrypt_store_data(**raw);
  if (!plain) return core::err(plain.error());
  core::WipedBytes text(std::move(*plain));
  // The view points into the bytes held by `text`, which must therefore outlive the parse.
  auto record = parse_lock_record(
      std::string_view(reinterpret_cast<const char*>(text.get().data()), text.get().size()));
  if (!record) return core::err(record.error());
  return std::optional<LockRecord>(std::move(*record));
}

core::Result<bool> screensaver_lock_exists() {
  auto record = read_lock_record(store::app_data_dir());
  if (!record) return core::err(record.error());
  return record->has_value();
}

core::Result<void> set_screensaver_password(std::string_view password) {
  const fs::path dir = store::app_data_dir();
  const fs::path file = dir / kLockFileName;
  // Empty means removal and is settled before any hashing, so this function never writes a record
  // for an empty password.
  if (password.empty()) return remove_if_present(file);
  if (password.size() > kMaxLockPasswordBytes) return core::err(std::string(kPasswordTooLongText));

  LockRecord record;
  record.salt.resize(kLockSaltBytes);
  if (!platform::secure_random(record.salt.data(), record.salt.size()))
    return core::err(std::string(kRandomSaltUnavailableText));
  auto hash = derive_lock_hash(password, record.salt, kLockIterations, kLockHashBytes);
  if (!hash) return core::err(hash.error());
  record.hash = std::move(*hash);
  std::string text = lock_record_json(record);
  auto sealed = store::encrypt_store_data(store::as_bytes(text));
  // The JSON text and the hash are wiped before the sealing result is examined, so the error
  // return below clears them too.
  core::wipe(text);
  core::wipe(record.hash);
  if (!sealed) return core::err(sealed.error());

  // The slow derivation and the sealing are finished by now, so a competing set waits only for
  // file work. Of two overlapping sets, the one that takes the mutex last leaves its record in
  // place.
  std::lock_guard<std::mutex> serial(set_mutex());
  if (auto made = store::ensure_data_dir(dir); !made) return made;
  return core::write_file_atomic(file, std::span<const std::uint8_t>(*sealed));
}

core::Result<bool> verify_screensaver_password(std::string_view password) {
  auto read = read_lock_record(store::app_data_dir());
  if (!read) return core::err(read.error());
  if (!*read) return false;
  if (password.empty() || password.size() > kMaxLockPasswordBytes) return false;
  const LockRecord& record = **read;
  // A comparison over zero bytes reports equality, so without this test a record with an empty
  // hash would accept every non-empty password of permitted length.
  if (record.hash.empty()) return false;
  // PBKDF2 needs at least one iteration, so a stored zero is treated as one.
  std::uint64_t iterations = record.iterations == 0 ? 1 : record.iterations;
  // PBKDF2's blocks are independent, so deriving the whole length at once equals
  // deriving block by block; the comparison covers every byte whatever differs first.
  auto derived = derive_lock_hash(password, record.salt, iterations, record.hash.size());
  if (!derived) return core::err(derived.error());
  // The derived hash has exactly the stored hash's length, so both buffers are valid for the whole
  // comparison.
  bool match = CRYPTO_memcmp(derived->data(), record.hash.data(), record.hash.size()) == 0;
  core::wipe(*derived);
  return match;
}

namespace {

ipc::Answer boolean(bool b) { return ipc::Answer::raw(b ? "true" : "false"); }

}  // namespace

asio::awaitable<ipc::Answer> screensaver_lock_status_command(ipc::CommandContext& c) {
  auto r = co_await core::run_blocking(c.runtime().blocking_pool(), [] { return screensaver_lock_exists(); });
  if (!r) throw ipc::CommandError(r.error());
  co_return boolean(*r);
}

asio::awaitable<ipc::Answer> screensaver_lock_set_command(ipc::CommandContext& c) {
  std::string password = c.args().get<std::string>("password");
  // Taken before the password is wiped. The answer says whether a lock is now set: true after
  // storing a password, false after removing it.
  const bool answer = !password.empty();
  // The job reads this coroutine's own string by reference, so the string must stay alive and
  // unwiped until the await has returned.
  auto r = co_await core::run_blocking(c.runtime().blocking_pool(), [&password] {
    return set_screensaver_password(password);
  });
  // Wiping comes before the error check so that the throwing path clears the password as well.
  core::wipe(password);
  if (!r) throw ipc::CommandError(r.error());
  co_return boolean(answer);
}

asio::awaitable<ipc::Answer> screensaver_lock_verify_command(ipc::CommandContext& c) {
  std::string password = c.args().get<std::string>("password");
  auto r = co_await core::run_blocking(c.runtime().blocking_pool(), [&password] {
    return verify_screensaver_password(password);
  });
  core::wipe(password);
  // A wrong password is an ordinary false answer; only a failure to read the record or to derive
  // the hash throws.
  if (!r) throw ipc::CommandError(r.error());
  co_return boolean(*r);
}

}  // namespace halvane::app
