#pragma once
// The eleven MCP tools: their catalog (tools/list), the check of a call's arguments
// against the tool's input schema, the request each tool makes of the running
// application (bridge_client.h) and the conversion of its answer into a tool result.
//
// Every failure inside a call becomes an error result {content:[text], isError:true};
// none is a JSON-RPC error. Answers of the application pass through unchanged, but for
// the action list's filter and the PNG image blocks.

#include "core/http/http_client.h"
#include "mcp/jsonrpc_output.h"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace halvane::mcp {

inline constexpr char kUnknownToolText[] = "Unknown tool";
inline constexpr char kArgumentsNotObjectText[] = "arguments must be an object";
inline constexpr char kInvalidScreenshotText[] = "Invalid screenshot response";
inline constexpr char kActionListHint[] = "Filter by category/search to get exact input schemas before call_action";

nlohmann::json object_input_schema(nlohmann::json properties, std::vector<std::string> required);
nlohmann::json mcp_tool_entry(std::string name, std::string description, nlohmann::json input_schema,
                              bool read_only);
// The catalog array, in its fixed order; built afresh on every call.
nlohmann::json mcp_tool_catalog();

// The first failure of `arguments` (an object) against `schema`, or nothing.
std::optional<std::string> validate_tool_arguments(const nlohmann::json& schema, const nlohmann::json& arguments);

// Whether one catalog element passes the category and search filters (both already
// lower-cased; empty means no filter).
bool filter_action_catalog(const std::string& category, const std::string& search, const nlohmann::json& element);
// The action-list tool's treatment of the "app.actions" answer.
nlohmann::json filter_action_list(const nlohmann::json& arguments, nlohmann::json answer);

nlohmann::json text_result(const nlohmann::json& answer);
nlohmann::json image_result(const nlohmann::json& answer);
nlohmann::json error_result(std::string message);
// An image result for a PNG image block answer, a text result for anything else.
nlohmann::json tool_result_content(const nlohmann::json& answer);

// The tool result of one call (no output).
boost::asio::awaitable<nlohmann::json> run_tool_call(const nlohmann::json& params, core::http::HttpClient& client,
                                                     std::stop_token cancel);

// The task body of one tools/call: writes exactly one answer line with `id`, unless
// `cancel` is raised first, in which case it writes nothing.
boost::asio::awaitable<void> handle_tools_call(nlohmann::json params, nlohmann::json id,
                                               std::shared_ptr<core::http::HttpClient> client,
                                               std::shared_ptr<OutputWriter> writer, std::stop_token cancel);

}  // namespace halvane::mcp
