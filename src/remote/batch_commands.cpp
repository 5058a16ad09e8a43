/*
 * Serves the front-end commands that keep pooled host connections and run batches over them.
 * Connecting stores a host's connection in the shared pool under its host id; the test and
 * execution batches look hosts up by that id, and the disconnect commands take them out again. A
 * batch reads its arguments, lets batch.h run one task per id and turns the ordered records into
 * JSON text. A failed connect becomes a command error, while a batch answers a host's failure as
 * that host's record.
 */
#include "remote/commands.h"

#include "core/legacy_names.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time_text.h"
#include "remote/batch.h"
#include "remote/state.h"
#include "ssh/connect_target.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvane::remote {

namespace {

using legacy::kSshCommandsLog;

std::string now_text() { return core::rfc3339_utc(std::chrono::system_clock::now()); }

asio::awaitable<ipc::Answer> ansible_connect_command(ipc::CommandContext& c) {
  // The arguments are read before the pool is touched, so a call with a missing one ends without
  // dropping a connection.
  const auto host_id = c.args().get<std::string>("hostId");
  const ssh::SshConnectTarget target = ssh::read_connect_target_args(c.args(), false);
  const std::shared_ptr<ssh::AnsiblePool> pool = c.state<AnsibleState>().pool;

  // Labels only: no password, key text or passphrase goes near a log line.
  const std::string id_text = core::escape_control_chars(host_id);
  const std::string host_text = core::escape_control_chars(target.host);
  const std::string user_text = core::escape_control_chars(target.username);
  const std::string auth = ssh::auth_label(target);
  const std::string jump = core::escape_control_chars(ssh::jump_label(target));
  log::info(kSshCommandsLog, "[ansible_connect] start host_id={} target={}:{} user={} auth={} jump={}", id_text,
            host_text, target.port, user_text, auth, jump);

  // Taken before the old connection is removed: while this call waits for its turn, the host stays
  // pooled and usable by batches.
  auto permit = co_await ssh::ansible_pool_acquire_connect(*pool);
  // The old connections get their disconnect message before the new one is tried, so
  // a failed reconnect leaves the host unpooled rather than on a stale connection.
  // Read into a local: GCC 12 miscompiles some awaited if conditions.
  const bool pooled_already = co_await ssh::ansible_pool_contains(*pool, host_id);
  if (pooled_already) co_await ssh::ansible_pool_remove(*pool, host_id);

  // Host id "web1" connects as session "ansible-web1"; the pool itself is keyed by the bare host
  // id.
  const std::string session_id = fmt::format("ansible-{}", host_id);
  const ssh::AppHandle app{&c.runtime(), &c.events()};
  auto connected = co_await ssh::connect_recorded_target(app, session_id, target);
  if (!connected) {
    log::error(kSshCommandsLog,
               "[ansible_connect] connect failed host_id={} target={}:{} user={} auth={} jump={} error={}", id_text,
               host_text, target.port, user_text, auth, jump, core::escape_control_chars(connected.error()));
    permit.release();
    // The caller gets the error text as it came; only the logged copy has its control characters
    // escaped.
    throw ipc::CommandError(connected.error());
  }
  log::info(kSshCommandsLog, "[ansible_connect] connected host_id={} target={}:{} user={}", id_text, host_text,
            target.port, user_text);
  ssh::PooledHost pooled;
  {
    // Only the two connections are kept; the rest of the session goes here.
    ssh::SshSession session = std::move(*connected);
    pooled.handle = std::move(session.handle);
    pooled.jump_handle = std::move(session.jump_handle);
  }
  // Insertion comes last, so a host id leads to a connection in the pool only after the connect
  // succeeded.
  co_await ssh::ansible_pool_insert(*pool, host_id, pooled);
  log::info(kSshCommandsLog, "[ansible_connect] ready host_id={}", id_text);
  co_return ipc::Answer::json(nlohmann::json(true));
}

asio::awaitable<ipc::Answer> ansible_test_batch_command(ipc::CommandContext& c) {
  const auto host_ids = c.args().get<std::vector<std::string>>("hostIds");
  const std::shared_ptr<ssh::AnsiblePool> pool = c.state<AnsibleState>().pool;
  log::info(kSshCommandsLog, "[ansible_test_batch] testing {} hosts", host_ids.size());
  // A named local, because the batch run takes the executor by reference and needs it until the
  // await ends.
  const asio::any_io_executor executor = c.runtime().executor();
  const std::vector<AnsibleTestResult> results = co_await ansible_test_hosts(executor, host_ids, pool);
  log::info(kSshCommandsLog, "[ansible_test_batch] done: {} results", results.size());
  co_return ipc::Answer::raw(test_results_json(results));
}

asio::awaitable<ipc::Answer> ansible_exec_batch_command(ipc::CommandContext& c) {
  const auto run_id = c.args().get<std::string>("runId");
  const auto host_ids = c.args().get<std::vector<std::string>>("hostIds");
  const auto command = c.args().get<std::string>("command");
  // The default of 60 s stands in for an absent value only; a given 0 is passed on as 0.
  const auto timeout_secs = c.args().opt<std::uint64_t>("timeoutSecs").value_or(kDefaultBatchTimeoutSecs);
  // Kept optional rather than defaulted to empty text: a present but empty input still selects the
  // interpreter, an absent one the command.
  const auto stdin_data = c.args().opt<std::string>("stdinData");
  const auto interpreter = c.args().opt<std::string>("interpreter").value_or(kDefaultBatchInterpreter);

  AnsibleBatchResult batch;
  batch.run_id = run_id;
  batch.command = command;
  // Taken before any task starts, so the batch's span includes waiting for exec permits, which
  // each record's duration_ms leaves out.
  batch.started_at = now_text();
  // The command's length only: its text and the stdin data may hold secrets.
  log::info(kSshCommandsLog, "[ansible_exec_batch] run_id={} hosts={} cmd_len={} timeout={}s stdin={}",
            core::escape_control_chars(run_id), host_ids.size(), command.size(), timeout_secs,
            stdin_data.has_value());

  // Filled by position, so the order must follow HostRun's fields. The empty host id and the
  // default output limit are placeholders that ansible_run_hosts replaces per task: with 4 hosts,
  // each record keeps at most 64 MiB / 4 = 16 MiB of output.
  const HostRun each{ssh::AppHandle{&c.runtime(), &c.events()},
                     std::string(),
                     run_id,
                     interpreter,
                     command,
                     stdin_data,
                     c.state<AnsibleState>().pool,
                     timeout_secs};
  const asio::any_io_executor executor = c.runtime().executor();
  batch.results = co_await ansible_run_hosts(executor, host_ids, each);
  batch.completed_at = now_text();
  log::info(kSshCommandsLog, "[ansible_exec_batch] run_id={} completed: {} results",
            core::escape_control_chars(run_id), batch.results.size());
  co_return ipc::Answer::raw(batch_result_json(batch));
}

asio::awaitable<ipc::Answer> ansible_disconnect_command(ipc::CommandContext& c) {
  const auto host_id = c.args().get<std::string>("hostId");
  const std::shared_ptr<ssh::AnsiblePool> pool = c.state<AnsibleState>().pool;
  log::info(kSshCommandsLog, "[ansible_disconnect] host_id={}", core::escape_control_chars(host_id));
  co_await ssh::ansible_pool_remove(*pool, host_id);
  co_return ipc::Answer::null();
}

asio::awaitable<ipc::Answer> ansible_disconnect_all_command(ipc::CommandContext& c) {
  const std::shared_ptr<ssh::AnsiblePool> pool = c.state<AnsibleState>().pool;
  log::info(kSshCommandsLog, "[ansible_disconnect_all]");
  co_await ssh::ansible_pool_disconnect_all(*pool);
  co_return ipc::Answer::null();
}

}  // namespace

// The names are what the front end calls, so changing one here breaks its callers.
void register_batch_commands(ipc::CommandTable& table) {
  table.add_task("ansible_connect", ansible_connect_command);
  table.add_task("ansible_test_batch", ansible_test_batch_command);
  table.add_task("ansible_exec_batch", ansible_exec_batch_command);
  table.add_task("ansible_disconnect", ansible_disconnect_command);
  table.add_task("ansible_disconnect_all", ansible_disconnect_all_command);
}

}  // namespace halvane::remote
