#pragma once
// Registered SFTP transfers: the process-wide registry of in-flight transfer ids with
// their cancel flags, the progress record of one transfer, and the operations that
// start, report, end and release it.
//
// A transfer's calls come in this order: begin_transfer, the first
// emit_transfer_progress, any number of update_transfer_progress and further
// emit_transfer_progress calls, exactly one of complete_transfer or fail_transfer,
// then release_transfer (which the record's destructor also runs). Progress goes to
// the page as the event "sftp-transfer-progress": at the start, at most once every
// 200 ms while bytes flow, and at the end.
//
// Threads: a TransferProgress belongs to the one task that runs its transfer and is
// not locked; only its cancel flag is shared, with the registry. cancel_transfer runs
// on the command-dispatch thread. The registry's mutex is held only for one lookup,
// insertion or removal, so none of these calls waits on I/O and any thread may make
// them, the GTK thread included.

#include "core/events.h"
#include "core/result.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace halvane::sftp {

// The text a transfer stops with once it sees its cancel flag; fail_transfer reports
// "cancelled" only when the error holds it (callers may wrap it) and the flag is set.
inline constexpr char TRANSFER_CANCELLED_MESSAGE[] = "SFTP_TRANSFER_CANCELLED: partial destination retained";

// The monotonic clock a record reads; tests hand in one they drive.
using TransferClock = std::function<std::chrono::steady_clock::time_point()>;

// The file name a progress record shows: the last component of `path`, separated by
// '/' or '\', with trailing separators ignored; "transfer" when nothing is left.
std::string transfer_file_name(std::string_view path);

// Transfer id (the text exactly as registered) -> cancel flag, for the transfers in
// flight. One per process, created on first use.
//
// An exception escaping while the lock is held (an allocation failure on insertion)
// poisons the registry for good: from then on register and cancel fail with
// "Transfer registry unavailable" and remove does nothing, since the map may be half
// updated.
class TransferRegistry {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;

  static TransferRegistry& instance();

  // A fresh flag (false) for `id`. Fails with "Transfer registry unavailable" or
  // "transferId is already active" (the registered transfer is left as it is). An
  // exception thrown by the insertion poisons the registry and propagates.
  core::Result<Flag> register_transfer(const std::string& id);
  // Sets the flag of `id` (exact text). Fails with "Transfer registry unavailable" or
  // "Transfer is not active; inspect its final state before retrying".
  core::Result<void> cancel(const std::string& id);
  // Drops the entry of `id`; does nothing when poisoned or when there is none.
  void remove(const std::string& id) noexcept;

  // Nothing in normal use poisons the registry; these let tests see what it does then.
  // Clearing the poison keeps the entries, so a test can see what a poisoned remove
  // left in place.
  void poison_for_tests();
  void clear_poison_for_tests();

 private:
  TransferRegistry() = default;
  template <class F>
  auto locked(F&& f);

  std::mutex m_;
  std::unordered_map<std::string, Flag> flags_;
  bool poisoned_ = false;
};

// The state of one transfer. The fields up to `error` are what each event reports, in
// this order; the rest is bookkeeping. Move-only: the record holds its registry entry
// and drops it when destroyed (however the transfer ended, also when abandoned
// half-way); a moved-from record holds nothing.
struct TransferProgress {
  std::string transferId;
  std::string sessionId;
  std::string serverLabel;
  std::string direction;  // "upload" or "download"
  std::string status;     // "running", "completed", "failed" or "cancelled"
  std::string sourcePath;
  std::string destinationPath;
  std::string fileName;
  std::uint64_t transferredBytes = 0;
  std::uint64_t totalBytes = 0;  // 0 while unknown
  double bytesPerSecond = 0.0;
  std::uint64_t startedAtMs = 0;  // wall clock, since the Unix epoch
  std::uint64_t elapsedMs = 0;    // from registration to the last refresh
  std::optional<std::string> error;

  core::EventSink* events = nullptr;  // may be null: nothing is emitted
  TransferClock clock;
  std::chrono::steady_clock::time_point started_at{};
  std::chrono::steady_clock::time_point last_emit_at{};
  std::uint64_t last_emit_bytes = 0;
  double smoothed_rate = 0.0;
  TransferRegistry::Flag cancel_flag;

  // The record's hold on its registry entry: released once, by release_transfer or
  // at destruction, and handed over by a move.
  class Registration {
   public:
    Registration() = default;
    explicit Registration(std::string id) : id_(std::move(id)), held_(true) {}
    Registration(Registration&& o) noexcept : id_(std::move(o.id_)), held_(std::exchange(o.held_, false)) {}
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { release(); }
    void release() noexcept;

   private:
    std::string id_;
    bool held_ = false;
  };
  Registration registration;

  TransferProgress() = default;
  TransferProgress(TransferProgress&&) noexcept = default;
  TransferProgress& operator=(TransferProgress&&) noexcept = default;
  TransferProgress(const TransferProgress&) = delete;
  TransferProgress& operator=(const TransferProgress&) = delete;
  ~TransferProgress() = default;  // Registration's destructor releases the entry
};

// Registers a transfer and builds its record (status "running", zero counts, rate and
// elapsed time, no error); emits nothing, the caller sends the first event. A given
// `transfer_id` must be a UUID in one of its standard text forms (32 hex digits,
// 8-4-4-4-12, that in braces, "urn:uuid:" + 8-4-4-4-12; hex digits of either case) and
// is stored unchanged, so two spellings of one UUID are two transfers; without one a
// random version-4 UUID is generated. `server_label` is kept unless it is absent or
// all white space, when the session id stands in. `clock` defaults to steady_clock.
// Fails, registering nothing, with "transferId must be a UUID" (checked first),
// "Transfer registry unavailable" or "transferId is already active". Throws
// std::runtime_error when the random source fails.
core::Result<TransferProgress> begin_transfer(core::EventSink* events, std::string session_id,
                                              std::optional<std::string> server_label, std::string direction,
                                              std::string source_path, std::string destination_path,
                                              std::string file_name, std::uint64_t total_bytes,
                                              std::optional<std::string> transfer_id, TransferClock clock = {});

// Sends the reported fields as they stand. A payload that cannot be built is logged
// as a warning and dropped; the transfer never fails because of it.
void emit_transfer_progress(const TransferProgress& progress) noexcept;

// Records `bytes` and, once 200 ms have passed since the last emission, folds the
// bytes moved since then into the smoothed rate (weight 0.3 on the newest sample; a
// stall leaves the rate as it was) and emits.
void update_transfer_progress(TransferProgress& progress, std::uint64_t bytes);

// Ends a transfer with two events: a last "running" one with the final count and rate
// (taken without the throttle, however short the interval), then "completed"; a
// totalBytes still 0 becomes the final count.
void complete_transfer(TransferProgress& progress, std::uint64_t bytes);

// Ends a transfer with one event carrying `error`: "cancelled" when the cancel flag is
// set and `error` contains TRANSFER_CANCELLED_MESSAGE, otherwise "failed". Counts and
// rate keep their last values.
void fail_transfer(TransferProgress& progress, const std::string& error);

// Drops the transfer's registry entry; later calls do nothing. Emits nothing.
void release_transfer(TransferProgress& progress) noexcept;

bool transfer_is_cancelled(const TransferProgress& progress);

// The command sftp_cancel_transfer: asks the transfer to stop at its next check point.
// Succeeds for a registered id, also again before the transfer notices. Fails with
// "Transfer is not active; inspect its final state before retrying" (unknown or
// already released) or "Transfer registry unavailable".
core::Result<void> cancel_transfer(const std::string& transfer_id);

}  // namespace halvane::sftp
