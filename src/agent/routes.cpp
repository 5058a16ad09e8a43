/*
 * Serves the agent's HTTP routes: status, the action list and the control call that hands an
 * action to the front end and waits for its answer. A control call is checked, has any server
 * command judged, takes the action permit unless exempt, gets the operator's approval where
 * needed, and only then enters the pending table and is announced by an event. The answer returns
 * through a channel stored with the table entry. A single deadline covers the permit, the approval
 * and the reply, and the enabled flag is read again after the first two waits.
 */
#include "agent/routes.h"

#include "agent/action_catalog.h"
#include "agent/action_commands.h"
#include "agent/control_commands.h"
#include "bridge/bridge_auth.h"
#include "bridge/exec_routes.h"
#include "safety/secret_redaction.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "ipc/args.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <set>

namespace halvane::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using bridge::BridgeContext;
using bridge::BridgeReply;
using bridge::BridgeRequest;
using bridge::BridgeRoute;
namespace http = boost::beast::http;

namespace {

// These actions run without the action permit, so an agent can still look up or cancel an
// operation while another request holds it.
constexpr std::string_view kExempt[] = {"app.state",      "ui.inspect",      "rdp.status",       "app.actions",
                                        "app.navigate",   "operation.get",   "operation.list",   "operation.start",
                                        "operation.cancel", "terminal.sessions", "sftp_cancel_transfer"};

// The body's shape: exactly `action` (text), `arguments` (any JSON; absent counts as
// null) and `timeoutMs` (an unsigned integer or null).
std::optional<std::string> control_body_shape(const nlohmann::json& body) {
  if (!body.is_object())
    return fmt::format("invalid type: {}, expected struct AgentRequest", ipc::describe_json_value(body));
  for (const auto& [key, value] : body.items())
    if (key != "action" && key != "arguments" && key != "timeoutMs")
      return fmt::format("unknown field `{}`, expected one of `action`, `arguments`, `timeoutMs`", key);
  auto action = body.find("action");
  if (action == body.end()) return std::string("missing field `action`");
  if (!action->is_string())
    return fmt::format("invalid type: {}, expected a string", ipc::describe_json_value(*action));
  auto timeout = body.find("timeoutMs");
  // The parser stores non-negative integers as unsigned. So 5000 passes, -5 is an integer of the
  // wrong sign and gives "invalid value", and 1.5 or "5" gives "invalid type".
  if (timeout != body.end() && !timeout->is_null() && !timeout->is_number_unsigned()) {
    if (timeout->is_number_integer())
      return fmt::format("invalid value: {}, expected u64", ipc::describe_json_value(*timeout));
    return fmt::format("invalid type: {}, expected u64", ipc::describe_json_value(*timeout));
  }
  return std::nullopt;
}

// nlohmann keeps the last of two equal keys; the body must not carry one twice.
std::optional<std::string> repeated_member(const std::string& text) {
  std::set<std::string> seen;
  std::optional<std::string> repeated;
  auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    // Depth 1 limits the check to the body's own members: a second "action" is reported, while a
    // repeated name inside "arguments" is not. Only the first repeat is remembered.
    if (ev == nlohmann::json::parse_event_t::key && depth == 1 && !repeated) {
      auto key = parsed.get<std::string>();
      if (!seen.insert(key).second) repeated = key;
    }
    return true;
  };
  // Only the callback's sightings matter; the value itself is not kept.
  [[maybe_unused]] auto parsed = nlohmann::json::parse(text, cb, false);
  return repeated;
}

// The action an agent asked for, and for "operation.start" the action it starts.
std::optional<std::string> first_unknown_action(const std::string& action, const nlohmann::json& arguments) {
  // Follows nested starts without recursion. For "operation.start" with
  // {"action":"operation.start","arguments":{"action":"nope"}} the loop runs three times and
  // returns "nope". A null result means that every name on the way is known.
  const nlohmann::json* args = &arguments;
  std::string name = action;
  for (;;) {
    if (!is_known_action(name)) return name;
    if (name != "operation.start") return std::nullopt;
    auto inner = args->is_object() ? args->find("action") : args->end();
    // A start that names no inner action yields an empty name, which the caller reports as
    // unknown. It is a value, not nullopt, so the request is refused.
    if (!args->is_object() || inner == args->end()) return std::string();
    if (!inner->is_string()) return inner->dump();
    name = inner->get<std::string>();
    auto inner_args = args->find("arguments");
    // Static because args may point to it after this turn of the loop has ended.
    static const nlohmann::json kEmpty = nlohmann::json::object();
    args = inner_args == args->end() ? &kEmpty : &*inner_args;
  }
}

