#pragma once
// An outside AI client of the running application, through `halvane mcp`, for the
// window tests that drive the application as an agent would.

#include "mcp/mcp_process.h"
#include "ui_driver.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

namespace halvane::testing {

class McpToolClient {
 public:
  explicit McpToolClient(const TempHome& h) : home(as_home(h)) { mcp.initialize(); }

  // One tool call; a client that gets no answer reads it as a failed call.
  nlohmann::json call(const std::string& tool, const nlohmann::json& arguments = nlohmann::json::object()) {
    mcp.request(++id, "tools/call", nlohmann::json{{"name", tool}, {"arguments", arguments}});
    auto answer = mcp.next_message();
    return answer ? *answer
                  : nlohmann::json{{"result", {{"isError", true}, {"content", {{{"type", "text"}, {"text", "no answer"}}}}}}};
  }
  // Waits until the application reports control on.
  bool enabled() {
    return poll_until([&] {
      auto s = call("halvane_status");
      return !s["result"].value("isError", false) && s["result"]["structuredContent"]["result"].value("enabled", false);
    });
  }

  const TempHome& home;
  mcp::testing::McpProcess mcp;
  int id = 100;

 private:
  // `halvane mcp` finds the running application's bridge credential under HOME.
  static const TempHome& as_home(const TempHome& h) {
    ::setenv("HOME", h.path().c_str(), 1);
    return h;
  }
};

}  // namespace halvane::testing
