/*
 * Moves analysis results into snapshots of shared lists, copies them back out, compares the two
 * forms and builds views over either. Conversion and comparison are driven by one table, kLists,
 * which pairs each result vector with its snapshot member and is walked by for_each_list. The view
 * constructors do not use the table and name each list themselves. A new list therefore has to be
 * added to kLists and to both view constructors.
 */
#include "model/analysis_snapshot.h"

#include <tuple>
#include <utility>

namespace halvane::model {

namespace {

// Holds pointers to members, not data, so one constant table serves any pair of objects. Sharing T
// between the two ties a vector to a list of the same element type.
template <class T>
struct ListPair {
  std::vector<T> AnalysisResult::*result;
  SharedList<T> AnalysisSnapshot::*snapshot;
};

// T is deduced from both arguments, so pairing lists of different element types does not compile.
// Two lists with the same element type could still be crossed unnoticed.
template <class T>
constexpr ListPair<T> list_pair(std::vector<T> AnalysisResult::*r, SharedList<T> AnalysisSnapshot::*s) {
  return {r, s};
}

// Each list of a result with its place in a snapshot.
constexpr auto kLists = std::tuple{
    list_pair(&AnalysisResult::vpcs, &AnalysisSnapshot::vpcs),
    list_pair(&AnalysisResult::subnets, &AnalysisSnapshot::subnets),
    list_pair(&AnalysisResult::routing_tables, &AnalysisSnapshot::routing_tables),
    list_pair(&AnalysisResult::ports, &AnalysisSnapshot::ports),
    list_pair(&AnalysisResult::security_groups, &AnalysisSnapshot::security_groups),
    list_pair(&AnalysisResult::floating_ips, &AnalysisSnapshot::floating_ips),
    list_pair(&AnalysisResult::peerings, &AnalysisSnapshot::peerings),
    list_pair(&AnalysisResult::load_balancers, &AnalysisSnapshot::load_balancers),
    list_pair(&AnalysisResult::lb_members, &AnalysisSnapshot::lb_members),
    list_pair(&AnalysisResult::nat_gateways, &AnalysisSnapshot::nat_gateways),
    list_pair(&AnalysisResult::instances, &AnalysisSnapshot::instances),
    list_pair(&AnalysisResult::lb_listeners, &AnalysisSnapshot::lb_listeners),
    list_pair(&AnalysisResult::lb_pools, &AnalysisSnapshot::lb_pools),
    list_pair(&AnalysisResult::network_acls, &AnalysisSnapshot::network_acls),
    list_pair(&AnalysisResult::transit_hubs, &AnalysisSnapshot::transit_hubs),
    list_pair(&AnalysisResult::internet_gateways, &AnalysisSnapshot::internet_gateways),
    list_pair(&AnalysisResult::service_gateways, &AnalysisSnapshot::service_gateways),
    list_pair(&AnalysisResult::colocation_gateways, &AnalysisSnapshot::colocation_gateways),
    list_pair(&AnalysisResult::vpn_gateways, &AnalysisSnapshot::vpn_gateways),
    list_pair(&AnalysisResult::traffic_mirror_sessions, &AnalysisSnapshot::traffic_mirror_sessions),
    list_pair(&AnalysisResult::traffic_mirror_filter_groups, &AnalysisSnapshot::traffic_mirror_filter_groups),
    list_pair(&AnalysisResult::private_dns_zones, &AnalysisSnapshot::private_dns_zones),
    list_pair(&AnalysisResult::connectivity, &AnalysisSnapshot::connectivity),
    list_pair(&AnalysisResult::external_access, &AnalysisSnapshot::external_access),
    list_pair(&AnalysisResult::orphans, &AnalysisSnapshot::orphans)};

// Guards the table's length only. A member added to AnalysisResult but not to kLists leaves the
// count at 25, and that list would be neither converted nor compared.
static_assert(std::tuple_size_v<decltype(kLists)> == 25);

// Calls f once per pair, in table order. Each pair may have a different type, so f must be
// generic, as the `const auto&` lambdas here are.
template <class F>
void for_each_list(F&& f) {
  std::apply([&](const auto&... l) { (f(l), ...); }, kLists);
}

}  // namespace

// Takes the vectors over instead of copying them. A list that was empty keeps the snapshot
// member's default value.
AnalysisSnapshot::AnalysisSnapshot(AnalysisResult&& result) {
  for_each_list([&](const auto& l) {
    auto& list = result.*l.result;
    // An empty list shares the one empty value rather than allocate its own.
    if (!list.empty()) this->*l.snapshot = share_list(std::move(list));
    // Leaves the source with empty lists whatever share_list made of the moved vector.
    list = {};
  });
}

// Copies every list, since the snapshot is const and its lists may be shared with other holders.
// The dereference relies on no list pointer being null, which the shared empty value provides for
// lists that were never filled.
AnalysisResult AnalysisSnapshot::to_result() const {
  AnalysisResult out;
  for_each_list([&](const auto& l) { out.*l.result = *(this->*l.snapshot); });
  return out;
}

bool operator==(const AnalysisSnapshot& a, const AnalysisResult& b) {
  bool same = true;
  // The walk itself cannot stop early, but once `same` is false the && skips the remaining element
  // comparisons.
  for_each_list([&](const auto& l) { same = same && *(a.*l.snapshot) == b.*l.result; });
  return same;
}

// Compares contents, not pointers: two snapshots built separately from equal results are equal
// although they share no storage.
bool operator==(const AnalysisSnapshot& a, const AnalysisSnapshot& b) {
  bool same = true;
  for_each_list([&](const auto& l) { same = same && *(a.*l.snapshot) == *(b.*l.snapshot); });
  return same;
}

// A member initialiser list cannot be generated from kLists, so these entries are kept in step by
// hand.
AnalysisView::AnalysisView(const AnalysisResult& r)
    : vpcs(r.vpcs),
      subnets(r.subnets),
      routing_tables(r.routing_tables),
      ports(r.ports),
      security_groups(r.security_groups),
      floating_ips(r.floating_ips),
      peerings(r.peerings),
      load_balancers(r.load_balancers),
      lb_members(r.lb_members),
      nat_gateways(r.nat_gateways),
      instances(r.instances),
      lb_listeners(r.lb_listeners),
      lb_pools(r.lb_pools),
      network_acls(r.network_acls),
      transit_hubs(r.transit_hubs),
      internet_gateways(r.internet_gateways),
      service_gateways(r.service_gateways),
      colocation_gateways(r.colocation_gateways),
      vpn_gateways(r.vpn_gateways),
      traffic_mirror_sessions(r.traffic_mirror_sessions),
      traffic_mirror_filter_groups(r.traffic_mirror_filter_groups),
      private_dns_zones(r.private_dns_zones),
      connectivity(r.connectivity),
      external_access(r.external_access),
      orphans(r.orphans) {}

// Each shared list is dereferenced, so a view of a snapshot is built from the same kind of vectors
// as a view of a result. An empty list needs no special case, because its pointer leads to the
// shared empty value.
AnalysisView::AnalysisView(const AnalysisSnapshot& s)
    : vpcs(*s.vpcs),
      subnets(*s.subnets),
      routing_tables(*s.routing_tables),
      ports(*s.ports),
      security_groups(*s.security_groups),
      floating_ips(*s.floating_ips),
      peerings(*s.peerings),
      load_balancers(*s.load_balancers),
      lb_members(*s.lb_members),
      nat_gateways(*s.nat_gateways),
      instances(*s.instances),
      lb_listeners(*s.lb_listeners),
      lb_pools(*s.lb_pools),
      network_acls(*s.network_acls),
      transit_hubs(*s.transit_hubs),
      internet_gateways(*s.internet_gateways),
      service_gateways(*s.service_gateways),
      colocation_gateways(*s.colocation_gateways),
      vpn_gateways(*s.vpn_gateways),
      traffic_mirror_sessions(*s.traffic_mirror_sessions),
      traffic_mirror_filter_groups(*s.traffic_mirror_filter_groups),
      private_dns_zones(*s.private_dns_zones),
      connectivity(*s.connectivity),
      external_access(*s.external_access),
      orphans(*s.orphans) {}

}  // namespace halvane::model
