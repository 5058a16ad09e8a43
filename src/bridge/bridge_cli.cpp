/*
 * Turns command-line words into one HTTP request to the bridge and prints the result. plan settles
 * what can be decided without I/O, so a wrong argument fails before a client exists or a
 * credential is looked up. bridge_cli_main then creates the client, resolves the endpoint with
 * that same client and sends the planned call, adding the token only at that point. Failures go
 * through fail, whose return value becomes the exit code.
 */
#include "bridge/bridge_cli.h"

#include "bridge/bridge_auth.h"
#include "core/http/http_client.h"
#include "core/text.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <optional>

namespace halvane::bridge {

namespace {

struct Call {
  std::string method;
  std::string path;
  std::optional<std::string> body;
};

// Either `call` is set and `error` stays empty, or `call` is empty and `error` holds the text to
// print. Callers test `call` first.
struct Planned {
  std::optional<Call> call;
  std::string error;
};

void print_line(const std::string& text) {
  // Writing by size keeps a NUL byte inside a reply from cutting the output short.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int fail(const std::string& message) {
  // The message may carry raw bytes of a bridge reply. With the default handler dump would throw
  // on invalid UTF-8; `replace` puts U+FFFD there instead.
  print_line(nlohmann::json{{"error", message}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return 1;
}

Planned plan(const std::vector<std::string>& args) {
  if (args.empty()) return {std::nullopt, kCliUsageText};
  // Every argument ends up in a JSON body, which holds only UTF-8.
  for (std::size_t i = 0; i < args.size(); ++i)
    if (!core::is_valid_utf8(args[i])) return {std::nullopt, fmt::format("Argument {} is not valid UTF-8", i + 1)};
  const std::string& sub = args[0];
  auto json_argument = [&](const char* path, const char* usage) -> Planned {
    if (args.size() < 2) return {std::nullopt, usage};
    try {
      // Parsing checks the syntax only, so `[1]` or `5` passes as well as an object. The value is
      // then written out again in compact form: `{ "a" : 1 }` is sent as `{"a":1}`.
      auto value = nlohmann::json::parse(args[1]);
      return {Call{"POST", path, value.dump()}, {}};
    } catch (const nlohmann::json::exception& e) {
      return {std::nullopt, std::string("Invalid JSON: ") + e.what()};
    }
  };
  if (sub == "sessions") return {Call{"GET", "/sessions", std::nullopt}, {}};
  if (sub == "exec") {
    if (args.size() < 3) return {std::nullopt, "Usage: bridge-cli exec <target> <command>"};
    std::string command;
    // Joins the remaining words with single spaces: `exec web ls -l` gives the command "ls -l" for
    // the target "web".
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (i > 2) command += ' ';
      command += args[i];
    }
    nlohmann::ordered_json body;
    body["target"] = args[1];
    body["command"] = command;
    return {Call{"POST", "/exec", body.dump()}, {}};
  }
  if (sub == "multi-exec") return json_argument("/multi-exec", "Usage: bridge-cli multi-exec '<json>'");
  if (sub == "file-discover") {
    if (args.size() < 2) return {std::nullopt, "Usage: bridge-cli file-discover <target>"};
    nlohmann::ordered_json body;
    body["target"] = args[1];
    return {Call{"POST", "/file/discover", body.dump()}, {}};
  }
  if (sub == "file-glob") return json_argument("/file/glob", "Usage: bridge-cli file-glob '<json>'");
  if (sub == "file-grep") return json_argument("/file/grep", "Usage: bridge-cli file-grep '<json>'");
  if (sub == "file-read") return json_argument("/file/read", "Usage: bridge-cli file-read '<json>'");
  return {std::nullopt, "Unknown command: " + sub +
                            ". Use sessions, exec, multi-exec, file-discover, file-glob, file-grep, or file-read."};
}

}  // namespace

boost::asio::awaitable<int> bridge_cli_main(std::vector<std::string> args) {
  Planned planned = plan(args);
  if (!planned.call) co_return fail(planned.error);
  const Call& call = *planned.call;

  std::unique_ptr<core::http::HttpClient> client;
  try {
    client = std::make_unique<core::http::HttpClient>(core::http::ClientOptions{.no_proxy = true});
  } catch (const std::exception&) {
    co_return fail("Failed to create HTTP client");
  }
  auto endpoint = co_await resolve_bridge_credential(*client);
  if (!endpoint) co_return fail(endpoint.error());

  core::http::Request request;
  request.method = call.method;
  request.url = endpoint->base_url + call.path;
  request.headers.push_back({"authorization", "Bearer " + endpoint->token});
  if (call.body) {
    request.headers.push_back({"content-type", "application/json"});
    request.body = *call.body;
  }
  request.timeout = std::chrono::seconds(30);
  auto reply = co_await client->send(std::move(request));
  if (!reply) co_return fail("Failed to connect to bridge: " + reply.error());
  const auto& response = *reply;
  // The status is judged before the body, so an error status is reported even if its body could
  // not be read; the text then ends after the colon.
  if (response.status < 200 || response.status > 299)
    co_return fail("Bridge returned " + std::to_string(response.status) + ": " +
                   (response.body_error ? std::string() : response.body));
  // A success status with a broken body is still a failure, so partial output is never printed as
  // a complete reply.
  if (response.body_error) co_return fail("Failed to read response: " + *response.body_error);
  print_line(response.body);
  co_return 0;
}

}  // namespace halvane::bridge
