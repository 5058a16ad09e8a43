#include "remote/state.h"

namespace halvane::remote {

AnsibleState::AnsibleState()
    : pool(std::make_shared<Pool>()),
      connect_limiter(std::make_shared<core::AsyncSemaphore>(kBatchConnectPermits)),
      exec_limiter(std::make_shared<core::AsyncSemaphore>(kBatchExecPermits)) {}

}  // namespace halvane::remote
