/*
 * Runs the state changes behind automatic and operator-typed sudo passwords as short coroutines
 * over three maps keyed by the same scope string. A success writes the verified entry, then clears
 * the scope's invalidated sources and, through record_sudo_success, its failure record; a rejected
 * automatic source or a wrong typed password is recorded by its own function. Where an operation
 * touches two maps, the first guard's block ends before the next lock is awaited, so another task
 * may see one map updated and the other not yet. Password bytes go through store and heap_copy,
 * which keep them in buffers that a wipe can reach.
 */
#include "ssh/sudo_broker.h"

#include "core/log.h"
#include "ssh/shell_text.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

namespace halvane::ssh {
namespace {

struct FingerprintKey {
  std::array<unsigned char, 32> bytes{};
  FingerprintKey() {
    // RAND_bytes reports success only as 1. Throwing here means that no fingerprint is ever made
    // under a key that was not drawn at random.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
      throw std::runtime_error("secure random source failed");
  }
  // OPENSSL_cleanse is used because a plain memset on an object about to die may be optimised
  // away.
  ~FingerprintKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

const FingerprintKey& fingerprint_key() {
  // Drawn on first use, and the language makes that safe when threads race. If the constructor
  // throws, the static stays uninitialised and the next call tries again.
  static const FingerprintKey key;
  return key;
}

// A copy of a secret that lives on the heap even when short: moving a string held in
// its inline buffer copies the bytes and leaves them behind in the source, where no
// wipe reaches them; a heap string moves by handing over its buffer.
std::string heap_copy(std::string_view secret) {
  std::string out;
  // 32 is above the inline capacity of the common standard libraries (15 or 22 characters), so
  // even an 8-character password gets a heap buffer, and the assign that follows fits without
  // reallocating.
  out.reserve(std::max<std::size_t>(secret.size(), 32));
  out.assign(secret);
  return out;
}

void store(VerifiedSudoPassword& entry, std::string_view password) {
  std::string& text = entry.password.get();
  // Needed even when the buffer is kept: a 6-character password written over a 12-character one
  // would leave the old tail in memory.
  core::wipe(text);
  // A buffer too small is replaced and the old one freed: wiped above, so nothing of
  // the previous password goes with it.
  text.reserve(std::max<std::size_t>(password.size(), 32));
  text.assign(password);
}

}  // namespace

std::string_view sudo_password_source_text(SudoPasswordSource source) {
  switch (source) {
    case SudoPasswordSource::VerifiedCollector: return "verified-collector";
    case SudoPasswordSource::CandidateSsh: return "candidate-ssh";
    case SudoPasswordSource::UserEntered: return "user-entered";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new source is added without a text.
  return "user-entered";
}

std::string sudo_instance_scope(std::string_view instance_id, std::string_view user) {
  return fmt::format("iid:{}:{}", instance_id, user);
}

// Host "db1", port 22 and user "root" give "host:db1:22:root". The differing prefixes keep these
// keys apart from instance scopes, so one server reached under both kinds has separate entries.
std::string sudo_host_scope(std::string_view host, std::uint16_t port, std::string_view user) {
  return fmt::format("host:{}:{}:{}", host, port, user);
}

std::string sudo_password_fingerprint(std::string_view password) {
  const auto& key = fingerprint_key();
  // Sized for the largest digest OpenSSL offers; SHA-256 fills 32 bytes, of which the first eight
  // are read below.
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.bytes.data(), static_cast<int>(key.bytes.size()),
       reinterpret_cast<const unsigned char*>(password.data()), password.size(), mac.data(), &len);
  std::uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h = (h << 8) | mac[static_cast<std::size_t>(i)];
  OPENSSL_cleanse(mac.data(), mac.size());
  // The first byte was shifted in first and so stands highest: a digest starting 0a 1b 2c 3d gives
  // "0a1b2c3d". The zero padding to 16 keeps the leading 0, without which the cut would take
  // different digits.
  return fmt::format("{:016x}", h).substr(0, 8);
}

asio::awaitable<void> publish_verified_sudo_password(SudoBroker& broker, const std::string& scope,
                                                     const std::string& password, SudoPasswordSource source) {
  const std::string fp = sudo_password_fingerprint(password);
  log::info(kSudoBrokerLog, "[sudo-broker] publish verified: scope={} source={} fp={}", scope,
            sudo_password_source_text(source), fp);
  {
    auto guard = co_await broker.verified.lock.lock();
    // The index creates the entry on a scope's first publish; later ones reuse it, and all four
    // fields are replaced under the one guard.
    VerifiedSudoPassword& entry = broker.verified.value[scope];
    store(entry, password);
    entry.fingerprint = fp;
    entry.stored_at = broker.now();
    entry.source = source;
  }
  {
    auto guard = co_await broker.invalidated.lock.lock();
    broker.invalidated.value.erase(scope);
  }
}

asio::awaitable<void> record_sudo_success(SudoBroker& broker, const std::string& scope, const std::string& password,
                                          SudoPasswordSource source) {
  co_await publish_verified_sudo_password(broker, scope, password, source);
  auto guard = co_await broker.failures.lock.lock();
  broker.failures.value.erase(scope);
}

asio::awaitable<void> invalidate_auto_sudo_source(SudoBroker& broker, const std::string& scope,
                                                  SudoPasswordSource source) {
  log::info(kSudoBrokerLog, "[sudo-broker] invalidate auto source: scope={} source={}", scope,
            sudo_password_source_text(source));
  {
    auto guard = co_await broker.verified.lock.lock();
    auto it = broker.verified.value.find(scope);
    if (it != broker.verified.value.end() && it->second.source == source) broker.verified.value.erase(it);
  }
  {
    auto guard = co_await broker.invalidated.lock.lock();
    // Marked even when nothing was stored for the scope. Repeating it changes nothing, and the
    // mark stays until the next publish for this scope.
    broker.invalidated.value[scope].insert(source);
  }
}

asio::awaitable<bool> record_sudo_bad_password(SudoBroker& broker, const std::string& scope) {
  auto guard = co_await broker.failures.lock.lock();
  SudoFailureRecord& record = broker.failures.value[scope];
  ++record.count;
  record.last_failure = broker.now();
  if (record.count < kSudoBreakerThreshold)
    log::info(kSudoBrokerLog, "[sudo-broker] user bad-password {}/{} for scope={}", record.count,
              kSudoBreakerThreshold, scope);
  else
    log::warn(kSudoBrokerLog, "[sudo-broker] BREAKER TRIPPED: scope={} count={}", scope, record.count);
  // The first wrong password gives count 1, logs 1/2 and answers false; the second gives 2, logs
  // the warning and answers true. This test and the one in sudo_breaker_active spell the threshold
  // of 2 as "> 1", so a changed kSudoBreakerThreshold must be carried into both.
  co_return record.count > 1;
}

asio::awaitable<bool> sudo_breaker_active(SudoBroker& broker, const std::string& scope) {
  auto guard = co_await broker.failures.lock.lock();
  auto it = broker.failures.value.find(scope);
  if (it == broker.failures.value.end()) co_return false;
  const auto now = broker.now();
  // A clock that stands behind the record cannot say how long ago it was: no time passed.
  const auto elapsed = now > it->second.last_failure ? now - it->second.last_failure : SudoClock::duration::zero();
  // At exactly 300 seconds the record still counts. An expired record goes whatever its count, so
  // a single old mistake is forgotten here too.
  if (elapsed > kSudoBreakerLifetime) {
    log::info(kSudoBrokerLog, "[sudo-broker] breaker TTL expired for scope={}", scope);
    broker.failures.value.erase(it);
    co_return false;
  }
  co_return it->second.count > 1;
}

asio::awaitable<std::optional<SudoPasswordCopy>> verified_sudo_password(SudoBroker& broker,
                                                                        const std::string& scope) {
  auto guard = co_await broker.verified.lock.lock();
  auto it = broker.verified.value.find(scope);
  if (it == broker.verified.value.end()) co_return std::nullopt;
  // The copy is made while the guard is held, so a publish for the same scope cannot wipe the text
  // halfway through.
  co_return SudoPasswordCopy{core::WipedText(heap_copy(it->second.password.get())), it->second.source};
}

asio::awaitable<bool> is_sudo_source_invalidated(SudoBroker& broker, const std::string& scope,
                                                 SudoPasswordSource source) {
  auto guard = co_await broker.invalidated.lock.lock();
  auto it = broker.invalidated.value.find(scope);
  co_return it != broker.invalidated.value.end() && it->second.count(source) > 0;
}

asio::awaitable<std::string> mask_known_sudo_passwords(SudoBroker& broker, std::string_view original) {
  std::string text(original);
  auto guard = co_await broker.verified.lock.lock();
  // Longer first, so a password inside another is not left half shown.
  std::vector<const std::string*> passwords;
  // The pointers lead into the map's own entries and stay valid only because the guard is held
  // until the function returns. Empty passwords are left out, since they would match everywhere.
  for (const auto& [scope, verified] : broker.verified.value)
    if (!verified.password.get().empty()) passwords.push_back(&verified.password.get());
  // With "abcd" and "abcdef" stored, masking the shorter first would turn "abcdef" into
  // "[REDACTED]ef", and the longer one would no longer be found.
  std::sort(passwords.begin(), passwords.end(), [](auto* a, auto* b) { return a->size() > b->size(); });
  for (const std::string* password : passwords) {
    if (text.find(*password) == std::string::npos) continue;
    std::string masked = mask_password(text, *password, "[REDACTED]");
    // The old text still holds the password in clear, so it is wiped before the masked text takes
    // its place. The next password is then looked for in the masked text.
    core::wipe(text);
    text = std::move(masked);
  }
  co_return text;
}

}  // namespace halvane::ssh
