/*
 * Puts the cloud commands into the IPC command table and binds them to the coroutines that do the
 * work. A handler reads its arguments, awaits the operation with the application state and the one
 * shared set of services, then either throws the operation's error as a CommandError or hands the
 * finished reply on as a raw answer. The refresh and instance commands are registered from two
 * small tables, so a further command of either family needs a new row and no new handler.
 */
#include "cloud/commands.h"

#include "cloud/instance_commands.h"
#include "cloud/refresh_commands.h"
#include "ipc/answer.h"

namespace halvane::cloud {

namespace asio = boost::asio;

namespace {

// Shared by authenticate and start_scan, so both accept the same keys. The access key pair stays
// optional here; identity_login later treats an absent value and an empty one alike.
SignInRequest read_sign_in(const ipc::Args& a) {
  SignInRequest r;
  r.tenant_id = a.get<std::string>("tenantId");
  r.username = a.get<std::string>("username");
  r.password = a.get<std::string>("password");
  r.region = a.get<std::string>("region");
  r.cloud_type = a.get<std::string>("cloudType");
  r.access_key_id = a.opt<std::string>("accessKeyId");
  r.secret_key = a.opt<std::string>("secretKey");
  return r;
}

}  // namespace

void register_cloud_commands(ipc::CommandTable& table, CloudServices services) {
  // Handlers run after this function has returned, so each captures a shared_ptr that keeps the
  // services alive. It is const because one object serves every handler.
  auto shared = std::make_shared<const CloudServices>(std::move(services));
  table.add_task("authenticate", [shared](ipc::CommandContext& c) -> asio::awaitable<ipc::Answer> {
    SignInRequest req = read_sign_in(c.args());
    auto reply = co_await run_authenticate(c.state<AppState>(), req, *shared);
    if (!reply) throw ipc::CommandError(reply.error());
    co_return ipc::Answer::raw(std::move(reply).value());
  });
  table.add_task("start_scan", [shared](ipc::CommandContext& c) -> asio::awaitable<ipc::Answer> {
    SignInRequest req = read_sign_in(c.args());
    auto reply = co_await run_scan(c.state<AppState>(), c.events(), req, *shared, c.runtime().blocking_pool());
    if (!reply) throw ipc::CommandError(reply.error());
    co_return ipc::Answer::raw(std::move(reply).value());
  });
  // Each refresh collects its own family of lists again and recomputes what depends on them.
  const std::pair<std::string_view, RefreshKind> refreshes[] = {
      {"refresh_orphans", RefreshKind::Orphans},   {"refresh_external", RefreshKind::External},
      {"refresh_check", RefreshKind::Check},       {"refresh_topology", RefreshKind::Topology},
      {"refresh_lb", RefreshKind::LoadBalancing},
  };
  for (const auto& entry : refreshes) {
    // Copied out of the local array, which no longer exists when the handler runs; a captured
    // reference to entry would dangle.
    const RefreshKind kind = entry.second;
    table.add_task(entry.first, [shared, kind](ipc::CommandContext& c) -> asio::awaitable<ipc::Answer> {
      auto reply = co_await run_refresh(kind, c.state<AppState>(), c.events(), *shared, c.runtime().blocking_pool());
      if (!reply) throw ipc::CommandError(reply.error());
      co_return ipc::Answer::raw(std::move(reply).value());
    });
  }
  using InstanceQuery = asio::awaitable<core::Result<std::string>> (*)(const AppState&, const ProviderAccess&,
                                                                       std::string);
  const std::pair<std::string_view, InstanceQuery> instance_queries[] = {
      {"get_instance_detail", &get_instance_detail},
      {"get_instance_volumes", &get_instance_volumes},
      {"get_instance_console_log", &get_instance_console_log},
  };
  for (const auto& entry : instance_queries) {
    const InstanceQuery query = entry.second;
    table.add_task(entry.first, [shared, query](ipc::CommandContext& c) -> asio::awaitable<ipc::Answer> {
      // Moved into the query, whose coroutine then owns the id across its suspensions.
      std::string id = c.args().get<std::string>("instanceId");
      auto reply = co_await query(c.state<AppState>(), shared->access, std::move(id));
      if (!reply) throw ipc::CommandError(reply.error());
      co_return ipc::Answer::raw(std::move(reply).value());
    });
  }
}

}  // namespace halvane::cloud