std::optional<std::string> resolved_path(const std::filesystem::path& path) {
  std::error_code ec;
  // Resolves symbolic links and needs the path to exist; a failure becomes nullopt, which the
  // status shows as null.
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return core::lossy_utf8(canonical.string());
}

// Answers even while agent control is off and reports that in "enabled", whereas the other two
// routes refuse with 403. The version is taken by value so that it lives in the coroutine's own
// frame.
asio::awaitable<BridgeReply> get_agent_status(std::string version, const BridgeContext& ctx) {
  nlohmann::json path = nullptr, resolved = nullptr;
  if (auto p = bridge::bridge_credential_path(); p.ok()) {
    path = core::lossy_utf8(p.value->string());
    if (auto r = resolved_path(*p.value)) resolved = *r;
  }
  nlohmann::json status{{"running", true},
                        {"enabled", ctx.control->enabled.load()},
                        {"version", version},
                        {"authentication",
                         {{"fileReady", bridge::CREDENTIAL_FILE_READY.load()},
                          {"repairCount", bridge::CREDENTIAL_REPAIR_COUNT.load()},
                          {"processId", static_cast<std::uint64_t>(::getpid())},
                          {"credentialPath", path},
                          {"resolvedCredentialPath", resolved},
                          {"legacyFileFallback", false}}}};
  co_return BridgeReply::json(status.dump());
}

asio::awaitable<BridgeReply> get_agent_actions(const BridgeContext& ctx) {
  if (!ctx.control->enabled.load()) co_return BridgeReply::text(403, kEnableMcpText);
  // Parsed on each request: the served text is the document with its members sorted.
  co_return BridgeReply::json(nlohmann::json::parse(action_catalog_text()).dump());
}

// Removes the request from the table if it is still there.
asio::awaitable<void> forget_request(control::AgentControlState& control, const std::string& id) {
  // Erasing an id that is no longer there does nothing, so this can follow an answer or a drain
  // that already took the request out.
  auto held = co_await control.pending->lock.write();
  control.pending->value.erase(id);
}

