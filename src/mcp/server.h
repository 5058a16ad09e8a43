#pragma once
// `halvane mcp`: an MCP server over standard input and output for an outside AI client
// that started this executable as its child. JSON-RPC 2.0, one message per line each
// way, at most 1 MiB per incoming line. It holds no application state: it answers
// ping, initialize and tools/list itself and turns every tools/call into a request to
// the running application's bridge, each call its own task answering when it is done
// (so answers come in completion order). notifications/cancelled stops a running call
// without an answer.
//
// Runs on the process's runtime; standard input and output are read and written on a
// small blocking pool of its own. Standard error carries only the two fatal input
// messages. SIGPIPE is ignored: once the client closes our output, answers are dropped
// and the server still reads until its input ends.

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace halvane::mcp {

inline constexpr std::size_t kMaxInputLine = 1'048'576;
inline constexpr char kInputTooLongText[] = "MCP input exceeds 1 MiB";
inline constexpr char kStdinFailedText[] = "stdin read failed";
inline constexpr char kDefaultProtocolVersion[] = "2025-06-18";

// One input line as the server takes it, read with the nesting bound every outside JSON
// gets: a parse error (-32700; a text nested too deep is one), an invalid request
// (-32600, with the object's id when it had one) or a message whose envelope holds
// (jsonrpc "2.0", a non-empty string method, an id that is null, a number or a string).
struct McpLine {
  enum class Kind { ParseError, InvalidRequest, Message };
  Kind kind = Kind::ParseError;
  nlohmann::json id;       // null when there is none
  nlohmann::json message;  // Message only
};
McpLine read_mcp_line(std::string_view line);

// The result of initialize for the request's `params` (any JSON, null when absent).
nlohmann::json initialize_result(const nlohmann::json& params);

// 0 when standard input ended (after every running tool call answered), 1 after a fatal
// input error (running calls are dropped unanswered).
boost::asio::awaitable<int> run_mcp_server();

}  // namespace halvane::mcp
