/*
 * Keeps a map from transfer id to a shared cancel flag and drives one progress record per
 * transfer, from registration to its closing event. begin_transfer claims the id and stores the
 * flag in the record; the running task then reports byte counts through the record, while
 * cancel_transfer reaches the same flag through the map. Rates and elapsed times come from the
 * record's monotonic clock; the wall clock is read once, for startedAtMs. The closing event leaves
 * the id registered until the record releases it.
 */
#include "sftp/transfer_registry.h"

#include "core/log.h"
#include "core/uuid.h"
#include "core/white_space.h"
#include "sftp/state.h"

#include <nlohmann/json.hpp>

#include <exception>

namespace halvane::sftp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kProgressEvent[] = "sftp-transfer-progress";
constexpr char kRegistryUnavailable[] = "Transfer registry unavailable";
constexpr auto kEmitInterval = std::chrono::milliseconds(200);
// With a smoothed rate of 1000 and a new sample of 2000, the next value is 0.3 * 2000 + 0.7 * 1000
// = 1300.
constexpr double kNewestSampleWeight = 0.3;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Empty text passes, so the caller has to check the length first.
bool is_all_hex(std::string_view s) {
  for (char c : s)
    if (!is_hex_digit(c)) return false;
  return true;
}

bool is_hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The places follow from 8-4-4-4-12: 8, then 8+1+4 = 13, 18 and 23.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? s[i] != '-' : !is_hex_digit(s[i])) return false;
  }
  return true;
}

bool is_uuid_text(std::string_view s) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  // The length picks the form: 32 can only be bare digits, and 38 is 36 plus two braces. Anything
  // unmatched falls through to the last check, where a length other than 36 fails.
  if (s.size() == 32) return is_all_hex(s);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return is_hyphenated_uuid(s.substr(1, 36));
  if (s.starts_with(kUrnPrefix)) return is_hyphenated_uuid(s.substr(kUrnPrefix.size()));
  return is_hyphenated_uuid(s);
}

std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before the epoch gives a negative count, which the unsigned cast would turn
  // into a huge time.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// A clock that went backwards reads as no time passed, never as a negative span.
Clock::duration since(Clock::time_point earlier, Clock::time_point now) {
  return now > earlier ? now - earlier : Clock::duration::zero();
}

// A default-constructed record has no clock, and calling an empty std::function throws; such a
// record reads steady_clock instead.
Clock::time_point now_of(const TransferProgress& p) { return p.clock ? p.clock() : Clock::now(); }

void refresh_elapsed(TransferProgress& p, Clock::time_point now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since(p.started_at, now)).count();
  p.elapsedMs = static_cast<std::uint64_t>(ns) / 1'000'000;
}

// The rate is sampled only at emissions, over the bytes since the previous one, so a
// burst of small chunks inside one interval counts once.
void take_rate_sample(TransferProgress& p, std::uint64_t bytes, Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(since(p.last_emit_at, now)).count();
  // The first test keeps the unsigned subtraction from wrapping when the count did not grow, the
  // second avoids dividing by zero. 100,000 bytes in 0.2 s make a sample of 500,000 bytes per
  // second.
  if (bytes > p.last_emit_bytes && seconds > 0) {
    const double rate = static_cast<double>(bytes - p.last_emit_bytes) / seconds;
    // A zero smoothed rate means no sample yet; averaging with it would start every
    // transfer at 30% of its real speed.
    p.smoothed_rate = p.smoothed_rate > 0 ? kNewestSampleWeight * rate + (1 - kNewestSampleWeight) * p.smoothed_rate
                                          : rate;
  }
  // The marks move even when no sample was taken, so the time of a stall is not charged to the
  // next sample.
  p.last_emit_at = now;
  p.last_emit_bytes = bytes;
  p.bytesPerSecond = p.smoothed_rate;
}

}  // namespace

