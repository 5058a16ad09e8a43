/*
 * Carries out one refresh: a static table entry for the requested kind names the collectors to
 * run, the analysis to recompute, and the lists to publish. Collectors fill a private
 * AnalysisResult, the analysis adds its result to it, and the lists then move into shared values
 * that go both to AppState and into the JSON reply. AppState is changed only after collection and
 * analysis have succeeded, so a failed refresh leaves its earlier lists in place.
 */
#include "cloud/refresh_commands.h"

#include "cloud/auth_session.h"
#include "cloud/compute_collectors.h"
#include "cloud/gateway_collectors.h"
#include "cloud/loadbalancer_collectors.h"
#include "cloud/network_collectors.h"
#include "cloud/request_context.h"
#include "cloud/task_group.h"
#include "core/runtime.h"
#include "ipc/answer.h"
#include "model/record_json.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace halvane::cloud {

namespace asio = boost::asio;
using model::AnalysisResult;
using model::AnalysisSnapshot;

namespace {

// One collector of a refresh: fills its list of the fresh result, or its failure slot.
using CollectFn = asio::awaitable<void> (*)(const RequestContext*, AnalysisResult*, std::optional<std::string>*);

// List and collector are template arguments, so each instance is a plain function that fits
// CollectFn and can stand in a table. A failure leaves the list empty and fills the slot; whether
// it ends the refresh is decided later, in collect_family.
template <class T, std::vector<T> AnalysisResult::*List, Collected<T> (*Collect)(const RequestContext&)>
asio::awaitable<void> collect_into(const RequestContext* ctx, AnalysisResult* fresh,
                                   std::optional<std::string>* failure) {
  auto got = co_await Collect(*ctx);
  if (got)
    (*fresh).*List = std::move(got).value();
  else
    *failure = got.error();
}

// The load-balancer collectors never fail.
template <class T, std::vector<T> AnalysisResult::*List,
          asio::awaitable<std::vector<T>> (*Collect)(const RequestContext&)>
asio::awaitable<void> collect_plain_into(const RequestContext* ctx, AnalysisResult* fresh,
                                         std::optional<std::string>*) {
  (*fresh).*List = co_await Collect(*ctx);
}

// One list of a refresh: taken out of the fresh result as a shared value, placed into
// AppState's analysis and written into the reply; no record is copied on the way.
struct ListEntry {
  std::string_view name;  // its key in the reply
  // Moves the list out of the fresh result, so it may run only once the analysis no longer needs
  // that list.
  void (*share)(AnalysisResult& fresh, AnalysisSnapshot& lists);
  void (*place)(const AnalysisSnapshot& lists, AnalysisSnapshot& current);
};

// The lambdas capture nothing, as the members are template arguments. That lets them convert to
// function pointers and keeps the entries constexpr.
template <auto List, auto Shared>
constexpr ListEntry list_entry(std::string_view name) {
  return {name,
          [](AnalysisResult& fresh, AnalysisSnapshot& lists) {
            lists.*Shared = model::share_list(std::move(fresh.*List));
          },
          [](const AnalysisSnapshot& lists, AnalysisSnapshot& current) { current.*Shared = lists.*Shared; }};
}

constexpr ListEntry kVpcs = list_entry<&AnalysisResult::vpcs, &AnalysisSnapshot::vpcs>("vpcs");
constexpr ListEntry kSubnets =
    list_entry<&AnalysisResult::subnets, &AnalysisSnapshot::subnets>("subnets");
constexpr ListEntry kRoutingTables =
    list_entry<&AnalysisResult::routing_tables, &AnalysisSnapshot::routing_tables>("routing_tables");
constexpr ListEntry kPorts = list_entry<&AnalysisResult::ports, &AnalysisSnapshot::ports>("ports");
constexpr ListEntry kSecurityGroups =
    list_entry<&AnalysisResult::security_groups, &AnalysisSnapshot::security_groups>("security_groups");
constexpr ListEntry kFloatingIps =
    list_entry<&AnalysisResult::floating_ips, &AnalysisSnapshot::floating_ips>("floating_ips");
constexpr ListEntry kPeerings =
    list_entry<&AnalysisResult::peerings, &AnalysisSnapshot::peerings>("peerings");
constexpr ListEntry kLoadBalancers =
    list_entry<&AnalysisResult::load_balancers, &AnalysisSnapshot::load_balancers>("load_balancers");
// Has no CollectFn: the members depend on the pools and are fetched afterwards, in collect_family.
constexpr ListEntry kLbMembers =
    list_entry<&AnalysisResult::lb_members, &AnalysisSnapshot::lb_members>("lb_members");
constexpr ListEntry kNatGateways =
    list_entry<&AnalysisResult::nat_gateways, &AnalysisSnapshot::nat_gateways>("nat_gateways");
constexpr ListEntry kInstances =
    list_entry<&AnalysisResult::instances, &AnalysisSnapshot::instances>("instances");
constexpr ListEntry kLbListeners =
    list_entry<&AnalysisResult::lb_listeners, &AnalysisSnapshot::lb_listeners>("lb_listeners");
constexpr ListEntry kLbPools =
    list_entry<&AnalysisResult::lb_pools, &AnalysisSnapshot::lb_pools>("lb_pools");
constexpr ListEntry kNetworkAcls =
    list_entry<&AnalysisResult::network_acls, &AnalysisSnapshot::network_acls>("network_acls");
constexpr ListEntry kTransitHubs =
    list_entry<&AnalysisResult::transit_hubs, &AnalysisSnapshot::transit_hubs>("transit_hubs");
constexpr ListEntry kInternetGateways =
    list_entry<&AnalysisResult::internet_gateways, &AnalysisSnapshot::internet_gateways>("internet_gateways");
// This list and the two after it are computed, not collected: the Recompute step of run_refresh
// fills them.
constexpr ListEntry kConnectivity =
    list_entry<&AnalysisResult::connectivity, &AnalysisSnapshot::connectivity>("connectivity");
constexpr ListEntry kExternalAccess =
    list_entry<&AnalysisResult::external_access, &AnalysisSnapshot::external_access>("external_access");
constexpr ListEntry kOrphans =
    list_entry<&AnalysisResult::orphans, &AnalysisSnapshot::orphans>("orphans");

// The wrapper follows the collector's return type: collect_into for those that yield a Result,
// collect_plain_into further down for those that yield a bare list.
constexpr CollectFn kCollectVpcs = &collect_into<model::VPC, &AnalysisResult::vpcs, &collect_vpcs>;
constexpr CollectFn kCollectSubnets = &collect_into<model::Subnet, &AnalysisResult::subnets, &collect_subnets>;
constexpr CollectFn kCollectRoutingTables =
    &collect_into<model::RoutingTable, &AnalysisResult::routing_tables, &collect_routing_tables>;
constexpr CollectFn kCollectPorts = &collect_into<model::Port, &AnalysisResult::ports, &collect_ports>;
constexpr CollectFn kCollectSecurityGroups =
    &collect_into<model::SecurityGroup, &AnalysisResult::security_groups, &collect_security_groups>;
constexpr CollectFn kCollectFloatingIps =
    &collect_into<model::FloatingIP, &AnalysisResult::floating_ips, &collect_floating_ips>;
constexpr CollectFn kCollectInstances = &collect_into<model::Instance, &AnalysisResult::instances, &collect_instances>;
constexpr CollectFn kCollectPeerings = &collect_into<model::Peering, &AnalysisResult::peerings, &collect_peerings>;
constexpr CollectFn kCollectNetworkAcls =
    &collect_into<model::NetworkACL, &AnalysisResult::network_acls, &collect_network_acls>;
constexpr CollectFn kCollectTransitHubs =
    &collect_into<model::TransitHub, &AnalysisResult::transit_hubs, &collect_transit_hubs>;
constexpr CollectFn kCollectNatGateways =
    &collect_into<model::NATGateway, &AnalysisResult::nat_gateways, &collect_nat_gateways>;
constexpr CollectFn kCollectInternetGateways =
    &collect_into<model::InternetGateway, &AnalysisResult::internet_gateways, &collect_internet_gateways>;
constexpr CollectFn kCollectLoadBalancers =
    &collect_plain_into<model::LoadBalancer, &AnalysisResult::load_balancers, &collect_load_balancers>;
constexpr CollectFn kCollectListeners =
    &collect_plain_into<model::LBListener, &AnalysisResult::lb_listeners, &collect_listeners_with_certs>;
constexpr CollectFn kCollectPools = &collect_plain_into<model::LBPool, &AnalysisResult::lb_pools, &collect_pools>;

// Names the analysis to run over the fresh lists: Pairs fills connectivity, External fills
// external_access and Orphans fills orphans.
enum class Recompute { Nothing, Pairs, External, Orphans };

// A failed required collector ends the refresh with its message. A failed optional one leaves an
// empty list, which is then published like any other and replaces the earlier list in AppState.
struct Collector {
  CollectFn run;
  bool required;
};

// The parts must agree: a list that is collected or recomputed but not named in lists is neither
// stored nor answered, and a named list that nothing fills is published empty.
struct Family {
  std::string_view start_text;
  std::string_view done_text;
  std::vector<Collector> collectors;  // started together, in this order
  bool members_after_pools;           // then the members of the pools just collected
  Recompute recompute;
  std::vector<ListEntry> lists;  // replaced in AppState and answered, in this order
};

constexpr bool kRequired = true;
constexpr bool kOptional = false;

// The entries are built on the first call and live until the program ends, so run_refresh can hold
// the reference across its suspensions.
const Family& family(RefreshKind kind) {
  static const Family kOrphansFamily{
      "Refreshing orphan-analysis resources...",
      "Orphan refresh completed.",
      {{kCollectPorts, kRequired}, {kCollectSecurityGroups, kRequired}, {kCollectFloatingIps, kOptional}},
      false,
      Recompute::Orphans,
      {kPorts, kSecurityGroups, kFloatingIps, kOrphans}};
  static const Family kExternalFamily{
      "Refreshing external-access resources...",
      "External-access refresh completed.",
      {{kCollectInstances, kRequired},
       {kCollectPorts, kRequired},
       {kCollectSubnets, kRequired},
       {kCollectFloatingIps, kOptional},
       {kCollectNatGateways, kOptional},
       {kCollectRoutingTables, kOptional},
       {kCollectInternetGateways, kOptional}},
      false,
      Recompute::External,
      {kInstances, kPorts, kSubnets, kFloatingIps, kNatGateways, kRoutingTables, kInternetGateways, kExternalAccess}};
  static const Family kCheckFamily{
      "Refreshing connectivity resources...",
      "Connectivity refresh completed.",
      {{kCollectVpcs, kRequired},
       {kCollectSubnets, kRequired},
       {kCollectRoutingTables, kOptional},
       {kCollectPorts, kRequired},
       {kCollectSecurityGroups, kRequired},
       {kCollectInstances, kRequired},
       {kCollectPeerings, kOptional},
       {kCollectNetworkAcls, kOptional},
       {kCollectTransitHubs, kOptional}},
      false,
      Recompute::Pairs,
      {kVpcs, kSubnets, kRoutingTables, kPorts, kSecurityGroups, kInstances, kPeerings, kNetworkAcls, kTransitHubs,
       kConnectivity}};
  static const Family kTopologyFamily{
      "Refreshing topology resources...",
      "Topology refresh completed.",
      {{kCollectVpcs, kRequired},
       {kCollectSubnets, kRequired},
       {kCollectPorts, kRequired},
       {kCollectSecurityGroups, kRequired},
       {kCollectInstances, kRequired}},
      false,
      Recompute::Nothing,
      {kVpcs, kSubnets, kPorts, kSecurityGroups, kInstances}};
  // The optional flag has no effect on these three, since their wrapper never writes a failure
  // slot.
  static const Family kLoadBalancingFamily{
      "Refreshing LB resources...",
      "LB refresh completed.",
      {{kCollectLoadBalancers, kOptional}, {kCollectListeners, kOptional}, {kCollectPools, kOptional}},
      true,
      Recompute::Nothing,
      {kLoadBalancers, kLbListeners, kLbPools, kLbMembers}};
  switch (kind) {
    case RefreshKind::Orphans: return kOrphansFamily;
    case RefreshKind::External: return kExternalFamily;
    case RefreshKind::Check: return kCheckFamily;
    case RefreshKind::Topology: return kTopologyFamily;
    // Leaves the switch for the shared return below, so the function returns on every path; a
    // value without a case of its own ends up there too.
    case RefreshKind::LoadBalancing: break;
  }
  return kLoadBalancingFamily;
}

void emit(core::EventSink& events, const std::string& name, std::string_view text) {
  events.emit(name, nlohmann::json(std::string(text)));
}

// The family's fresh lists in an otherwise empty result, or the first required
// collector's failure. Runs on its own strand: the collectors share `fresh` unlocked.
asio::awaitable<core::Result<AnalysisResult>> collect_family(const RequestContext& ctx, const Family& f) {
  // The result and the slots are declared outside the group's block because the tasks write into
  // them through pointers. The slots are sized once, as growing the vector later would move them
  // away from those pointers.
  AnalysisResult fresh;
  std::vector<std::optional<std::string>> failures(f.collectors.size());
  {
    TaskGroup group(co_await asio::this_coro::executor);
    for (std::size_t i = 0; i < f.collectors.size(); ++i) group.spawn(f.collectors[i].run(&ctx, &fresh, &failures[i]));
    // Waits for all tasks, even if a required one has already failed, because the others still
    // write into this frame.
    co_await group.wait();
  }
  // Goes by table order, not by the order of failing, so the reported error does not depend on
  // timing. If subnets fail before ports in an external-access refresh, the ports error is still
  // the one returned, as ports stand earlier in the table.
  for (std::size_t i = 0; i < f.collectors.size(); ++i)
    if (f.collectors[i].required && failures[i]) co_return core::err(std::move(*failures[i]));
  // Has to follow the wait, since the pools it asks about are among the lists just collected.
  if (f.members_after_pools) fresh.lb_members = co_await collect_members(ctx, fresh.lb_pools);
  co_return fresh;
}

}  // namespace

