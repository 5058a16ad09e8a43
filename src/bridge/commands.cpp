/*
 * Connects the front end's command names to the bridge functions. Each handler reads its
 * arguments, fetches the shared states from the command context, awaits or calls one bridge
 * function and turns the result into an Answer. Functions that report failure through a Result
 * have it rethrown as a CommandError, which is how the failure text leaves the handler. The
 * handlers keep no state of their own apart from the captured hooks.
 */
#include "bridge/commands.h"

#include "bridge/bridge_start.h"
#include "bridge/exec_routes.h"
#include "bridge/history.h"
#include "bridge/session_registry.h"
#include "bridge/sudo.h"

namespace halvane::bridge {

using boost::asio::awaitable;
using ipc::Answer;
using ipc::CommandContext;

namespace {

// The lock layer needs agent control's state; without it the bridge does not start
// rather than serve its terminal routes unguarded.
std::shared_ptr<control::AgentControlState> control_state(CommandContext& c) {
  auto s = c.shared_state<control::AgentControlState>();
  if (!s) throw ipc::CommandError("Agent control state unavailable; the bridge cannot start");
  return s;
}

}  // namespace

void register_bridge_commands(ipc::CommandTable& t, BridgeCommandHooks hooks) {
  // The hooks are captured by value because the handler runs after register_bridge_commands has
  // returned.
  t.add_task("ensure_openclaw_bridge_started", [hooks](CommandContext& c) -> awaitable<Answer> {
    BridgeContext context;
    // Shared pointers are used here because the serving task started below goes on after this
    // command has answered. `events` and `runtime` are plain addresses, so those objects must
    // outlive whatever keeps the context.
    context.state = c.shared_state<OpenClawBridgeState>();
    context.ssh = c.shared_state<remote::SshState>();
    context.control = control_state(c);
    context.events = &c.events();
    context.runtime = &c.runtime();
    StartOptions options;
    options.router.terminal_routes = hooks.terminal_routes;
    // Calling an empty std::function throws, so the routes are fetched only when a hook was given.
    if (hooks.agent_routes) options.router.agent_routes = hooks.agent_routes();
    auto& sftp = c.state<sftp::SftpState>();
    auto started = co_await ensure_openclaw_bridge_started(context, sftp, options);
    if (!started) throw ipc::CommandError(started.error());
    co_return Answer::json(nlohmann::json(true));
  });
  t.add_task("sync_openclaw_bridge_sessions", [](CommandContext& c) -> awaitable<Answer> {
    auto sessions = c.args().get_with("sessions", read_session_list);
    auto& state = c.state<OpenClawBridgeState>();
    auto& sftp = c.state<sftp::SftpState>();
    co_await sync_bridge_sessions(state, sftp, sessions);
    co_return Answer::null();
  });
  t.add_task("pin_openclaw_bridge_sessions", [](CommandContext& c) -> awaitable<Answer> {
    co_await pin_bridge_sessions(c.state<OpenClawBridgeState>());
    co_return Answer::null();
  });
  t.add_task("unpin_openclaw_bridge_sessions", [](CommandContext& c) -> awaitable<Answer> {
    co_await unpin_bridge_sessions(c.state<OpenClawBridgeState>());
    co_return Answer::null();
  });
  t.add_task("resolve_openclaw_bridge_password", [](CommandContext& c) -> awaitable<Answer> {
    auto request_id = c.args().get<std::string>("requestId");
    // The password is optional: a request without one still reaches the resolver, as an empty
    // optional, while `requestId` is required.
    auto password = c.args().opt<std::string>("password");
    auto& state = c.state<OpenClawBridgeState>();
    auto r = co_await resolve_openclaw_bridge_password(state, request_id, password);
    if (!r.ok()) throw ipc::CommandError(r.error());
    co_return Answer::null();
  });
  t.add_task("resolve_openclaw_bridge_approval", [](CommandContext& c) -> awaitable<Answer> {
    auto request_id = c.args().get<std::string>("requestId");
    // Both answers of the operator take this path; `approved` is required, so a missing value is
    // not read as a refusal.
    bool approved = c.args().get<bool>("approved");
    auto& state = c.state<OpenClawBridgeState>();
    auto r = co_await resolve_openclaw_bridge_approval(state, request_id, approved);
    if (!r.ok()) throw ipc::CommandError(r.error());
    co_return Answer::null();
  });
  t.add_task("set_bridge_block_exec", [](CommandContext& c) -> awaitable<Answer> {
    bool blocked = c.args().get<bool>("blocked");
    // A plain call, not a coroutine, so the switch has been set by the time the front end gets its
    // null answer.
    set_bridge_block_exec(c.state<OpenClawBridgeState>(), blocked);
    co_return Answer::null();
  });
  t.add_task("get_openclaw_bridge_history", [](CommandContext& c) -> awaitable<Answer> {
    // Without `sinceSeq` the search starts from 0, which asks for the entries above sequence 0.
    std::uint64_t since = c.args().opt<std::uint64_t>("sinceSeq").value_or(0);
    auto json = co_await bridge_history_json(c.state<OpenClawBridgeState>(), since);
    // The history arrives as JSON text already, so it is passed on raw instead of being encoded a
    // second time.
    co_return Answer::raw(std::move(json));
  });
}

}  // namespace halvane::bridge
