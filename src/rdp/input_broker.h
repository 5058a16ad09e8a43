#pragma once
// The InputBroker: one-use agent input grants for native sessions and the operator's
// three input permissions. One per process, shared by the agent-control commands (which
// issue grants, switch the permissions and revoke) and native delivery (which takes a
// grant by its ticket and checks it twice: right after taking it and just before
// sending).
//
// Threads: the permission flags and the generation are atomics read without a lock.
// The grant table sits behind a std::mutex held only for the map edit itself, never
// across a wait, so issuing (runtime workers), taking (the UI thread) and revoking
// (either) may run at once. The generation is bumped while the lock is held, so a grant
// is stored either before a revocation (and removed by it) or after it (carrying the
// new generation).

#include "core/result.h"
#include "rdp/session_messages.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace halvane::rdp {

// The failure of a grant table left unusable by a holder that threw. A std::mutex
// cannot end up that way, so the broker never reports it; callers that cannot reach the
// broker at all report it.
inline constexpr const char* kInputBrokerUnavailable = "Input broker unavailable";
inline constexpr const char* kInputGrantMissing = "Input grant missing or already consumed";
inline constexpr const char* kInputGrantExpired = "Input grant expired";
inline constexpr const char* kInputApprovalRevoked = "INPUT_APPROVAL_REVOKED";
inline constexpr const char* kInputGrantCapacityExceeded = "Input grant capacity exceeded";

inline constexpr std::size_t kInputGrantCapacity = 32;
inline constexpr std::chrono::seconds kInputGrantLifetime{15};

// The monotonic clock the broker reads; tests hand in one they drive.
using InputBrokerClock = std::function<std::chrono::steady_clock::time_point()>;

struct GrantMouse {
  std::string button;
  std::int32_t x = 0, y = 0;
  std::int32_t delta = 0;  // 0 when the request gave none
};

// Keys, or one mouse action.
using GrantInput = std::variant<std::vector<NativeRdpKey>, GrantMouse>;

// One approved input, exactly as the operator approved it.
struct InputGrant {
  std::string request_id;  // the pending agent request it answers
  std::string session_id;  // the native session to receive it
  std::string frame_id;    // the capture frame the approval was decided on
  GrantInput input;
  std::chrono::steady_clock::time_point issued_at{};
  std::uint64_t generation = 0;      // the broker's generation when stored
  bool foreground_keyboard = false;  // keys approved for the foreground keyboard; never for mouse
};

struct InputBroker {
  explicit InputBroker(bool background_enabled) : background_enabled(background_enabled) {}
  std::mutex grants_m;
  std::unordered_map<std::string, std::shared_ptr<InputGrant>> grants;  // by ticket
  // Bumped by every revocation; only grows. A grant of another generation is void.
  std::atomic<std::uint64_t> revocation_generation{0};
  // The two foreground permissions live only in memory: every start has them off.
  std::atomic<bool> foreground_mouse_enabled{false};
  std::atomic<bool> foreground_keyboard_enabled{false};
  std::atomic<bool> background_enabled;
  // Set before the broker is shared; read by every operation without a lock.
  InputBrokerClock clock = [] { return std::chrono::steady_clock::now(); };
};

// Stores a grant for an approval and returns its ticket (a fresh UUID v4). Grants 15 s
// old or older are pruned first (one whose age cannot be computed, the clock reading
// earlier than its issue, is kept); with 32 still outstanding the issue fails with
// kInputGrantCapacityExceeded. The grant records the broker's clock and generation at
// the time it is stored; `foreground_keyboard_provider` counts only for keys. Throws
// std::runtime_error when the random source fails (nothing is stored then).
core::Result<std::string> issue_input_grant(InputBroker& broker, std::string request_id, std::string session_id,
                                            std::string frame_id, GrantInput input,
                                            bool foreground_keyboard_provider);

// Removes and returns the grant of `ticket`: the first attempt to deliver it uses it
// up, whatever that attempt's outcome. Fails with kInputGrantMissing when there is none
// (never issued, already taken, pruned or revoked).
core::Result<InputGrant> take_input_grant(InputBroker& broker, std::string_view ticket);

// Whether a taken grant may still be delivered; takes no lock. Fails with
// kInputGrantExpired once it is 15 s old (checked first, so an old grant that was also
// revoked reports expiry), else with kInputApprovalRevoked when a revocation came after
// its issue.
core::Result<void> check_input_grant(const InputBroker& broker, const InputGrant& grant);

// Voids every grant: the generation +1 (so a grant already taken fails its next check)
// and the table emptied.
void revoke_all_input_grants(InputBroker& broker);

}  // namespace halvane::rdp
