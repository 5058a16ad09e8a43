// What a load-balancer refresh allocates while a large analysis is held: a project of
// 1,000 instances (about half a million instance pairs) is collected from the fake
// provider on loopback, analysed and held in AppState; then `refresh_lb` runs, once
// over an empty AppState and once over the held analysis, with every C++ allocation of
// the process counted. The difference between the two runs is what holding the
// analysis costs a refresh; it is printed next to the size of the four lists the
// refresh replaces and the size of a whole copy of the analysis.
//
// The fake provider runs in the same process, so both runs include its allocations
// (the same requests, the same answers); only the difference isolates the analysis.

#include "bench_failure.h"
#include "allocation_counter.h"
#include "run_to_completion.h"
#include "analyzer/scan_analysis.h"
#include "cloud/app_state.h"
#include "cloud/auth_session.h"
#include "cloud/collect_all.h"
#include "cloud/refresh_commands.h"
#include "cloud/request_context.h"
#include "core/events.h"
#include "core/runtime.h"
#include "model/analysis_snapshot.h"
#include "peers/cloud_provider/fake_provider.h"
#include "peers/cloud_provider/project_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

namespace {

using namespace halvane;
namespace asio = boost::asio;
using bench::run;
using bench::allocated_by;

constexpr const char* kDomain = "pub.vyr.test";

struct NullEvents final : core::EventSink {
  void emit(std::string_view, const nlohmann::ordered_json&) noexcept override {}
};

double mb(std::size_t bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace

int run_bench(int argc, char** argv) {
  peers::LargeCounts counts;
  counts.servers = argc > 1 ? std::atoi(argv[1]) : 1000;
  counts.ports = counts.servers * 2;
  peers::FakeProvider fake({std::string("*.") + kDomain});
  auto hosts = peers::hosts_for(fake.port(), kDomain);
  auto fake_project = peers::large_project(hosts, fake.pki(), counts);
  peers::install_project(fake, hosts, fake_project);

  cloud::CloudServices services;
  services.access.provider.public_domain = std::string(kDomain) + ":" + std::to_string(fake.port());
  services.access.http.trust_anchors_pem = fake.pki().ca_pem();
  services.access.http.no_proxy = true;
  services.access.http.resolve = fake.resolve_entries(hosts.all());
  services.analysis = analyzer::make_connectivity_analysis();

  auto session = std::make_shared<cloud::AuthSession>();
  session->tenant_id = fake_project.tenant_id;
  session->region = "kr1";
  session->cloud_type = "public";
  session->token = fake_project.token;
  session->network_endpoint = hosts.base(hosts.network);
  session->compute_endpoint = hosts.base(hosts.compute) + "/v2/" + fake_project.tenant_id;
  session->image_endpoint = hosts.base(hosts.image);
  session->block_storage_endpoint = hosts.base(hosts.block_storage);
  session->key_manager_endpoint = hosts.base(hosts.key_manager);

  core::Runtime rt{4, 2};
  NullEvents events;
  cloud::AppState app;
  app.set_session(session);

  // The held analysis: the whole collection, analysed as a scan does.
  model::AnalysisResult collected;
  {
    auto ctx = cloud::make_request_context(*session, app, services.access);
    auto got = run(rt, cloud::collect_all(ctx, events, "scan-progress:bench"));
    if (!got) {
      std::fprintf(stderr, "collection failed: %s\n", got.error().c_str());
      return 1;
    }
    collected = std::move(got).value();
  }
  collected.connectivity = services.analysis->analyze_all_pairs(collected);
  collected.external_access = services.analysis->analyze_external_access(collected);
  collected.orphans = services.analysis->find_orphan_resources(collected);
  const std::size_t pairs = collected.connectivity.size();
  const std::size_t instances = collected.instances.size();
  const auto held = std::make_shared<const model::AnalysisSnapshot>(std::move(collected));

  const std::size_t whole_copy = allocated_by([&] { auto copy = held->to_result(); });

  auto refresh = [&] {
    auto reply = run(rt, cloud::run_refresh(cloud::RefreshKind::LoadBalancing, app, events, services,
                                            rt.blocking_pool()));
    if (!reply) bench::fail("refresh_lb failed: " + reply.error());
  };
  // One run to warm the connection pool, the limiter and the runtime's caches.
  refresh();

  app.set_analysis(nullptr);
  const std::size_t over_empty = allocated_by(refresh);
  app.set_analysis(held);
  const std::size_t over_held = allocated_by(refresh);
  const auto now = app.analysis();
  const std::size_t replaced = allocated_by([&] {
    auto lbs = *now->load_balancers;
    auto listeners = *now->lb_listeners;
    auto pools = *now->lb_pools;
    auto members = *now->lb_members;
  });
  const bool shared = now->connectivity == held->connectivity && now->instances == held->instances;

  std::printf("analysis held : %zu instances, %zu pairs; a whole copy allocates %.1f MB\n", instances, pairs,
              mb(whole_copy));
  std::printf("refresh_lb    : %.3f MB allocated over an empty analysis, %.3f MB over the held one\n",
              mb(over_empty), mb(over_held));
  std::printf("difference    : %+lld bytes (what holding the analysis costs a refresh)\n",
              static_cast<long long>(over_held) - static_cast<long long>(over_empty));
  std::printf("lists replaced: %.3f MB (load balancers, listeners, pools, members as records)\n", mb(replaced));
  std::printf("kept lists    : %s\n", shared ? "the held analysis's own values (not copied)" : "COPIED");
  return 0;
}

int main(int argc, char** argv) {
  return halvane::bench::run_guarded("bench_cloud_refresh", [&] { return run_bench(argc, argv); });
}
