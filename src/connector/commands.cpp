#include "connector/commands.h"

#include "connector/gateway_status.h"
#include "connector/lifecycle_state.h"
#include "connector/state.h"

namespace halvane::connector {

using boost::asio::awaitable;
using ipc::Answer;
using ipc::CommandContext;

void register_connector_commands(ipc::CommandTable& t) {
  t.add_task("get_openclaw_status", [](CommandContext& c) -> awaitable<Answer> {
    auto& connector = c.state<ConnectorAppState>();
    co_return Answer::raw(openclaw_status_json(co_await build_openclaw_status(connector)));
  });
  t.add_task("start_openclaw_gateway", [](CommandContext& c) -> awaitable<Answer> {
    (void)c.state<OpenClawGatewayLifecycleState>();
    auto& connector = c.state<ConnectorAppState>();
    co_return Answer::raw(openclaw_status_json(co_await build_openclaw_status(connector)));
  });
}

}  // namespace halvane::connector
