/*
 * Binds the front end's connector command names to coroutines that read the arguments, call into
 * the connector and wrap the outcome in an Answer. A failed Result leaves a handler as a thrown
 * CommandError, in several of them by way of or_fail. The chat and collaborative-chat commands
 * just build a JSON body and pass it to a shared RPC or HTTP helper. Handlers share
 * ConnectorAppState, fetched from the command context, and the time limits come from there too
 * when registered.
 */
#include "connector/commands.h"

#include "connector/collab_chat.h"
#include "connector/config.h"
#include "connector/device_identity.h"
#include "connector/gateway_status.h"
#include "connector/lifecycle_state.h"
#include "connector/prepare_connect.h"
#include "connector/state.h"
#include "core/runtime.h"
#include "platform/system_info.h"

namespace halvane::connector {

using boost::asio::awaitable;
using ipc::Answer;
using ipc::CommandContext;
using ipc::CommandError;
using nlohmann::json;

namespace {

// Returns a copy, so a handler works with one set of limits for its whole run; with no registered
// object the struct's defaults apply.
ConnectorTimings timings_of(CommandContext& c) {
  auto t = c.shared_state<ConnectorTimings>();
  return t ? *t : ConnectorTimings{};
}

// Handlers call this before their first co_await, so a malformed config fails the command before
// any connector work begins.
ConnectorConfig config_argument(CommandContext& c) {
  return c.args().get_with("config", [](const json& v) { return read_connector_config(v); });
}

// Takes the result by value and moves the payload out, which is why callers pass it with
// std::move. The exception travels through the handler's coroutine to whoever awaits it.
template <class T>
T or_fail(core::Result<T> r) {
  if (!r) throw CommandError(r.error());
  return std::move(r.value());
}

awaitable<Answer> start_command(CommandContext& c) {
  ConnectorConfig config = config_argument(c);
  auto& state = c.state<ConnectorAppState>();
  ConnectorTimings timings = timings_of(c);
  auto started = co_await connector_start(state, std::move(config), c.runtime(), &c.events(), timings.lifecycle);
  if (!started) throw CommandError(started.error());
  co_return Answer::null();
}

// Answers null once connector_stop has finished, so the front end can take the answer as the end
// of the stop.
awaitable<Answer> stop_command(CommandContext& c) {
  ConnectorTimings timings = timings_of(c);
  co_await connector_stop(c.state<ConnectorAppState>(), timings.lifecycle);
  co_return Answer::null();
}

// The status is copied first and the JSON built from that copy, so later changes to the live
// status cannot mix into one answer.
awaitable<Answer> status_command(CommandContext& c) {
  ConnectorStatus s = co_await copy_status(*c.state<ConnectorAppState>().status);
  co_return Answer::json(connector_status_json(s));
}

// May create the identity file on first use. Loading waits on locks and does file I/O, so it runs
// on the blocking pool and does not hold up the runtime. The lambda may capture the path by
// reference because this coroutine's frame keeps it alive until the co_await returns.
awaitable<Answer> device_id_command(CommandContext& c) {
  auto path = device_identity_path();
  auto identity = co_await core::run_blocking(c.runtime().blocking_pool(),
                                              [&path] { return load_or_create_device_identity(path); });
  if (!identity) throw CommandError(identity.error());
  co_return Answer::string(identity->device_id);
}

// An empty name is the platform call's sign of failure and becomes an error, not an empty answer.
awaitable<Answer> hostname_command(CommandContext&) {
  std::string name = platform::host_name();
  if (name.empty()) throw CommandError("Failed to get hostname: the system gave no host name");
  co_return Answer::string(name);
}

// Serves both the probe and the pairing command, which differ in the success text and the two
// flags. The config comes from the call's own argument, not from the stored state, unlike
// rpc_command and http_command.
awaitable<Answer> handshake_command(CommandContext& c, std::string success, bool pairing, bool prefer_device) {
  ConnectorConfig config = config_argument(c);
  ConnectorTimings timings = timings_of(c);
  auto r = co_await gateway_handshake(std::move(config), std::move(success), pairing, prefer_device,
                                      c.runtime().blocking_pool(), timings.one_shot);
  co_return Answer::string(or_fail(std::move(r)));
}

awaitable<Answer> test_ws_command(CommandContext& c) {
  std::string url = c.args().get<std::string>("url");
  ConnectorTimings timings = timings_of(c);
  auto r = co_await test_gateway_ws(std::move(url), timings.one_shot);
  co_return Answer::string(or_fail(std::move(r)));
}

// The arguments are all read before the call, so a bad one ends the command before
// prepare_gateway_connect runs.
awaitable<Answer> prepare_command(CommandContext& c) {
  PrepareRequest req;
  req.role = c.args().get<std::string>("role");
  req.scopes = c.args().get<std::vector<std::string>>("scopes");
  req.nonce = c.args().get<std::string>("nonce");
  req.client_id = c.args().get<std::string>("clientId");
  req.client_mode = c.args().get<std::string>("clientMode");
  auto r = co_await prepare_gateway_connect(c.state<ConnectorAppState>(), std::move(req), c.runtime().blocking_pool());
  co_return Answer::json(or_fail(std::move(r)));
}

// The view is turned into an owned string, so nothing that runs across a suspension depends on the
// caller's characters.
awaitable<Answer> rpc_command(CommandContext& c, std::string_view method_name, json params) {
  std::string method(method_name);
  ConnectorTimings timings = timings_of(c);
  auto r = co_await gateway_rpc(c.state<ConnectorAppState>(), std::move(method), std::move(params),
                                c.runtime().blocking_pool(), timings.one_shot);
  co_return Answer::json(or_fail(std::move(r)));
}

// Absent limits are filled in here, so a call with just a session key asks for 160 entries and
// 4000 characters. Given values pass on without clamping.
awaitable<Answer> chat_history_command(CommandContext& c) {
  json params = {{"sessionKey", c.args().get<std::string>("sessionKey")},
                 {"limit", c.args().opt<std::uint32_t>("limit").value_or(160)},
                 {"maxChars", c.args().opt<std::uint32_t>("maxChars").value_or(4000)}};
  co_return co_await rpc_command(c, "chat.history", std::move(params));
}

// An absent label is sent as an explicit null, so the key is present in every request.
awaitable<Answer> chat_inject_command(CommandContext& c) {
  auto label = c.args().opt<std::string>("label");
  json params = {{"sessionKey", c.args().get<std::string>("sessionKey")},
                 {"message", c.args().get<std::string>("message")},
                 {"label", label ? json(*label) : json(nullptr)}};
  co_return co_await rpc_command(c, "chat.inject", std::move(params));
}

// Takes no ConnectorTimings: gateway_http_request sets its own time limit.
awaitable<Answer> http_command(CommandContext& c, std::string_view route_path, json body) {
  std::string route(route_path);
  auto r = co_await gateway_http_request(c.state<ConnectorAppState>(), std::move(route), std::move(body));
  co_return Answer::json(or_fail(std::move(r)));
}

awaitable<Answer> collab_send_command(CommandContext& c) {
  auto text_or_null = [&](const char* key) {
    auto v = c.args().opt<std::string>(key);
    return v ? json(*v) : json(nullptr);
  };
  // The test is on the optional and not on its value, so a createdAt of 0 is sent as 0 and an
  // absent one as null.
  auto created = c.args().opt<std::uint64_t>("createdAt");
  json body = {{"roomId", c.args().get<std::string>("roomId")},
               {"sender", c.args().get<std::string>("sender")},
               {"senderId", text_or_null("senderId")},
               {"body", c.args().get<std::string>("body")},
               {"messageId", text_or_null("messageId")},
               {"createdAt", created ? json(*created) : json(nullptr)}};
  co_return co_await http_command(c, "/vyr-ssh-bridge/collab/chat/send", std::move(body));
}

awaitable<Answer> collab_history_command(CommandContext& c) {
  json body = {{"roomId", c.args().get<std::string>("roomId")},
               {"limit", c.args().opt<std::uint32_t>("limit").value_or(160)}};
  co_return co_await http_command(c, "/vyr-ssh-bridge/collab/chat/history", std::move(body));
}

}  // namespace

// The names are what the front end calls by, so renaming one here breaks its callers. The
// coroutine lambdas capture nothing, so their frames never refer back to a closure object.
void register_connector_commands(ipc::CommandTable& t) {
  t.add_task("get_openclaw_status", [](CommandContext& c) -> awaitable<Answer> {
    auto& connector = c.state<ConnectorAppState>();
    co_return Answer::raw(openclaw_status_json(co_await build_openclaw_status(connector)));
  });
  // Answers with the same status document as get_openclaw_status, built by the same call.
  t.add_task("start_openclaw_gateway", [](CommandContext& c) -> awaitable<Answer> {
    (void)c.state<OpenClawGatewayLifecycleState>();
    auto& connector = c.state<ConnectorAppState>();
    co_return Answer::raw(openclaw_status_json(co_await build_openclaw_status(connector)));
  });
  t.add_task("connector_start", start_command);
  t.add_task("connector_stop", stop_command);
  t.add_task("connector_get_status", status_command);
  t.add_task("connector_get_device_id", device_id_command);
  t.add_task("connector_get_hostname", hostname_command);
  t.add_task("connector_test_ws", test_ws_command);
  // The lambda supplies the extra arguments handshake_command needs: pairing off, device
  // preference on. The pairing command passes the opposite flags.
  t.add_task("connector_probe_connect",
             [](CommandContext& c) { return handshake_command(c, "Gateway connect OK", false, true); });
  t.add_task("connector_request_pairing",
             [](CommandContext& c) { return handshake_command(c, "Pairing request sent successfully", true, false); });
  t.add_task("connector_prepare_gateway_connect", prepare_command);
  t.add_task("connector_chat_history", chat_history_command);
  t.add_task("connector_chat_inject", chat_inject_command);
  t.add_task("connector_collab_chat_history", collab_history_command);
  t.add_task("connector_collab_chat_send", collab_send_command);
}

}  // namespace halvane::connector
