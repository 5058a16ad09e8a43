#include "analyzer/commands.h"

#include "analyzer/connectivity.h"
#include "core/result.h"
#include "core/runtime.h"
#include "model/current_analysis.h"
#include "model/record_json.h"

#include <memory>

namespace halvane::analyzer {

namespace {

boost::asio::awaitable<ipc::Answer> check_reachability_command(ipc::CommandContext& c) {
  ReachabilityQuery q;
  q.source = c.args().get<std::string>("source");
  q.target = c.args().get<std::string>("target");
  q.protocol = c.args().opt<std::string>("protocol");
  q.port = c.args().opt<std::int32_t>("port");
  auto result_json = c.args().opt<std::string>("resultJson");
  auto& state = c.state<model::CurrentAnalysis>();

  // The job refers to this frame's locals, which outlive the await. It must capture
  // nothing by value: GCC 12 relocates a closure temporary of a co_await expression
  // bitwise, which leaves a short std::string inside it pointing at its old buffer.
  auto answer = co_await core::run_blocking(c.runtime().blocking_pool(), [&state, &q, &result_json]() -> core::Result<std::string> {
        std::shared_ptr<const model::AnalysisSnapshot> analysis;
        if (result_json) {
          auto parsed = model::parse_analysis_result(*result_json);
          if (!parsed) return core::err(parsed.error());
          analysis = std::make_shared<const model::AnalysisSnapshot>(std::move(parsed).value());
          state.set_analysis(analysis);
        } else {
          analysis = state.analysis();
          if (!analysis) return core::err(std::string(kNoAnalysisMessage));
        }
        auto records = check_reachability(*analysis, q);
        if (!records) return core::err(records.error());
        std::string text;
        model::write_conn_check_result(text, *records);
        return text;
      });
  if (!answer) throw ipc::CommandError(answer.error());
  co_return ipc::Answer::string(*answer);
}

}  // namespace

void register_analyzer_commands(ipc::CommandTable& table) {
  table.add_task("check_reachability", check_reachability_command);
}

}  // namespace halvane::analyzer
