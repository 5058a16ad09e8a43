#pragma once
// The sudo password broker: per scope (one server and login), the last sudo password
// known to work with where it came from, the automatic sources that must not be tried
// again, and a count of wrong passwords the operator typed, which trips a breaker from
// the second one so that an account is not locked out by guessing. Kept in memory
// only; one broker per application, held by the agent bridge.
//
// Concurrency: every operation is a coroutine on the runtime and may run from any task
// at once. Each of the three maps has its own asynchronous mutex, held only for the
// map operation itself; no operation holds two at once, so a lookup and a following
// update are not atomic together (two requests for one scope may both try the same
// stored password). `flow_lock` guards nothing here: the bridge serialises its sudo
// flows on it. The operations do not fail; a missing scope is an ordinary answer.
//
// Secrets: stored passwords are wiped when replaced, removed or when the broker goes;
// the copy `verified_sudo_password` hands out is a WipedText the caller owns, wiped
// when the caller drops it. Log lines carry only the password fingerprint.

#include "core/legacy_names.h"
#include "core/locked.h"
#include "core/secret.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace halvane::ssh {

// The log target of the broker's lines; log readers select them by this module path.
inline constexpr auto& kSudoBrokerLog = legacy::kSudoBrokerLog;

// Wrong operator passwords from which the breaker is tripped, and how long it stays
// tripped after the last one.
inline constexpr std::uint32_t kSudoBreakerThreshold = 2;
inline constexpr std::chrono::seconds kSudoBreakerLifetime{300};

enum class SudoPasswordSource {
  VerifiedCollector,  // verified by the diagnostics' collector
  CandidateSsh,       // the server's saved SSH login password, tried as the sudo password
  UserEntered,        // typed by the operator when asked
};
// "verified-collector", "candidate-ssh", "user-entered": in log lines and wherever the
// value is written out.
std::string_view sudo_password_source_text(SudoPasswordSource source);

// Scopes as both callers build them: "iid:{instance id}:{user}" when the server's
// instance id is known, else "host:{host}:{port}:{user}".
std::string sudo_instance_scope(std::string_view instance_id, std::string_view user);
std::string sudo_host_scope(std::string_view host, std::uint16_t port, std::string_view user);

// 8 lower-case hexadecimal digits of a 64-bit keyed hash of the password, under a key
// drawn at random once per process: equal passwords give equal fingerprints within one
// run, and nothing outside the running process can check a guess against one.
std::string sudo_password_fingerprint(std::string_view password);

using SudoClock = std::chrono::steady_clock;

struct VerifiedSudoPassword {
  core::WipedText password;
  std::string fingerprint;
  SudoClock::time_point stored_at;
  SudoPasswordSource source = SudoPasswordSource::UserEntered;
};

struct SudoFailureRecord {
  std::uint32_t count = 0;
  SudoClock::time_point last_failure;
};

// What `verified_sudo_password` answers: the caller's own copy, wiped when dropped.
struct SudoPasswordCopy {
  core::WipedText password;
  SudoPasswordSource source = SudoPasswordSource::UserEntered;
};

class SudoBroker {
 public:
  // The monotonic clock the breaker's lifetime is measured on; tests give their own.
  using Now = std::function<SudoClock::time_point()>;
  explicit SudoBroker(Now now = [] { return SudoClock::now(); }) : now_(std::move(now)) {}
  SudoBroker(const SudoBroker&) = delete;
  SudoBroker& operator=(const SudoBroker&) = delete;

  SudoClock::time_point now() const { return now_(); }

  core::AsyncLocked<std::map<std::string, VerifiedSudoPassword>> verified;
  core::AsyncLocked<std::map<std::string, std::set<SudoPasswordSource>>> invalidated;
  core::AsyncLocked<std::map<std::string, SudoFailureRecord>> failures;
  core::AsyncMutex flow_lock;

 private:
  Now now_;
};

namespace asio = boost::asio;

// Stores `password` as the scope's verified one (replacing any earlier one, whatever
// its source) and clears the scope's invalidated sources, so every automatic source
// may be tried again.
asio::awaitable<void> publish_verified_sudo_password(SudoBroker& broker, const std::string& scope,
                                                     const std::string& password, SudoPasswordSource source);
// As publish_verified_sudo_password, then forgets the scope's wrong-password count.
asio::awaitable<void> record_sudo_success(SudoBroker& broker, const std::string& scope, const std::string& password,
                                          SudoPasswordSource source);
// Drops the stored password only if it came from `source` (a newer one from another
// source stays) and marks `source` as not to be tried automatically again.
asio::awaitable<void> invalidate_auto_sudo_source(SudoBroker& broker, const std::string& scope,
                                                  SudoPasswordSource source);
// Counts one wrong operator password; true when the breaker is now tripped.
asio::awaitable<bool> record_sudo_bad_password(SudoBroker& broker, const std::string& scope);
// True while the breaker is tripped. A record older than the breaker's lifetime is
// removed here (the count starts again); until then later failures add to it.
asio::awaitable<bool> sudo_breaker_active(SudoBroker& broker, const std::string& scope);
// The stored password and its source, or nothing. Stored passwords do not expire.
asio::awaitable<std::optional<SudoPasswordCopy>> verified_sudo_password(SudoBroker& broker, const std::string& scope);
asio::awaitable<bool> is_sudo_source_invalidated(SudoBroker& broker, const std::string& scope,
                                                 SudoPasswordSource source);

// `text` with every password the broker holds, of any scope, replaced by "[REDACTED]"
// (shell_text.h `mask_password`): for a command about to be logged, where a password
// typed into it ("echo pw | sudo -S ...") has no keyword before it for the assignment
// masking to find.
// The text is the caller's, kept alive until the call completes.
asio::awaitable<std::string> mask_known_sudo_passwords(SudoBroker& broker, std::string_view text);

}  // namespace halvane::ssh