// The reference parameters are borrowed for the whole coroutine, so the caller must keep them
// alive until it finishes.
asio::awaitable<core::Result<std::string>> run_refresh(RefreshKind kind, AppState& state, core::EventSink& events,
                                                       const CloudServices& services, asio::thread_pool& blocking) {
  const Family& f = family(kind);
  // Checked before the first event, so a call without a session, or without the analysis it needs,
  // fails without reporting any progress.
  auto session = require_session(state);
  if (!session) co_return core::err(session.error());
  // Lists the analysis never computed would read as "nothing reachable".
  if (f.recompute != Recompute::Nothing && !services.analysis) co_return core::err(std::string(kAnalysisNotBuilt));
  const std::string event = scan_progress_event(session->tenant_id);

  AnalysisResult fresh;
  {
    // Scoped to the collection: the context is gone before the analysis and the writing of the
    // reply begin.
    RequestContext ctx = make_request_context(*session, state, services.access);
    emit(events, event, f.start_text);
    auto collected = co_await on_own_strand(collect_family(ctx, f));
    // A failure here leaves AppState untouched, and the start text is not followed by the done
    // text.
    if (!collected) co_return core::err(collected.error());
    fresh = std::move(collected).value();
  }

  // The analysis pointer can be dereferenced here because the check above has already turned away
  // a missing one. The result goes into fresh beside its inputs, so the sharing loop below treats
  // it like a collected list.
  if (f.recompute != Recompute::Nothing) {
    // Over the fresh lists alone (every other list empty), on the blocking pool; the
    // job borrows this frame's values, which outlive the wait.
    const model::ConnectivityAnalysis& analysis = *services.analysis;
    const Recompute what = f.recompute;
    co_await core::run_blocking(blocking, [&] {
      switch (what) {
        case Recompute::Pairs: fresh.connectivity = analysis.analyze_all_pairs(fresh); break;
        case Recompute::External: fresh.external_access = analysis.analyze_external_access(fresh); break;
        case Recompute::Orphans: fresh.orphans = analysis.find_orphan_resources(fresh); break;
        // Not reached inside this branch; it keeps the switch complete for every enumerator.
        case Recompute::Nothing: break;
      }
    });
  }

  AnalysisSnapshot lists;
  // Must come after the analysis, which reads the same lists in fresh that this loop empties.
  for (const ListEntry& l : f.lists) l.share(fresh, lists);
  // One call places all lists of the family, and the others keep their current values: an orphan
  // refresh replaces ports, security groups, floating IPs and orphans but leaves the VPCs alone.
  state.replace_analysis_lists([&f, &lists](AnalysisSnapshot& current) {
    for (const ListEntry& l : f.lists) l.place(lists, current);
  });
  // Sent after the replacement, so whoever reacts to it finds the new lists in AppState, though
  // the reply itself is still to be written.
  emit(events, event, f.done_text);

  // A refresh of the pairs answers them all, hundreds of MB for a large project: the
  // reply is written on the blocking pool, into a buffer measured first.
  std::vector<std::string_view> names;
  for (const ListEntry& l : f.lists) names.push_back(l.name);
  // The reply is written from this refresh's own lists, not from AppState, so a later refresh
  // cannot change it. The job borrows lists and names from this frame, which the await keeps
  // alive.
  co_return co_await core::run_blocking(blocking, [&] { return model::lists_reply_json(lists, names); });
}

}  // namespace halvane::cloud