asio::awaitable<BridgeReply> post_agent_control(const BridgeContext& ctx, BridgeRequest& req) {
  auto& control = *ctx.control;
  if (!control.enabled.load()) co_return BridgeReply::text(403, kEnableMcpText);
  if (control.locked.load()) co_return BridgeReply::text(400, kUnlockFirstText);
  const nlohmann::json& body = *req.json;
  // Relies on control_body_shape having accepted the body, since at() throws when the member is
  // missing.
  const std::string action = body.at("action").get<std::string>();
  const nlohmann::json arguments = body.contains("arguments") ? body.at("arguments") : nlohmann::json();
  // Absent arguments pass the shape check as null but are refused here, because only an object is
  // accepted. The size is that of the compact JSON, not of the text received.
  if (!arguments.is_object() || action.size() > kActionNameLimit || arguments.dump().size() > kArgumentsLimit)
    co_return BridgeReply::text(400, kInvalidArgumentsText);
  if (auto unknown = first_unknown_action(action, arguments))
    co_return BridgeReply::text(400, unknown_action_text(*unknown));
  // A command that will run on a server passes the /exec route's gate here, whichever
  // action carries it: refused now, or approved by the operator before the front end
  // hears of it.
  const std::optional<ActionCommand> server_command = command_of_action(action, arguments);
  CommandVerdict verdict;
  if (server_command) {
    // Judged before waiting for the permit, so a refused command costs no place in the queue. The
    // approval itself comes later, once the permit is held.
    auto judged = judge_action_command(*server_command);
    if (auto* refusal = std::get_if<bridge::GateRefusal>(&judged))
      co_return BridgeReply::text(refusal->status, refusal->message);
    verdict = std::get<CommandVerdict>(std::move(judged));
  }

  std::optional<std::uint64_t> timeout_ms;
  if (auto t = body.find("timeoutMs"); t != body.end() && !t->is_null()) timeout_ms = t->get<std::uint64_t>();
  // Fixed once and shared by all the waits below. If the timeout is 30 s and the permit takes 10
  // s, 20 s remain for approval and reply together.
  const auto deadline = std::chrono::steady_clock::now() + request_timeout(timeout_ms);
  auto executor = co_await asio::this_coro::executor;

  // Declared outside the branch so that it lives until the handler returns, which keeps one
  // non-exempt action at work through approval and reply.
  core::AsyncSemaphore::Permit permit;
  if (!is_gate_exempt(action)) {
    asio::steady_timer gate_timer(executor, deadline);
    // Whichever finishes first cancels the other. Index 0 is the permit; index 1 means the
    // deadline passed while another action still held it.
    auto first = co_await (control.action_permit->acquire() || gate_timer.async_wait(asio::use_awaitable));
    if (first.index() != 0) co_return BridgeReply::text(408, kGateBusyText);
    permit = std::move(std::get<0>(first));
    // Control may have been switched off during the wait. This request was not in the table yet,
    // so the drain could not have answered it.
    if (!control.enabled.load()) co_return BridgeReply::text(403, kDisabledText);
  }

  if (server_command && verdict.needs_approval) {
    bridge::OpenClawBridgeSessionMeta where;
    where.session_id = server_command->target;
    where.instance_name = server_command->target;
    where.connected_host = server_command->target;
    // The approval gets only what is left of the deadline. With nothing left, the operator is not
    // asked at all.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return BridgeReply::text(408, kTimedOutText);
    auto refused = co_await bridge::await_command_approval(ctx, server_command->command, verdict.reason, where, left);
    if (refused) co_return BridgeReply::text(refused->status, refused->message);
    if (!control.enabled.load()) co_return BridgeReply::text(403, kDisabledText);
  }

  const std::string id = core::uuid_v4();
  // Room for one reply lets the front end's answer be stored even if it arrives before this
  // coroutine starts to receive.
  auto channel = std::make_shared<control::AgentReplyChannel>(executor, 1);
  {
    // The entry must be in the table before the event goes out, or a quick answer would find no
    // request. The inner scope releases the lock before anything else is awaited.
    auto held = co_await control.pending->lock.write();
    control.pending->value[id] =
        std::make_shared<control::PendingAgentRequest>(control::PendingAgentRequest{action, channel});
  }
  // Without an event sink no front end can hear of the request, so the entry is removed at once
  // instead of waiting for the deadline.
  if (!ctx.events) {
    co_await forget_request(control, id);
    co_return BridgeReply::text(503, kUiUnavailableText);
  }
  nlohmann::ordered_json event{{"requestId", id}, {"action", action}, {"arguments", arguments}};
  if (server_command)
    event["commandGate"] = {{"command", server_command->command},
                            {"target", server_command->target},
                            {"approval", verdict.needs_approval ? "approved" : "notNeeded"}};
  if (auto paths = resolved_local_paths(action, arguments); !paths.empty()) event["resolvedPaths"] = std::move(paths);
  ctx.events->emit(kAgentControlRequestEvent, event);
  if (server_command)
    log::info(kAgentControlLogTarget, "[mcp] request={} action={} command={} approval={}", id,
              core::escape_control_chars(action), safety::redact_command_for_log(server_command->command),
              verdict.needs_approval ? "approved" : "not needed");
  else
    log::info(kAgentControlLogTarget, "[mcp] request={} action={}", id, core::escape_control_chars(action));

  auto expired = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer reply_timer(executor, deadline);
  // The handler holds its own shares of the flag and the channel, because it may still run after
  // this coroutine has ended. The flag is set before the channel is cancelled, so the woken loop
  // can tell a timeout from a closed channel.
  reply_timer.async_wait([expired, channel](boost::system::error_code ec) {
    if (ec) return;
    expired->store(true);
    channel->cancel();
  });
  bool expiry_announced = false;
  std::optional<control::AgentReply> reply;
  bool closed = false;
  for (;;) {
    // Catches a deadline that passed before the receive began, when the cancel had no waiting
    // receive to wake.
    if (expired->load()) break;
    // as_tuple delivers the error as a value instead of throwing, so the loop can sort out why the
    // wait ended.
    auto received = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    auto& [ec, value] = received;
    if (!ec) {
      reply = std::move(value);
      break;
    }
    if (expired->load()) break;
    if (req.client_gone->load()) {
      // Nobody will read the answer: the front end is told at once, while the request
      // keeps its place (and the permit) until it is answered or its deadline passes.
      if (!expiry_announced) ctx.events->emit(kAgentControlExpiredEvent, id);
      expiry_announced = true;
      // The cancellation that came with the client's departure would otherwise carry over into the
      // awaits that follow. With it disabled, the loop can go on waiting for the reply or the
      // timer.
      co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
      continue;
    }
    // Neither the deadline nor the client ended the wait, so the channel itself failed, and that
    // is answered with 503.
    closed = true;
    break;
  }
  reply_timer.cancel();
  // Every way out of the loop passes here, so a timed-out or failed request cannot stay in the
  // table.
  co_await forget_request(control, id);
  if (reply) {
    // Covers an error sent by the front end, an oversized result and the text given when control
    // is switched off.
    if (reply->error) co_return BridgeReply::text(400, *reply->error);
    co_return BridgeReply::json(nlohmann::json{{"result", std::move(reply->value)}}.dump());
  }
  if (closed) co_return BridgeReply::text(503, kChannelClosedText);
  // Skipped when the client's departure was already announced, so this handler emits the expiry at
  // most once per request.
  if (!expiry_announced) ctx.events->emit(kAgentControlExpiredEvent, id);
  co_return BridgeReply::text(408, kTimedOutText);
}

}  // namespace

