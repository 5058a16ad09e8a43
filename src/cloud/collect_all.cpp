/*
 * Gathers the resource lists of a scan by running the collectors as tasks of one group, each
 * writing into its own local variable. Nothing is read from those variables until the group has
 * been waited for. The results are then judged in a fixed order: a required list ends the run on
 * failure, an optional one is replaced by an empty list and a message. Pool members are fetched
 * last because that step takes the collected pools as input.
 */
#include "cloud/collect_all.h"

#include "cloud/compute_collectors.h"
#include "cloud/gateway_collectors.h"
#include "cloud/loadbalancer_collectors.h"
#include "cloud/task_group.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

namespace halvane::cloud {

namespace asio = boost::asio;

namespace {

// Empty until its task stores an outcome, then either a list or an error. It may be dereferenced
// only after the group's wait.
template <class T>
using Slot = std::optional<core::Result<std::vector<T>>>;

// Takes pointers because the coroutine keeps just its parameters: the context and the slot must
// stay alive until the task ends. The collector itself is copied into the coroutine.
template <class T, class Collector>
asio::awaitable<void> fill(const RequestContext* ctx, Collector collector, Slot<T>* out) {
  out->emplace(co_await collector(*ctx));
}

// For collectors that return a bare list. They have no error to hand over, so nothing about their
// failures can be checked or emitted here.
template <class T, class Collector>
asio::awaitable<void> fill_plain(const RequestContext* ctx, Collector collector, std::vector<T>* out) {
  *out = co_await collector(*ctx);
}

// Holds references only, so copies are cheap, but the sink and the event name must outlive the
// collection.
struct Emitter {
  core::EventSink& events;
  const std::string& name;
  // Building the JSON value from a std::string makes it a JSON string; the text is not parsed as
  // JSON.
  void operator()(std::string_view text) const { events.emit(name, nlohmann::json(std::string(text))); }
};

// Moves the list out of the slot, so call it once per slot. The format arrives as a parameter,
// which is why fmt::runtime is needed; it gets one argument, the error text.
template <class T>
std::vector<T> optional_list(Slot<T>& slot, std::string_view skip_format, const Emitter& emit) {
  if (slot->ok()) return std::move(*slot).value();
  emit(fmt::format(fmt::runtime(skip_format), slot->error()));
  return {};
}

asio::awaitable<core::Result<model::AnalysisResult>> collect_all_body(const RequestContext& ctx, Emitter emit) {
  // A steady clock keeps the reported duration unaffected by changes of the system time.
  const auto started = std::chrono::steady_clock::now();
  emit("리소스 병렬 수집 중...");

  Slot<model::VPC> vpcs;
  Slot<model::Subnet> subnets;
  Slot<model::Port> ports;
  Slot<model::SecurityGroup> security_groups;
  Slot<model::Instance> instances;
  Slot<model::FloatingIP> floating_ips;
  Slot<model::Peering> peerings;
  Slot<model::RoutingTable> routing_tables;
  Slot<model::NATGateway> nat_gateways;
  std::vector<model::LoadBalancer> load_balancers;
  std::vector<model::LBListener> listeners;
  std::vector<model::LBPool> pools;
  Slot<model::NetworkACL> network_acls;
  Slot<model::TransitHub> transit_hubs;
  Slot<model::InternetGateway> internet_gateways;
  Slot<model::ServiceGateway> service_gateways;
  Slot<model::ColocationGateway> colocation_gateways;

  {
    // The group is created after the slots and in an inner scope, so the variables its tasks write
    // to outlive it.
    TaskGroup group(co_await asio::this_coro::executor);
    const RequestContext* c = &ctx;
    group.spawn(fill<model::VPC>(c, collect_vpcs, &vpcs));
    group.spawn(fill<model::Subnet>(c, collect_subnets, &subnets));
    group.spawn(fill<model::Port>(c, collect_ports, &ports));
    group.spawn(fill<model::SecurityGroup>(c, collect_security_groups, &security_groups));
    group.spawn(fill<model::Instance>(c, collect_instances, &instances));
    group.spawn(fill<model::FloatingIP>(c, collect_floating_ips, &floating_ips));
    group.spawn(fill<model::Peering>(c, collect_peerings, &peerings));
    group.spawn(fill<model::RoutingTable>(c, collect_routing_tables, &routing_tables));
    group.spawn(fill<model::NATGateway>(c, collect_nat_gateways, &nat_gateways));
    group.spawn(fill_plain<model::LoadBalancer>(c, collect_load_balancers, &load_balancers));
    group.spawn(fill_plain<model::LBListener>(c, collect_listeners_with_certs, &listeners));
    group.spawn(fill_plain<model::LBPool>(c, collect_pools, &pools));
    group.spawn(fill<model::NetworkACL>(c, collect_network_acls, &network_acls));
    group.spawn(fill<model::TransitHub>(c, collect_transit_hubs, &transit_hubs));
    group.spawn(fill<model::InternetGateway>(c, collect_internet_gateways, &internet_gateways));
    group.spawn(fill<model::ServiceGateway>(c, collect_service_gateways, &service_gateways));
    group.spawn(fill<model::ColocationGateway>(c, collect_colocation_gateways, &colocation_gateways));
    // Has to complete before anything below: the tasks hold pointers to the locals above, and the
    // checks dereference slots that the tasks fill.
    co_await group.wait();
  }

  // With several failures the order here picks the message: if ports and instances both failed,
  // the ports error is returned. These checks stand before the optional lists so that a failed run
  // emits no skip messages.
  if (!vpcs->ok()) co_return core::err(vpcs->error());
  if (!subnets->ok()) co_return core::err(subnets->error());
  if (!ports->ok()) co_return core::err(ports->error());
  if (!security_groups->ok()) co_return core::err(security_groups->error());
  if (!instances->ok()) co_return core::err(instances->error());

  model::AnalysisResult r;
  r.vpcs = std::move(*vpcs).value();
  r.subnets = std::move(*subnets).value();
  r.ports = std::move(*ports).value();
  r.security_groups = std::move(*security_groups).value();
  r.instances = std::move(*instances).value();
  // The order of these calls fixes the order of the skip messages, whichever collector finished
  // first.
  r.floating_ips = optional_list(floating_ips, "Floating IP 수집 실패 (skip): {}", emit);
  r.peerings = optional_list(peerings, "피어링 수집 실패 (skip): {}", emit);
  r.routing_tables = optional_list(routing_tables, "라우팅 테이블 수집 실패 (skip): {}", emit);
  r.nat_gateways = optional_list(nat_gateways, "NAT GW 수집 실패 (skip): {}", emit);
  r.network_acls = optional_list(network_acls, "Network ACL 수집 실패 (skip): {}", emit);
  r.transit_hubs = optional_list(transit_hubs, "Transit Hub 수집 실패 (skip): {}", emit);
  r.internet_gateways = optional_list(internet_gateways, "Internet GW 수집 실패 (skip): {}", emit);
  r.service_gateways = optional_list(service_gateways, "Service GW 수집 실패 (skip): {}", emit);
  r.colocation_gateways = optional_list(colocation_gateways, "Colocation GW 수집 실패 (skip): {}", emit);
  r.load_balancers = std::move(load_balancers);
  r.lb_listeners = std::move(listeners);

  emit("LB Member 수집 중...");
  // Must run before `pools` is moved into the result on the next line; the other way round it
  // would look for members of a moved-from list.
  r.lb_members = co_await collect_members(ctx, pools);
  r.lb_pools = std::move(pools);

  auto elapsed = std::chrono::steady_clock::now() - started;
  // Dividing the nanosecond count as a double keeps the fraction: 12340000000 ns is 12.34 and is
  // shown as "12.3s".
  double secs = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1e9;
  emit(fmt::format("전체 수집 완료 ({:.1f}s)", secs));
  co_return r;
}

}  // namespace

asio::awaitable<core::Result<model::AnalysisResult>> collect_all(const RequestContext& ctx, core::EventSink& events,
                                                                 const std::string& event_name) {
  // This function is not a coroutine itself; it hands back the awaitable. The context, the sink
  // and the event name are held by reference and must stay alive until that awaitable has
  // completed.
  return on_own_strand(collect_all_body(ctx, Emitter{events, event_name}));
}

}  // namespace halvane::cloud