std::string transfer_file_name(std::string_view path) {
  const auto last_kept = path.find_last_not_of("/\\");
  if (last_kept == std::string_view::npos) return "transfer";
  // "/srv/logs//" is cut to "/srv/logs" here, and the search below then yields "logs".
  path = path.substr(0, last_kept + 1);
  const auto separator = path.find_last_of("/\\");
  const std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);
  return name.empty() ? std::string("transfer") : std::string(name);
}

TransferRegistry& TransferRegistry::instance() {
  static TransferRegistry registry;
  return registry;
}

// Runs `f` with the mutex held. The catch sits inside the guard's scope, so the poison is set
// before another thread can enter. The deduced return type requires this body to stand before its
// callers.
template <class F>
auto TransferRegistry::locked(F&& f) {
  std::lock_guard lock(m_);
  try {
    return f();
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

core::Result<TransferRegistry::Flag> TransferRegistry::register_transfer(const std::string& id) {
  // Allocated before the lock is taken, so running out of memory here does not poison the
  // registry.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  return locked([&]() -> core::Result<Flag> {
    if (poisoned_) return core::err(kRegistryUnavailable);
    // try_emplace keeps an existing entry. Replacing it would leave the running transfer with a
    // flag that cancel can no longer reach.
    const bool inserted = flags_.try_emplace(id, flag).second;
    if (!inserted) return core::err("transferId is already active");
    return flag;
  });
}

core::Result<void> TransferRegistry::cancel(const std::string& id) {
  return locked([&]() -> core::Result<void> {
    if (poisoned_) return core::err(kRegistryUnavailable);
    const auto it = flags_.find(id);
    if (it == flags_.end()) return core::err("Transfer is not active; inspect its final state before retrying");
    // The record holds the same atomic, so its task sees the change at its next load without
    // taking the mutex.
    it->second->exchange(true);
    return {};
  });
}

void TransferRegistry::remove(const std::string& id) noexcept {
  // Neither the lock nor erase throws in practice; a destructor must not let either
  // escape anyway.
  try {
    std::lock_guard lock(m_);
    if (!poisoned_) flags_.erase(id);
  } catch (...) {
  }
}

void TransferRegistry::poison_for_tests() {
  std::lock_guard lock(m_);
  poisoned_ = true;
}

void TransferRegistry::clear_poison_for_tests() {
  std::lock_guard lock(m_);
  poisoned_ = false;
}

TransferProgress::Registration& TransferProgress::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // The entry held so far goes first; overwriting its id would leave it registered with no
    // owner. Clearing the source's `held_` below keeps its destructor from removing the entry just
    // taken over.
    release();
    id_ = std::move(o.id_);
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

void TransferProgress::Registration::release() noexcept {
  // `held_` is cleared before the removal, so an explicit release followed by the destructor
  // removes once. A second removal could drop a newer transfer that has since registered the same
  // id.
  if (!std::exchange(held_, false)) return;
  TransferRegistry::instance().remove(id_);
}

core::Result<TransferProgress> begin_transfer(core::EventSink* events, std::string session_id,
                                              std::optional<std::string> server_label, std::string direction,
                                              std::string source_path, std::string destination_path,
                                              std::string file_name, std::uint64_t total_bytes,
                                              std::optional<std::string> transfer_id, TransferClock clock) {
  if (transfer_id && !is_uuid_text(*transfer_id)) return core::err("transferId must be a UUID");
  std::string id = transfer_id ? std::move(*transfer_id) : core::uuid_v4();

  auto flag = TransferRegistry::instance().register_transfer(id);
  // Leaves before a Registration exists: one built for a duplicate id would remove the running
  // transfer's entry when destroyed.
  if (!flag) return core::err(flag.error());

  TransferProgress p;
  // Holding the entry first means any failure below still releases it.
  p.registration = TransferProgress::Registration(id);
  p.cancel_flag = std::move(*flag);
  p.events = events;
  p.clock = clock ? std::move(clock) : TransferClock(&Clock::now);
  p.started_at = p.clock();
  // Counting from the start makes the first throttled update wait a full interval, and its rate
  // covers all bytes since the start.
  p.last_emit_at = p.started_at;
  p.startedAtMs = wall_clock_ms();

  const bool label_usable = server_label && !core::trim_white_space(*server_label).empty();
  // The fallback copies `session_id`, so this must come before the move below. A usable label
  // keeps its surrounding spaces.
  p.serverLabel = label_usable ? std::move(*server_label) : session_id;
  p.transferId = std::move(id);
  p.sessionId = std::move(session_id);
  p.direction = std::move(direction);
  p.status = "running";
  p.sourcePath = std::move(source_path);
  p.destinationPath = std::move(destination_path);
  p.fileName = std::move(file_name);
  p.totalBytes = total_bytes;
  return p;
}

