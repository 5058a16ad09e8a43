// The resource collection of a large project against the fake provider on loopback,
// with a fixed latency added to every request. The floor of any collection under the
// request policy is requests x latency / 6 permits; the run prints its time as a ratio
// to that floor, the peak of requests the provider saw in flight and the fan-out
// bounds, then the time to write the compact reply of the collected result.

#include "cloud/app_state.h"
#include "cloud/auth_session.h"
#include "cloud/collect_all.h"
#include "cloud/request_context.h"
#include "core/events.h"
#include "core/runtime.h"
#include "model/record_json.h"
#include "peers/cloud_provider/fake_provider.h"
#include "peers/cloud_provider/project_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using namespace halvane;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// The fake's wildcard name, its host table and the client's public domain are all built from this
// one suffix, so the three stay in agreement.
constexpr const char* kDomain = "pub.vyr.test";

// Drops progress events, so the timed collection spends nothing on delivering them.
struct NullEvents final : core::EventSink {
  void emit(std::string_view, const nlohmann::ordered_json&) noexcept override {}
};

// Both parameters are references held across suspension, so the caller must keep them alive until
// the future is ready; main does so by blocking on it. The optional gives co_spawn an empty value
// to complete with when the coroutine throws, whether or not Result can be default-constructed.
asio::awaitable<std::optional<core::Result<model::AnalysisResult>>> collect(const cloud::RequestContext& ctx,
                                                                           core::EventSink& events) {
  co_return co_await cloud::collect_all(ctx, events, "scan-progress:bench");
}

}  // namespace

int main(int argc, char** argv) {
  const auto latency = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 30);
  peers::FakeProvider fake({std::string("*.") + kDomain});
  auto hosts = peers::hosts_for(fake.port(), kDomain);
  peers::LargeCounts counts;
  auto fake_project = peers::large_project(hosts, fake.pki(), counts);
  peers::install_project(fake, hosts, fake_project);

  cloud::ProviderAccess access;
  // The port is part of the domain because the fake listens on whatever port it reports, not on
  // the HTTPS default.
  access.provider.public_domain = std::string(kDomain) + ":" + std::to_string(fake.port());
  access.http.trust_anchors_pem = fake.pki().ca_pem();
  access.http.no_proxy = true;
  access.http.resolve = fake.resolve_entries(hosts.all());

  // The session is filled in by hand from the fixture's tenant and token, so no login happens
  // here. Only the compute endpoint carries a version and tenant path.
  cloud::AuthSession s;
  s.tenant_id = fake_project.tenant_id;
  s.region = "kr1";
  s.cloud_type = "public";
  s.token = fake_project.token;
  s.network_endpoint = hosts.base(hosts.network);
  s.compute_endpoint = hosts.base(hosts.compute) + "/v2/" + fake_project.tenant_id;
  s.image_endpoint = hosts.base(hosts.image);
  s.block_storage_endpoint = hosts.base(hosts.block_storage);
  s.key_manager_endpoint = hosts.base(hosts.key_manager);

  core::Runtime rt{4, 2};
  cloud::AppState app;
  NullEvents events;
  auto ctx = cloud::make_request_context(s, app, access);

  // Set after the project is installed and just before the clock starts.
  fake.set_latency(latency);
  const auto started = std::chrono::steady_clock::now();
  auto fut = asio::co_spawn(rt.executor(), collect(ctx, events), asio::use_future);
  // get() blocks until the collection ends and rethrows anything it threw. Past that point the
  // optional is filled, so only the inner Result needs checking.
  auto collected = std::move(*fut.get());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (!collected) {
    std::fprintf(stderr, "collection failed: %s\n", collected.error().c_str());
    return 1;
  }
  const auto& r = *collected;

  const std::size_t requests = fake.requests().size();
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // For example, 600 requests at 30 ms with 6 permits give 600 x 0.030 / 6 = 3.0 s. A ratio near 1
  // means the permits were busy almost throughout; the excess is time they stood idle or requests
  // took beyond the added latency.
  const double floor = static_cast<double>(requests) * std::chrono::duration<double>(latency).count() /
                       static_cast<double>(cloud::kProviderApiPermits);

  const auto json_started = std::chrono::steady_clock::now();
  std::string reply;
  {
    // The object writes into `reply`, so it is closed inside the timed span and before the size is
    // read.
    model::CompactObject obj(reply);
    model::write_result_entry(obj, r);
    obj.close();
  }
  const double json_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - json_started).count();

  std::printf("project   : %zu servers, %zu ports, %zu security groups, %zu routing tables, %zu pools, "
              "%zu members, %zu listeners\n",
              r.instances.size(), r.ports.size(), r.security_groups.size(), r.routing_tables.size(),
              r.lb_pools.size(), r.lb_members.size(), r.lb_listeners.size());
  std::printf("requests  : %zu, %lld ms added to each\n", requests, static_cast<long long>(latency.count()));
  std::printf("collection: %.3f s, floor %.3f s (requests x latency / %zu permits), ratio %.3f\n", seconds, floor,
              cloud::kProviderApiPermits, seconds / floor);
  std::printf("in flight : peak %zu at the provider (limit %zu)\n", fake.peak_in_flight(),
              cloud::kProviderApiPermits);
  // These bounds are literal text, not read from the collector, so a change to a fan-out there
  // must be repeated here; only the permit count follows its constant.
  std::printf("fan-out   : routing-table details 8, image lookups 8, hub attachments 8, pool members 8, "
              "certificate lookups 6, all under the limiter's %zu permits\n",
              cloud::kProviderApiPermits);
  std::printf("reply JSON: %.3f s for %zu bytes\n", json_seconds, reply.size());
  return 0;
}
