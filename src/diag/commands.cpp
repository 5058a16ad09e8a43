#include "diag/commands.h"

#include "diag/bridge_port.h"
#include "diag/command_args.h"
#include "diag/deterministic_preflight.h"
#include "diag/v3c_analysis.h"

#include <nlohmann/json.hpp>

namespace halvane::diag {

namespace {

using boost::asio::awaitable;
using ipc::Answer;
using ipc::CommandContext;
using ipc::CommandError;

ProbeRun probe_run_of(CommandContext& c) {
  ProbeRun run;
  run.app = ssh::AppHandle{&c.runtime(), &c.events()};
  run.ssh_state = c.shared_state<remote::SshState>();
  run.bridge = c.shared_state<PreflightBridge>();
  if (!run.ssh_state || !run.bridge) throw CommandError("diagnostics are unavailable: the bridge is not running");
  return run;
}

awaitable<Answer> run_v3c_analysis_command(CommandContext& c) {
  PreflightArgs args = read_preflight_args(c.args());
  ProbeRun run = probe_run_of(c);
  auto analysis = run_v3c_analysis(std::move(run), std::move(args.question), std::move(args.sessions),
                                   default_v3c_deps());
  core::Result<nlohmann::ordered_json> answer = co_await std::move(analysis);
  if (!answer) throw CommandError(answer.error());
  co_return Answer::raw(answer->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

awaitable<Answer> run_deterministic_preflight_command(CommandContext& c) {
  PreflightArgs args = read_preflight_args(c.args());
  ProbeRun run = probe_run_of(c);
  auto preflight = run_deterministic_preflight(std::move(run), std::move(args.question), std::move(args.sessions));
  core::Result<std::string> answer = co_await std::move(preflight);
  if (!answer) throw CommandError(answer.error());
  co_return Answer::raw(std::move(*answer));
}

}  // namespace

void register_diag_commands(ipc::CommandTable& table) {
  table.add_task("run_v3c_analysis", run_v3c_analysis_command);
  table.add_task("run_deterministic_preflight", run_deterministic_preflight_command);
}

}  // namespace halvane::diag
