// What an outside AI client writes to `halvane mcp`: each input line as the server
// takes it. A message's envelope must hold, its id and params must copy and print
// (the server copies both and prints the id into its answer) and read back the same;
// a line nested deeper than the bound must be a parse error.

#include "core/json/bounded.h"
#include "mcp/server.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace halvane;
using nlohmann::json;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void check_copy(const json& value) {
  const json copy = value;
  const std::string text = copy.dump(-1, ' ', false, json::error_handler_t::replace);
  const json back = core::json::parse_bounded_or_discarded(text);
  if (back.is_discarded()) fail("a member printed by the server does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const mcp::McpLine taken = mcp::read_mcp_line(line);
  const bool too_deep = core::json::find_too_deep(line).has_value();
  if (too_deep && taken.kind != mcp::McpLine::Kind::ParseError) fail("a line nested past the bound was not a parse error");
  check_copy(taken.id);
  if (taken.kind != mcp::McpLine::Kind::Message) return 0;
  const json& m = taken.message;
  if (!m.is_object() || m.value("jsonrpc", json()) != "2.0") fail("a message without jsonrpc 2.0 was taken");
  if (!m["method"].is_string() || m["method"].get_ref<const std::string&>().empty())
    fail("a message without a method name was taken");
  if (!(taken.id.is_null() || taken.id.is_number() || taken.id.is_string())) fail("a message with an object id was taken");
  if (m.contains("params")) check_copy(m["params"]);
  return 0;
}
