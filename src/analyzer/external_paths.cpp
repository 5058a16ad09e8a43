/*
 * Traces the path between an outside address and one instance and turns it into a ConnCheckResult:
 * a flag and a trace line per step and, for a failed step, an issue with advice. find_instance
 * decides whether a text stands for an instance. inbound_check walks gateway, access path, default
 * route and filters in that order; outbound_check needs only the default route and the filters. A
 * failed step does not end the walk, so one record can list several obstacles; only an instance
 * without a port returns early. The status is then derived from the flags, with routing failures
 * outranking filter failures.
 */
#include "analyzer/external_paths.h"

#include "analyzer/rule_match.h"
#include "analyzer/trace_text.h"
#include "core/text.h"

namespace halvane::analyzer {

namespace {

using model::ConnectivityStatus;

// The line is filled on success and on failure alike, because callers push it to the details in
// both cases and read `ok` for the flag.
struct Check {
  bool ok = false;
  std::string line;
};

Check vpc_internet_gateway(const ProjectIndex& index, std::string_view vpc_id) {
  Index g = index.internet_gateway_of_vpc(vpc_id);
  std::string_view vpc = index.vpc_display_name(vpc_id);
  // `g` becomes a subscript below, so kNone has to leave here.
  if (g == kNone) return {false, concat("IGW: VPC '", vpc, "'에 Internet Gateway 없음")};
  return {true, concat("IGW: VPC '", vpc, "'에 Internet Gateway '",
                       index.analysis().internet_gateways[static_cast<std::size_t>(g)].name, "' 존재")};
}

// NoTable and NoRoute leave the caller's `route` pointer untouched; the other three set it to the
// route they classify. The default branches below dereference it, which holds because they are
// reached only with Nat or Other.
enum class DefaultRoute { NoTable, NoRoute, Igw, Nat, Other };

// The first route whose destination is exactly "0.0.0.0/0" in the subnet's table.
DefaultRoute default_route(const ProjectIndex& index, std::string_view subnet_id, const model::Route*& route) {
  Index t = index.table_for_subnet(subnet_id);
  if (t == kNone) return DefaultRoute::NoTable;
  for (const auto& r : index.analysis().routing_tables[static_cast<std::size_t>(t)].routes) {
    // Compared as text, so an IPv6 default or a narrower destination is passed over. The first
    // exact match ends the search, even if a later one has another gateway type.
    if (r.destination != "0.0.0.0/0") continue;
    route = &r;
    // Gateway types are matched as lower-cased substrings: "INTERNET_GATEWAY" gives Igw and
    // "Nat-GW" gives Nat. The igw and internet test comes first and wins for a type that contains
    // both.
    std::string kind = core::ascii_lower(r.gateway_type);
    if (kind.find("igw") != std::string::npos || kind.find("internet") != std::string::npos) return DefaultRoute::Igw;
    if (kind.find("nat") != std::string::npos) return DefaultRoute::Nat;
    return DefaultRoute::Other;
  }
  return DefaultRoute::NoRoute;
}

// For inbound traffic only an internet gateway will do: a default route through NAT or anything
// else fails, and the line then names its gateway type.
Check igw_default_route(const ProjectIndex& index, const Endpoint& at) {
  const model::Route* route = nullptr;
  std::string_view name = at.subnet_display;
  switch (default_route(index, at.subnet_id, route)) {
    case DefaultRoute::NoTable: return {false, concat("라우팅: 서브넷 '", name, "' 라우팅 테이블 없음")};
    case DefaultRoute::NoRoute: return {false, concat("라우팅: 서브넷 '", name, "' 라우팅 테이블에 0.0.0.0/0 경로 없음")};
    case DefaultRoute::Igw: return {true, concat("라우팅: 서브넷 '", name, "' 라우팅 테이블에 0.0.0.0/0 → IGW 경로 확인")};
    default:
      return {false, concat("라우팅: 서브넷 '", name, "' 라우팅 테이블에 0.0.0.0/0 경로 존재하나 IGW 아님 (",
                            route->gateway_type, ")")};
  }
}

// Outbound traffic is satisfied by any default route. A gateway type "nat_gateway" passes here but
// fails igw_default_route; only a missing table or a missing route fails.
Check outbound_default_route(const ProjectIndex& index, const Endpoint& at) {
  const model::Route* route = nullptr;
  std::string_view name = at.subnet_display;
  switch (default_route(index, at.subnet_id, route)) {
    case DefaultRoute::NoTable: return {false, concat("라우팅: 서브넷 '", name, "' 라우팅 테이블 없음")};
    case DefaultRoute::NoRoute: return {false, concat("라우팅: 서브넷 '", name, "' 라우팅 테이블에 0.0.0.0/0 경로 없음")};
    case DefaultRoute::Igw: return {true, concat("라우팅: 서브넷 '", name, "' 라우팅 테이블에 0.0.0.0/0 → IGW 경로 확인")};
    case DefaultRoute::Nat:
      return {true, concat("라우팅: 서브넷 '", name, "' 라우팅 테이블에 0.0.0.0/0 → NAT Gateway 경로 확인")};
    default:
      return {true, concat("라우팅: 서브넷 '", name, "' 라우팅 테이블에 0.0.0.0/0 → ", route->gateway_type, " 경로 확인")};
  }
}

struct FilterVerdicts {
  bool nacl = false;
  bool sg = false;
};

// The way between `at` and the outside address `x` through the network ACL of its
// subnet and its security groups in direction `d`: each one's line, and the issue and
// advice of each that blocks.
FilterVerdicts outside_filters(model::ConnCheckResult& r, const ProjectIndex& index, const FlowFilters& filters,
                               const Endpoint& at, std::string_view x, Direction d) {
  const std::string& pl = filters.protocol_label();
  const std::string& ptl = filters.port_label();
  const std::string_view way = d == Ingress ? "ingress" : "egress";
  const std::string_view other_end = d == Ingress ? "소스 " : "대상 ";
  const Endpoint outside = index.outside(x);
  FilterVerdicts v;
  // The ACL is tested with the traffic's real source and destination, so the outside address comes
  // first for Ingress and second for Egress. Swapped, the rules' src and dst would be tested
  // against the wrong ends.
  auto nacl = d == Ingress ? filters.nacl(at, outside.ip, at.ip, d) : filters.nacl(at, at.ip, outside.ip, d);
  v.nacl = nacl.allowed;
  // There is no line when the subnet has an ACL but one of the addresses did not parse; the
  // outcome is then allowed.
  if (nacl.line) r.details.push_back(*nacl.line);
  if (!nacl.allowed) {
    r.issues.push_back(concat("서브넷 '", at.subnet_display, "' NACL ", way, "에서 ", x, " (", pl, "/", ptl, ") 차단됨"));
    r.recommendations.push_back(concat("서브넷 '", at.subnet_display, "' NACL에 ", way, " 허용 규칙 추가: ", other_end,
                                       x, " (", pl, "/", ptl, ")"));
  }
  // An outside address that did not parse splits the two filters: the ACL step lets it through,
  // while this one refuses it and so raises the issue below next to the parse-failure line.
  auto sg = filters.security_groups(at.profile, d, outside);
  v.sg = sg.allowed;
  r.details.push_back(filters.line(sg, at.profile, d, x));
  if (!sg.allowed) {
    const std::string& names = index.profile(at.profile).names;
    r.issues.push_back(concat("SG '", names, "' ", way, "에 ", x, " (", pl, "/", ptl, ") 허용 규칙 없음"));
    r.recommendations.push_back(concat(names, "에 ", x, " 허용 ", way, " 규칙 추가 (", pl, "/", ptl, ")"));
  }
  return v;
}

// Flags start false so that a step not reached, or a filter on the side that has no instance, does
// not read as passed: an inbound record keeps nacl_egress_ok and sg_egress_ok false. The Blocked
// status is provisional, as both callers overwrite it on each of their paths.
model::ConnCheckResult external_record(const FlowFilters& filters, std::string source, std::string target,
                                       std::string source_ip, std::string target_ip, std::string_view type) {
  model::ConnCheckResult r;
  r.source_instance = std::move(source);
  r.target_instance = std::move(target);
  r.source_ip = std::move(source_ip);
  r.target_ip = std::move(target_ip);
  r.status = ConnectivityStatus::Blocked;
  r.check_type = std::string(type);
  r.igw_ok = r.access_route_ok = r.route_ok = false;
  r.nacl_egress_ok = r.nacl_ingress_ok = r.sg_egress_ok = r.sg_ingress_ok = false;
  r.protocol = filters.flow().protocol;
  r.port = filters.flow().port;
  return r;
}

// Called only once routing has passed. With a failing filter, a query for tcp/443 gives Blocked,
// while one with neither protocol nor port gives Partial.
ConnectivityStatus filtered_status(const FlowFilters& filters, bool nacl_ok, bool sg_ok) {
  if (nacl_ok && sg_ok) return ConnectivityStatus::Full;
  return filters.flow().requested() ? ConnectivityStatus::Blocked : ConnectivityStatus::Partial;
}

}  // namespace

// Names are tried over the whole project before addresses, so an instance named like another's
// address wins. Among addresses the instance order decides: an earlier instance matching through
// its address map beats a later one matching through a port.
Index find_instance(const ProjectIndex& index, std::string_view text) {
  Index named = index.instance_by_name(text);
  if (named != kNone) return named;
  const auto& a = index.analysis();
  std::vector<std::string_view> bound;  // fixed addresses behind a floating address `text`
  for (const auto& f : a.floating_ips) {
    // A floating IP without a fixed address is left out, as it leads to no instance. If floating
    // address F is bound to fixed address P, `bound` holds P and the port loop returns the
    // instance that has P. The views point into the analysis, which must stay unchanged meanwhile.
    if (f.floating_ip_address == text && f.fixed_ip_address) bound.push_back(*f.fixed_ip_address);
  }
  for (std::size_t i = 0; i < a.instances.size(); ++i) {
    const auto& inst = a.instances[i];
    for (Index p : index.ports_of_device(inst.id)) {
      for (const auto& f : a.ports[static_cast<std::size_t>(p)].fixed_ips) {
        if (f.ip_address == text) return static_cast<Index>(i);
        for (auto b : bound)
          if (f.ip_address == b) return static_cast<Index>(i);
      }
    }
    for (const auto& [network, entries] : inst.addresses) {
      for (const auto& e : entries)
        if (e.addr == text) return static_cast<Index>(i);
    }
  }
  return kNone;
}

model::ConnCheckResult inbound_check(const ProjectIndex& index, const FlowFilters& filters, std::string_view x,
                                     const Endpoint& t) {
  auto r = external_record(filters, concat("[External] ", x), std::string(t.name), std::string(x),
                           std::string(t.address), "inbound");
  // No step is evaluated without a port, so all flags stay false and the record carries this one
  // line.
  if (t.port == kNone) {
    r.status = ConnectivityStatus::NoRoute;
    r.details.emplace_back("대상 포트 정보 없음");
    return r;
  }
  const auto& a = index.analysis();

  auto igw = vpc_internet_gateway(index, t.vpc_id);
  r.igw_ok = igw.ok;
  r.details.push_back(std::move(igw.line));
  if (!igw.ok) {
    std::string_view vpc = index.vpc_display_name(t.vpc_id);
    r.issues.push_back(concat("VPC '", vpc, "'에 Internet Gateway가 없어 외부 접근 불가"));
    r.recommendations.push_back(concat("VPC '", vpc, "'에 Internet Gateway 생성 및 라우팅 테이블 연결"));
  }

  // The load balancer is considered only when no floating IP is bound to the private address.
  // Either one sets the same flag, so only the trace line tells them apart.
  Index fip = index.floating_ip_by_fixed_address(t.address);
  if (fip != kNone) {
    r.access_route_ok = true;
    r.details.push_back(concat("접근경로: Floating IP ", a.floating_ips[static_cast<std::size_t>(fip)].floating_ip_address,
                               " → Private IP ", t.address, " (1:1 NAT)"));
  } else if (index.is_lb_member_address(t.address) && index.any_load_balancer_vip()) {
    r.access_route_ok = true;
    r.details.emplace_back("접근경로: Load Balancer VIP를 통한 접근 경로 존재");
  } else {
    r.details.push_back(concat("접근경로: 인스턴스 '", t.name, "'에 Floating IP 없음, LB 연결 없음"));
    r.issues.push_back(concat("인스턴스 '", t.name, "'에 Floating IP/LB 접근 경로 없어 외부에서 직접 접근 불가"));
    r.recommendations.push_back(concat("인스턴스 '", t.name, "'에 Floating IP 할당 또는 Load Balancer 구성"));
  }

  auto route = igw_default_route(index, t);
  r.route_ok = route.ok;
  r.details.push_back(std::move(route.line));
  if (!route.ok) {
    r.issues.push_back(concat("서브넷 '", t.subnet_display, "' 라우팅 테이블에 0.0.0.0/0 → IGW 경로 없음"));
    r.recommendations.push_back(
        concat("서브넷 '", t.subnet_display, "' 라우팅 테이블에 0.0.0.0/0 → Internet Gateway 경로 추가"));
  }

  const auto passed = outside_filters(r, index, filters, t, x, Ingress);
  r.nacl_ingress_ok = passed.nacl;
  r.sg_ingress_ok = passed.sg;

  // Routing outranks the filters: with a gateway and a default route but no floating IP or load
  // balancer, the status is NoRoute even if ACL and security groups allow the traffic.
  if (!r.igw_ok || !(r.route_ok && r.access_route_ok)) r.status = ConnectivityStatus::NoRoute;
  else r.status = filtered_status(filters, r.nacl_ingress_ok, r.sg_ingress_ok);
  return r;
}

model::ConnCheckResult outbound_check(const ProjectIndex& index, const FlowFilters& filters, const Endpoint& s,
                                      std::string_view x) {
  auto r = external_record(filters, std::string(s.name), concat("[External] ", x), std::string(s.address),
                           std::string(x), "outbound");
  // Neither flag is examined in this direction. They are set before the port test, so they are
  // true in the early return as well.
  r.igw_ok = r.access_route_ok = true;
  if (s.port == kNone) {
    r.status = ConnectivityStatus::NoRoute;
    r.details.emplace_back("소스 포트 정보 없음");
    return r;
  }

  // A floating IP adds a trace line and shortens the advice but does not stand in for a default
  // route: with has_fip true and no route, the status is still NoRoute.
  bool has_fip = index.floating_ip_by_fixed_address(s.address) != kNone;
  if (has_fip) r.details.emplace_back("Floating IP 보유 → IGW를 통한 아웃바운드 (1:1 NAT)");

  auto route = outbound_default_route(index, s);
  r.route_ok = route.ok;
  r.details.push_back(std::move(route.line));
  if (!route.ok) {
    r.issues.push_back(concat("서브넷 '", s.subnet_display, "' 라우팅 테이블에 0.0.0.0/0 경로 없음"));
    r.recommendations.push_back(concat("서브넷 '", s.subnet_display,
                                       "' 라우팅 테이블에 0.0.0.0/0 → Internet Gateway 또는 NAT Gateway 경로 추가"));
    if (!has_fip)
      r.recommendations.push_back(concat("인스턴스 '", s.name, "'에 Floating IP 할당 또는 서브넷에 NAT Gateway 연결"));
  }

  // Runs even when the route failed, so that filter issues join the route's in the same record.
  const auto passed = outside_filters(r, index, filters, s, x, Egress);
  r.nacl_egress_ok = passed.nacl;
  r.sg_egress_ok = passed.sg;

  r.status = !r.route_ok ? ConnectivityStatus::NoRoute : filtered_status(filters, r.nacl_egress_ok, r.sg_egress_ok);
  return r;
}

}  // namespace halvane::analyzer