std::string unknown_action_text(std::string_view action) {
  // An empty name gives "Unknown/disabled action . Use list_actions.", which is what a start
  // without an inner action produces.
  return fmt::format("Unknown/disabled action {}. Use list_actions.", action);
}

bool is_gate_exempt(std::string_view action) {
  // An exact, case-sensitive match on the outer name only. "operation.start" is exempt whatever
  // action it starts.
  return std::find(std::begin(kExempt), std::end(kExempt), action) != std::end(kExempt);
}

std::chrono::milliseconds request_timeout(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return kDefaultRequestTimeout;
  // Clamped while still unsigned, so even the largest 64-bit value becomes the maximum before it
  // turns into a signed duration, and 0 becomes the minimum. An absent timeout takes the default
  // and is not clamped.
  auto clamped = std::clamp<std::uint64_t>(*timeout_ms, kMinRequestTimeout.count(), kMaxRequestTimeout.count());
  return std::chrono::milliseconds(clamped);
}

// The status handler keeps its own copy of the version and passes a fresh one to each call. The
// control route alone declares body checks, and its handler depends on them.
std::vector<BridgeRoute> agent_bridge_routes(std::string version) {
  std::vector<BridgeRoute> routes;
  routes.push_back(BridgeRoute{.method = http::verb::get,
                               .path = "/agent/status",
                               .handler = [version](const BridgeContext& ctx, BridgeRequest&) {
                                 return get_agent_status(version, ctx);
                               }});
  routes.push_back(BridgeRoute{.method = http::verb::get,
                               .path = "/agent/actions",
                               .handler = [](const BridgeContext& ctx, BridgeRequest&) { return get_agent_actions(ctx); }});
  routes.push_back(BridgeRoute{.method = http::verb::post,
                               .path = "/agent/control",
                               .json_body = true,
                               .shape = control_body_shape,
                               // A member given twice is refused with the shape errors, before
                               // the caller is checked.
                               .text_shape = [](std::string_view body) -> std::optional<std::string> {
                                 // Works on the raw text because the parsed body has already
                                 // dropped the earlier of two equal members.
                                 if (auto repeated = repeated_member(std::string(body)))
                                   return "duplicate field `" + *repeated + "`";
                                 return std::nullopt;
                               },
                               .handler = [](const BridgeContext& ctx, BridgeRequest& req) {
                                 return post_agent_control(ctx, req);
                               }});
  return routes;
}

}  // namespace halvane::agent