void emit_transfer_progress(const TransferProgress& p) noexcept {
  if (p.events == nullptr) return;
  try {
    // Building the payload allocates and may throw, so it sits inside the try with the emit: an
    // exception leaving a noexcept function ends the process. ordered_json keeps the keys in the
    // order written.
    nlohmann::ordered_json payload = {
        {"transferId", p.transferId},
        {"sessionId", p.sessionId},
        {"serverLabel", p.serverLabel},
        {"direction", p.direction},
        {"status", p.status},
        {"sourcePath", p.sourcePath},
        {"destinationPath", p.destinationPath},
        {"fileName", p.fileName},
        {"transferredBytes", p.transferredBytes},
        {"totalBytes", p.totalBytes},
        {"bytesPerSecond", p.bytesPerSecond},
        {"startedAtMs", p.startedAtMs},
        {"elapsedMs", p.elapsedMs},
        {"error", p.error ? nlohmann::ordered_json(*p.error) : nlohmann::ordered_json(nullptr)},
    };
    p.events->emit(kProgressEvent, payload);
  } catch (const std::exception& e) {
    log::warn(kSftpLogTarget, "[sftp_transfer] failed to emit progress: {}", e.what());
  } catch (...) {
    log::warn(kSftpLogTarget, "[sftp_transfer] failed to emit progress: {}", "unknown error");
  }
}

void update_transfer_progress(TransferProgress& p, std::uint64_t bytes) {
  // Stored before the throttle check, so a failure between two emissions still reports the newest
  // count.
  p.transferredBytes = bytes;
  const auto now = now_of(p);
  if (since(p.last_emit_at, now) < kEmitInterval) return;
  take_rate_sample(p, bytes, now);
  refresh_elapsed(p, now);
  emit_transfer_progress(p);
}

void complete_transfer(TransferProgress& p, std::uint64_t bytes) {
  p.transferredBytes = bytes;
  const auto now = now_of(p);
  take_rate_sample(p, bytes, now);
  refresh_elapsed(p, now);
  emit_transfer_progress(p);

  p.status = "completed";
  p.transferredBytes = bytes;
  if (p.totalBytes == 0) p.totalBytes = bytes;
  // The clock is read again because the emit above may have taken time.
  refresh_elapsed(p, now_of(p));
  emit_transfer_progress(p);
}

void fail_transfer(TransferProgress& p, const std::string& error) {
  // A set flag alone is not enough: a transfer that dies of a lost connection just after a cancel
  // request still reads "failed".
  const bool cancelled =
      transfer_is_cancelled(p) && error.find(TRANSFER_CANCELLED_MESSAGE) != std::string::npos;
  p.status = cancelled ? "cancelled" : "failed";
  p.error = error;
  refresh_elapsed(p, now_of(p));
  emit_transfer_progress(p);
}

void release_transfer(TransferProgress& p) noexcept { p.registration.release(); }

// A record without a flag, such as a default-constructed one, counts as not cancelled.
bool transfer_is_cancelled(const TransferProgress& p) { return p.cancel_flag && p.cancel_flag->load(); }

core::Result<void> cancel_transfer(const std::string& transfer_id) {
  return TransferRegistry::instance().cancel(transfer_id);
}

}  // namespace halvane::sftp
