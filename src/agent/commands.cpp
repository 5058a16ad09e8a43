/*
 * Binds the front end's command names to the agent area's operations. A handler reads its
 * arguments, picks the shared states it needs out of the command context, runs the operation and
 * turns the outcome into an Answer, or into a thrown ipc::CommandError that carries the failure
 * text. The gate state, the input broker and the agent RDP table live in the context, so the
 * handlers keep nothing between calls. Connecting and probing are authorised here before any
 * network work starts; the other operations make their own checks or need none.
 */
#include "agent/commands.h"

#include "agent/agent_rdp_io.h"
#include "agent/background_sessions.h"
#include "agent/certificate_probe.h"
#include "agent/control_commands.h"
#include "agent/input_policy.h"
#include "core/runtime.h"
#include "rdp/known_certs.h"
#include "store/envelope.h"

namespace halvane::agent {

using boost::asio::awaitable;
using ipc::Answer;
using ipc::CommandContext;

namespace {

// The members are references into the context's states, so the bundle must not outlive the
// command. This one carries the event sink, for the two gate switches that announce what they
// revoke.
AgentStates states_of(CommandContext& c) {
  return AgentStates{c.state<AgentControlState>(), c.state<rdp::InputBroker>(), c.state<AgentRdpState>(), c.events()};
}

// The same three states without the event sink, as the ready, input and capture operations take
// them.
AgentStatesRef io_states_of(CommandContext& c) {
  return AgentStatesRef{c.state<AgentControlState>(), c.state<rdp::InputBroker>(), c.state<AgentRdpState>()};
}

// Lends the connection code pointers to what the context owns. Nothing is copied, so the app and
// whatever keeps these pointers depend on those objects staying alive.
rdp::RdpApp rdp_app_of(CommandContext& c) {
  rdp::RdpApp app;
  app.events = &c.events();
  app.runtime = &c.runtime();
  app.agent_control = &c.state<AgentControlState>();
  app.broker = &c.state<rdp::InputBroker>();
  app.certificates = &rdp::known_certificates();
  return app;
}

awaitable<Answer> agent_connect(CommandContext& c) {
  AgentConnectRequest r;
  const auto& a = c.args();
  r.request_id = a.get<std::string>("requestId");
  r.project_id = a.get<std::string>("projectId");
  r.instance_id = a.get<std::string>("instanceId");
  r.name = a.get<std::string>("name");
  r.host = a.get<std::string>("host");
  r.port = a.get<std::uint16_t>("port");
  r.username = a.get<std::string>("username");
  r.password = core::Wiped<std::string>(a.get<std::string>("password"));
  r.certificate_sha256 = a.get<std::string>("certificateSha256");
  auto& control = c.state<AgentControlState>();
  // The check uses r.request_id, so it has to come before r is moved into the connect call. A
  // refusal ends the command before a connection is attempted with the password.
  auto allowed = authorize_agent_rdp_operation(control, c.state<rdp::InputBroker>(), r.request_id, "rdp.agent.connect");
  if (!allowed) throw ipc::CommandError(allowed.error());
  auto connected = co_await rdp_agent_connect(rdp_app_of(c), c.state<AgentRdpState>(), std::move(r));
  if (!connected) throw ipc::CommandError(connected.error());
  co_return Answer::json(*connected);
}

// Bridges the two error styles: operations return a Result, while the command table expects a
// failure to be thrown. Success has no value to report and becomes a null answer.
Answer done(const core::Result<void>& r) {
  if (!r) throw ipc::CommandError(r.error());
  return Answer::null();
}

awaitable<Answer> set_background_enabled(CommandContext& c) {
  const bool enabled = c.args().get<bool>("enabled");
  auto& control = c.state<AgentControlState>();
  auto& broker = c.state<rdp::InputBroker>();
  // Only switching on is conditional. With control off or the app locked, enabled=true fails here
  // before the policy file is touched, while enabled=false still goes through.
  if (enabled && (!control.enabled.load() || control.locked.load()))
    throw ipc::CommandError(kEnableAndUnlockFirstText);
  const EncryptFn encrypt = [](std::span<const std::uint8_t> plain) { return store::encrypt_store_data(plain); };
  // Encryption and the file write block, so they run on the blocking pool instead of the
  // coroutine's thread. The lambda captures by reference, which holds because this coroutine stays
  // suspended, with its locals alive, until the work has finished.
  auto written = co_await core::run_blocking(c.runtime().blocking_pool(), [&] {
    return write_rdp_background_policy(broker, enabled, encrypt);
  });
  if (!written) throw ipc::CommandError(written.error());
  // Reached only once the file is written and the broker's flag is already false. If the write
  // failed, the throw above leaves both the flag and the sessions' readiness as they were.
  if (!enabled) co_await revoke_agent_rdp_readiness(c.state<AgentRdpState>());
  co_return Answer::null();
}

}  // namespace

void register_agent_commands(ipc::CommandTable& t) {
  // Handlers added with add_task are coroutines and may wait; those added with add_inline return
  // their Answer directly and so must not need to wait. The lambdas capture nothing, so a
  // suspended handler depends only on the context reference it was given.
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
    // Both are optional. When both are given the error wins, and when neither is given the agent
    // receives a null result.
    auto result = c.args().opt<nlohmann::json>("result");
    auto error = c.args().opt<std::string>("error");
    auto& control = c.state<AgentControlState>();
    // A request that was already answered, drained or timed out comes back as a failure here, so
    // the front end learns that its answer reached nobody.
    auto r = co_await resolve_agent_control_request(control, std::move(request_id), std::move(result),
                                                    std::move(error));
    co_return done(r);
  });
  t.add_inline("get_rdp_input_policy", [](CommandContext& c) {
    return Answer::json(rdp_input_policy(c.state<rdp::InputBroker>()));
  });
  t.add_inline("set_rdp_foreground_mouse_enabled", [](CommandContext& c) {
    const bool enabled = c.args().get<bool>("enabled");
    // May fail when switching on, because that needs agent control enabled. Either successful
    // change also voids the outstanding grants, so inputs approved earlier must be approved again.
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
  t.add_task("rdp_agent_probe", [](CommandContext& c) -> awaitable<Answer> {
    auto request_id = c.args().get<std::string>("requestId");
    auto host = c.args().get<std::string>("host");
    const auto port = c.args().get<std::uint16_t>("port");
    // Checked under the operation name that agent_connect also uses, so one pending connect
    // request covers looking at the certificate and then connecting. The fingerprint answered here
    // has the form of a SHA-256 digest, as agent_connect takes in certificateSha256.
    auto allowed = authorize_agent_rdp_operation(c.state<AgentControlState>(), c.state<rdp::InputBroker>(), request_id,
                                                 "rdp.agent.connect");
    if (!allowed) throw ipc::CommandError(allowed.error());
    auto fingerprint = co_await probe_rdp_certificate(std::move(host), port);
    if (!fingerprint) throw ipc::CommandError(fingerprint.error());
    co_return Answer::string(*fingerprint);
  });
  t.add_task("rdp_agent_connect", agent_connect);
  t.add_task("rdp_agent_sessions", [](CommandContext& c) -> awaitable<Answer> {
    auto list = co_await rdp_agent_sessions(c.state<AgentRdpState>());
    co_return Answer::json(list);
  });
  t.add_task("rdp_agent_close", [](CommandContext& c) -> awaitable<Answer> {
    auto session_id = c.args().get<std::string>("sessionId");
    // Closing reports no outcome, so the front end gets null whatever state the session was in.
    co_await rdp_agent_close(c.state<AgentRdpState>(), std::move(session_id));
    co_return Answer::null();
  });
  t.add_task("rdp_agent_ready", [](CommandContext& c) -> awaitable<Answer> {
    auto session_id = c.args().get<std::string>("sessionId");
    auto frame_id = c.args().get<std::string>("frameId");
    const bool enabled = c.args().get<bool>("enabled");
    auto r = co_await rdp_agent_ready(io_states_of(c), std::move(session_id), std::move(frame_id), enabled);
    co_return done(r);
  });
  t.add_task("rdp_agent_input", [](CommandContext& c) -> awaitable<Answer> {
    auto session_id = c.args().get<std::string>("sessionId");
    auto frame_id = c.args().get<std::string>("frameId");
    // The reader turns the JSON into a typed input before the operation starts, so a malformed
    // input never reaches the session.
    auto input = c.args().get_with("input", read_agent_input);
    auto request_id = c.args().opt<std::string>("requestId");
    auto receipt = co_await rdp_agent_input(io_states_of(c), std::move(session_id), std::move(frame_id),
                                            std::move(input), std::move(request_id));
    if (!receipt) throw ipc::CommandError(receipt.error());
    co_return Answer::json(*receipt);
  });
  t.add_task("rdp_agent_capture", [](CommandContext& c) -> awaitable<Answer> {
    auto session_id = c.args().get<std::string>("sessionId");
    auto request_id = c.args().opt<std::string>("requestId");
    auto captured = co_await rdp_agent_capture(io_states_of(c), c.runtime(), std::move(session_id), std::move(request_id));
    if (!captured) throw ipc::CommandError(captured.error());
    co_return Answer::json(*captured);
  });
  t.add_task("grant_rdp_input", [](CommandContext& c) -> awaitable<Answer> {
    GrantRequest request;
    request.request_id = c.args().get<std::string>("requestId");
    request.session_id = c.args().get<std::string>("sessionId");
    request.frame_id = c.args().get<std::string>("frameId");
    request.input = c.args().get_with("input", read_grant_input);
    request.expected_foreground_keyboard = c.args().get<bool>("expectedForegroundKeyboard");
    // The ticket is the only handle to the stored grant. It is returned as a plain string, and the
    // approval, permission and mode checks all happen inside this call.
    auto ticket = grant_rdp_input(c.state<AgentControlState>(), c.state<rdp::InputBroker>(), std::move(request));
    if (!ticket) throw ipc::CommandError(ticket.error());
    co_return Answer::string(*ticket);
  });
}

}  // namespace halvane::agent
