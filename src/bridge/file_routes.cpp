/*
 * Answers the four file routes by turning a request into a fixed script, running it on the
 * target's session and returning the result as JSON. Each handler calls prepare for the body, the
 * factsheet-only flag and the session, gets its command, hands it to run_file_tool_command and
 * returns at the first refusal. That function bounds the run in time and appends the history entry
 * whether the run worked or not. The output it returns is unmasked, so each handler passes it
 * through its own reader, mask or filter before answering.
 */
#include "bridge/file_routes.h"

#include "bridge/history.h"
#include "bridge/session_registry.h"
#include "safety/secret_redaction.h"
#include "safety/server_file_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace halvane::bridge {

namespace {

// Outer limits in seconds, the numbers the 408 text names. run_file_tool_command gives the core
// one second less: 15 becomes 14, and the 20 of the grep becomes 19.
constexpr std::uint64_t kReadSecs = 15;
constexpr std::uint64_t kDiscoverSecs = 15;
constexpr std::uint64_t kGlobSecs = 15;
constexpr std::uint64_t kGrepSecs = 20;

// Compact JSON. Output from a server can hold bytes that are not UTF-8, on which dump throws by
// default; the replace handler writes U+FFFD for them instead.
std::string json_text(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// What every file route does before its own work: the body, the factsheet-only flag and
// the target. The session on success.
template <class R>
struct Prepared {
  R request;
  std::optional<OpenClawBridgeSessionMeta> session;
  // After prepare exactly one of `session` and `refusal` is set, so a handler must test `refusal`
  // before it dereferences `session`.
  std::optional<BridgeReply> refusal;
};

// The order decides which refusal is reported: a malformed body gives 422 even while the flag is
// set, and with the flag set the 403 comes before any target lookup, so an unknown target goes
// unmentioned.
template <class R>
asio::awaitable<Prepared<R>> prepare(const BridgeContext& context, const BridgeRequest& request) {
  Prepared<R> p;
  auto read = core::json::read_text<R>(request.body);
  if (!read.ok()) {
    p.refusal = BridgeReply::text(422, kJsonShapePrefix + read.error());
    co_return p;
  }
  p.request = std::move(*read);
  if (context.state->block_exec->load()) {
    p.refusal = BridgeReply::text(403, kFileToolsBlockedText);
    co_return p;
  }
  auto resolved = co_await resolve_bridge_target(*context.state, p.request.target);
  if (auto* failure = std::get_if<TargetFailure>(&resolved)) {
    p.refusal = BridgeReply::text(static_cast<unsigned>(failure->status), failure->message);
    co_return p;
  }
  p.session = std::get<OpenClawBridgeSessionMeta>(std::move(resolved));
  co_return p;
}

asio::awaitable<BridgeReply> post_bridge_file_read(const BridgeContext& context, BridgeRequest& request) {
  auto p = co_await prepare<FileReadRequest>(context, request);
  if (p.refusal) co_return std::move(*p.refusal);
  const FileReadRequest& q = p.request;
  auto command = safety::build_read_command(q.path, q.offset, q.limit, q.max_file_bytes);
  // A command that cannot be built ends here with 400: nothing has run, and no history entry is
  // left.
  if (!command.ok()) co_return BridgeReply::text(400, command.error());
  auto ran = co_await run_file_tool_command(context, *p.session, q.target, command->script, kReadSecs);
  if (auto* refused = std::get_if<RouteRefusal>(&ran)) co_return BridgeReply::text(refused->status, refused->message);
  // Uses the offset and limit the builder returned, since the request's own are optional and may
  // be absent.
  auto result = safety::clean_file_tool_output(q.path, command->offset, command->limit, std::get<std::string>(ran));
  co_return BridgeReply::json(json_text(safety::to_json(result)));
}

asio::awaitable<BridgeReply> post_bridge_file_discover(const BridgeContext& context, BridgeRequest& request) {
  auto p = co_await prepare<FileTargetRequest>(context, request);
  if (p.refusal) co_return std::move(*p.refusal);
  const std::string command(safety::kServiceSurveyCommand);
  auto ran = co_await run_file_tool_command(context, *p.session, p.request.target, command, kDiscoverSecs);
  if (auto* refused = std::get_if<RouteRefusal>(&ran)) co_return BridgeReply::text(refused->status, refused->message);
  const std::string& output = std::get<std::string>(ran);
  safety::ServiceDiscoveryResult result;
  // The hints are read from the output as it came. Masking first could replace a path that stands
  // as the value of an assignment, so only `raw` is masked.
  result.path_hints = safety::extract_path_hints(output);
  result.raw = mask_survey_output(output);
  co_return BridgeReply::json(json_text(safety::to_json(result)));
}

asio::awaitable<BridgeReply> post_bridge_file_grep(const BridgeContext& context, BridgeRequest& request) {
  auto p = co_await prepare<FileGrepRequest>(context, request);
  if (p.refusal) co_return std::move(*p.refusal);
  const FileGrepRequest& q = p.request;
  // Resolved once, because the script, the parser and the final filter all need the same number,
  // also when the request names none.
  const std::uint64_t max_matches = remote::resolve_grep_max_matches(q.max_matches);
  auto command = safety::build_grep_command(q.path, q.pattern, q.include, q.max_depth, max_matches, q.max_file_bytes,
                                            q.case_sensitive, /*skip_secret_files=*/true);
  if (!command.ok()) co_return BridgeReply::text(400, command.error());
  auto ran = co_await run_file_tool_command(context, *p.session, q.target, *command, kGrepSecs);
  if (auto* refused = std::get_if<RouteRefusal>(&ran)) co_return BridgeReply::text(refused->status, refused->message);
  auto result = safety::parse_grep_output(std::get<std::string>(ran), max_matches);
  safety::drop_secret_matches(result, max_matches);
  co_return BridgeReply::json(json_text(safety::to_json(result)));
}

asio::awaitable<BridgeReply> post_bridge_file_glob(const BridgeContext& context, BridgeRequest& request) {
  auto p = co_await prepare<FileGlobRequest>(context, request);
  if (p.refusal) co_return std::move(*p.refusal);
  const FileGlobRequest& q = p.request;
  const std::uint64_t limit = remote::resolve_glob_limit(q.limit);
  auto command = safety::build_glob_command(q.path, q.pattern, q.max_depth, limit, /*skip_secret_files=*/true);
  if (!command.ok()) co_return BridgeReply::text(400, command.error());
  auto ran = co_await run_file_tool_command(context, *p.session, q.target, *command, kGlobSecs);
  if (auto* refused = std::get_if<RouteRefusal>(&ran)) co_return BridgeReply::text(refused->status, refused->message);
  auto result = safety::parse_glob_output(std::get<std::string>(ran), limit);
  // Has to stand between parsing and to_json: it works on the parsed entries, and what it leaves
  // goes into the answer.
  safety::drop_secret_matches(result, limit);
  co_return BridgeReply::json(json_text(safety::to_json(result)));
}

}  // namespace

std::string mask_survey_output(std::string_view output) {
  // The bridge's own masking writes "key='[REDACTED]'", which the assignment masking
  // then turns into the plain "key=[REDACTED]"; the other order would leave the quotes.
  return safety::redact_secret_assignments(redact_bridge_secrets(output));
}

asio::awaitable<std::variant<std::string, RouteRefusal>> run_file_tool_command(
    const BridgeContext& context, const OpenClawBridgeSessionMeta& session, const std::string& target,
    const std::string& command, std::uint64_t limit_secs) {
  // The core's limit passes a second before the outer one, so the core can end the run and report
  // it itself. 15 gives 14; 3 gives max(2, 5) = 5, where the outer 3 seconds pass first; 0 gives
  // 5, the test keeping the unsigned subtraction from wrapping.
  const std::uint64_t core_limit = std::max<std::uint64_t>(limit_secs > 0 ? limit_secs - 1 : 0, 5);
  auto run = co_await run_bounded_exec(context, session, command, core_limit, std::chrono::seconds(limit_secs));
  BridgeHistoryEntry entry;
  entry.target = target;
  entry.session_id = session.session_id;
  entry.instance_name = session.instance_name;
  entry.connected_host = session.connected_host;
  entry.command = command;
  entry.elapsed_ms = run.elapsed_ms;
  std::variant<std::string, RouteRefusal> out;
  // Tested before `result`, which starts out as an error and so cannot tell an outer timeout from
  // a failed run.
  if (run.timed_out) {
    std::string message = fmt::format("file tool command timed out after {}s", limit_secs);
    entry.error = message;
    out = RouteRefusal{408, std::move(message)};
  } else if (!run.result.ok()) {
    entry.error = run.result.error();
    out = RouteRefusal{502, run.result.error()};
  } else {
    // This copy must come before the move below, which takes the text out of the result.
    entry.stdout_text = run.result->text;
    out = std::move(run.result->text);
  }
  auto& state = *context.state;
  // Masks and caps the entry only; `out` keeps the full output for the handler. Waiting here means
  // the entry is in the history before the client gets its answer.
  co_await append_bridge_history(*state.history, *state.seq_counter, entry);
  co_return out;
}

// Each route names its record type twice, here for the shape check and in the handler's prepare
// call. The two must match, or the check would judge bodies by other fields than the handler
// reads.
std::vector<BridgeRoute> bridge_file_routes() {
  std::vector<BridgeRoute> routes;
  routes.push_back(terminal_post_route("/file/discover", post_bridge_file_discover, record_body_shape<FileTargetRequest>()));
  routes.push_back(terminal_post_route("/file/glob", post_bridge_file_glob, record_body_shape<FileGlobRequest>()));
  routes.push_back(terminal_post_route("/file/grep", post_bridge_file_grep, record_body_shape<FileGrepRequest>()));
  routes.push_back(terminal_post_route("/file/read", post_bridge_file_read, record_body_shape<FileReadRequest>()));
  return routes;
}

}  // namespace halvane::bridge
