/*
 * Connects the front end's MCP commands to the client status and registration functions. Each
 * command runs its work on the blocking pool, gets back a report or an error text, and turns it
 * into a JSON answer or a thrown CommandError. Registering and removing share one path and differ
 * just in the function passed to it.
 */
#include "mcp/commands.h"

#include "core/runtime.h"
#include "mcp/client_config.h"
#include "mcp/client_registration.h"

namespace halvane::mcp {

using boost::asio::awaitable;
using ipc::Answer;
using ipc::CommandContext;

namespace {

Answer report_answer(const core::Result<McpClientsStatus>& report) {
  if (!report) throw ipc::CommandError(report.error());
  return Answer::raw(mcp_clients_status_json(*report).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

using ClientChange = core::Result<McpClientsStatus> (*)(const std::string& client, const std::string& exe);

awaitable<Answer> change_client(CommandContext& c, ClientChange change) {
  auto client = c.args().get<std::string>("client");
  // Capturing by reference works because the coroutine waits here, which keeps `client` and
  // `change` alive until the work is done.
  auto report = co_await core::run_blocking(c.runtime().blocking_pool(), [&]() -> core::Result<McpClientsStatus> {
    // The id is checked before the executable's path is asked for.
    auto id = parse_mcp_client_id(client);
    // Only validates the id; `change` receives the original string.
    if (!id) return core::err(id.error());
    auto exe = current_exe_path();
    if (!exe) return core::err(exe.error());
    return change(client, *exe);
  });
  co_return report_answer(report);
}

}  // namespace

void register_mcp_commands(ipc::CommandTable& t) {
  t.add_task("mcp_clients_status", [](CommandContext& c) -> awaitable<Answer> {
    auto report = co_await core::run_blocking(c.runtime().blocking_pool(), [&]() -> core::Result<McpClientsStatus> {
      auto exe = current_exe_path();
      if (!exe) return core::err(exe.error());
      return collect_mcp_client_statuses(*exe);
    });
    co_return report_answer(report);
  });
  t.add_task("mcp_client_register", [](CommandContext& c) { return change_client(c, &mcp_client_register); });
  t.add_task("mcp_client_remove", [](CommandContext& c) { return change_client(c, &mcp_client_remove); });
}

}  // namespace halvane::mcp
