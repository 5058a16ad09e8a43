#include "agent/commands.h"

#include "agent/control_commands.h"
#include "agent/input_policy.h"
#include "core/runtime.h"
#include "store/envelope.h"

namespace halvane::agent {

using boost::asio::awaitable;
using ipc::Answer;
using ipc::CommandContext;

namespace {

AgentStates states_of(CommandContext& c) {
  return AgentStates{c.state<AgentControlState>(), c.state<rdp::InputBroker>(), c.state<AgentRdpState>(), c.events()};
}

Answer done(const core::Result<void>& r) {
  if (!r) throw ipc::CommandError(r.error());
  return Answer::null();
}

awaitable<Answer> set_background_enabled(CommandContext& c) {
  const bool enabled = c.args().get<bool>("enabled");
  auto& control = c.state<AgentControlState>();
  auto& broker = c.state<rdp::InputBroker>();
  if (enabled && (!control.enabled.load() || control.locked.load()))
    throw ipc::CommandError(kEnableAndUnlockFirstText);
  const EncryptFn encrypt = [](std::span<const std::uint8_t> plain) { return store::encrypt_store_data(plain); };
  auto written = co_await core::run_blocking(c.runtime().blocking_pool(), [&] {
    return write_rdp_background_policy(broker, enabled, encrypt);
  });
  if (!written) throw ipc::CommandError(written.error());
  if (!enabled) co_await revoke_agent_rdp_readiness(c.state<AgentRdpState>());
  co_return Answer::null();
}

}  // namespace

void register_agent_commands(ipc::CommandTable& t) {
  t.add_task("set_agent_control_enabled", [](CommandContext& c) -> awaitable<Answer> {
    const bool enabled = c.args().get<bool>("enabled");
    co_await set_agent_control_enabled(states_of(c), enabled);
    co_return Answer::null();
  });
  t.add_task("set_agent_control_locked", [](CommandContext& c) -> awaitable<Answer> {
    const bool locked = c.args().get<bool>("locked");
    co_await set_agent_control_locked(states_of(c), locked);
    co_return Answer::null();
  });
  t.add_task("resolve_agent_control_request", [](CommandContext& c) -> awaitable<Answer> {
    auto request_id = c.args().get<std::string>("requestId");
    auto result = c.args().opt<nlohmann::json>("result");
    auto error = c.args().opt<std::string>("error");
    auto& control = c.state<AgentControlState>();
    auto r = co_await resolve_agent_control_request(control, std::move(request_id), std::move(result),
                                                    std::move(error));
    co_return done(r);
  });
  t.add_inline("get_rdp_input_policy", [](CommandContext& c) {
    return Answer::json(rdp_input_policy(c.state<rdp::InputBroker>()));
  });
  t.add_inline("set_rdp_foreground_mouse_enabled", [](CommandContext& c) {
    const bool enabled = c.args().get<bool>("enabled");
    return done(set_foreground_mouse_enabled(c.state<AgentControlState>(), c.state<rdp::InputBroker>(), enabled));
  });
  t.add_inline("set_rdp_foreground_keyboard_enabled", [](CommandContext& c) {
    const bool enabled = c.args().get<bool>("enabled");
    return done(set_foreground_keyboard_enabled(c.state<AgentControlState>(), c.state<rdp::InputBroker>(), enabled));
  });
  t.add_inline("revoke_rdp_input_grants", [](CommandContext& c) {
    rdp::revoke_all_input_grants(c.state<rdp::InputBroker>());
    return Answer::null();
  });
  t.add_task("set_rdp_background_enabled", set_background_enabled);
  t.add_task("grant_rdp_input", [](CommandContext& c) -> awaitable<Answer> {
    GrantRequest request;
    request.request_id = c.args().get<std::string>("requestId");
    request.session_id = c.args().get<std::string>("sessionId");
    request.frame_id = c.args().get<std::string>("frameId");
    request.input = c.args().get_with("input", read_grant_input);
    request.expected_foreground_keyboard = c.args().get<bool>("expectedForegroundKeyboard");
    auto ticket = grant_rdp_input(c.state<AgentControlState>(), c.state<rdp::InputBroker>(), std::move(request));
    if (!ticket) throw ipc::CommandError(ticket.error());
    co_return Answer::string(*ticket);
  });
}

}  // namespace halvane::agent
