#pragma once
// The gateway lifecycle flag, injected as `lifecycle` into the gateway commands.

#include <atomic>

namespace halvane::store {

struct OpenClawGatewayLifecycleState {
  std::atomic<bool> starting{false};
};

}  // namespace halvane::store
