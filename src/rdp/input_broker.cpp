#include "rdp/input_broker.h"

#include "core/uuid.h"

#include <utility>

namespace halvane::rdp {

namespace {

using std::chrono::steady_clock;

// A grant issued after `now` (a clock set back) has a negative age, so it is neither
// pruned nor reported expired: its age cannot be trusted either way.
bool lived_out(steady_clock::time_point issued_at, steady_clock::time_point now) {
  return now - issued_at >= kInputGrantLifetime;
}

}  // namespace

core::Result<std::string> issue_input_grant(InputBroker& broker, std::string request_id, std::string session_id,
                                            std::string frame_id, GrantInput input,
                                            bool foreground_keyboard_provider) {
  // Drawn before the lock so the table is never held across a read of the random
  // source; an issue refused for capacity merely wastes it.
  std::string ticket = core::uuid_v4();
  const bool foreground_keyboard =
      foreground_keyboard_provider && std::holds_alternative<std::vector<NativeRdpKey>>(input);
  auto grant = std::make_shared<InputGrant>(InputGrant{std::move(request_id), std::move(session_id),
                                                       std::move(frame_id), std::move(input), {}, 0,
                                                       foreground_keyboard});
  std::lock_guard g(broker.grants_m);
  const auto now = broker.clock();
  std::erase_if(broker.grants, [&](const auto& entry) { return lived_out(entry.second->issued_at, now); });
  if (broker.grants.size() >= kInputGrantCapacity) return core::err(kInputGrantCapacityExceeded);
  grant->issued_at = now;
  grant->generation = broker.revocation_generation.load();
  broker.grants.insert_or_assign(ticket, std::move(grant));
  return ticket;
}

core::Result<InputGrant> take_input_grant(InputBroker& broker, std::string_view ticket) {
  std::shared_ptr<InputGrant> grant;
  {
    std::lock_guard g(broker.grants_m);
    const auto it = broker.grants.find(std::string(ticket));
    if (it == broker.grants.end()) return core::err(kInputGrantMissing);
    grant = std::move(it->second);
    broker.grants.erase(it);
  }
  return std::move(*grant);
}

core::Result<void> check_input_grant(const InputBroker& broker, const InputGrant& grant) {
  if (lived_out(grant.issued_at, broker.clock())) return core::err(kInputGrantExpired);
  if (grant.generation != broker.revocation_generation.load()) return core::err(kInputApprovalRevoked);
  return {};
}

void revoke_all_input_grants(InputBroker& broker) {
  std::lock_guard g(broker.grants_m);
  broker.revocation_generation.fetch_add(1);
  broker.grants.clear();
}

}  // namespace halvane::rdp
