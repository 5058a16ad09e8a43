#pragma once
// The gateway lifecycle flag, injected as `lifecycle` into the gateway commands.

#include <atomic>

namespace halvane::connector {

struct OpenClawGatewayLifecycleState {
  std::atomic<bool> starting{false};
};

}  // namespace halvane::connector
