#include "bridge/state.h"

#include "core/log.h"
#include "core/text.h"
#include "safety/secret_redaction.h"

#include <algorithm>

namespace halvane::bridge {

namespace {

std::string one_line_preview(const std::string& command, std::size_t chars) {
  std::string line = command;
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::replace(line.begin(), line.end(), '\r', ' ');
  return std::string(core::first_chars(safety::redact_command_for_log(line), chars));
}

}  // namespace

asio::awaitable<void> OpenClawBridgeState::record_bridge_history(const std::string& session_id,
                                                                 const std::string& command, const std::string&,
                                                                 const std::optional<std::string>&, std::uint64_t) {
  bool known = false;
  {
    auto held = co_await sessions.lock.lock();
    known = sessions.value.count(session_id) != 0;
  }
  // The bridge's session registry is not built yet, so no session is ever known and
  // nothing is recorded; the registry and the history entries come with the bridge.
  if (!known)
    log::warn(kBridgeLogTarget, "[bridge-history] skip record: session={} not found cmd={}",
              core::escape_control_chars(session_id), one_line_preview(command, 80));
}

}  // namespace halvane::bridge
