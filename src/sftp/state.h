#pragma once
// SftpState: per-session SFTP bookkeeping, seven tables keyed by session id, each
// behind its own asynchronous lock. The command-execution ladder of the terminal area
// reads and sets the two route flags (separate-only, exec-blocked).

#include "core/locked.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace halvane::sftp {

struct SftpHandle;
struct ConnectTarget;
struct SharedTransport;

struct SftpState {
  template <class V>
  using Map = core::AsyncLocked<std::unordered_map<std::string, V>>;
  using Set = core::AsyncLocked<std::unordered_set<std::string>>;

  Map<std::shared_ptr<SftpHandle>> handles;              // cached SFTP channels
  Map<std::shared_ptr<ConnectTarget>> targets;           // connection requests for dedicated connections
  Map<std::shared_ptr<core::AsyncMutex>> open_locks;     // one opening at a time per session
  Map<std::shared_ptr<core::AsyncMutex>> exec_locks;     // separate-connection command execution
  Map<std::shared_ptr<SharedTransport>> shared_transports;  // the terminal's live connection
  Set separate_only;
  Set exec_blocked;
};

}  // namespace halvane::sftp
