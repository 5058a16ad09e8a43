/*
 * Judges traffic from one instance to another in two stages: decide works out a PairVerdict of
 * codes, indices and filter outcomes, and write_texts turns it into trace lines, issues and
 * advice. evaluate_pair_verdict runs only the first stage, so it builds no text, yet its status
 * agrees with the full record's. evaluate_pair_into fills a record supplied by the caller, and
 * evaluate_pair wraps it for a fresh one. A verdict borrows its filter lines from the FlowFilters,
 * which must outlive it.
 */
#include "analyzer/pair_evaluation.h"

#include "analyzer/trace_text.h"

namespace halvane::analyzer {

namespace {

using model::ConnectivityStatus;

// What an evaluation decides, before any text is written.
struct PairVerdict {
  enum class Stop : std::uint8_t { None, NoSourcePort, NoTargetPort } stop = Stop::None;
  // Unknown means that at least one side has no subnet; the route lookup still runs then.
  enum class Relation : std::uint8_t { Unknown, SameVpc, Linked, Isolated } relation = Relation::Unknown;
  // Skipped means that no lookup was made: the pair is SameVpc or Isolated, or a port was missing.
  // None means that the table was searched without success, which does produce lines and an issue.
  enum class Route : std::uint8_t { Skipped, TargetUnparsable, NoTable, Matched, LocalRoute, None } route = Route::Skipped;
  // A position in the routes of the source's table, meaningful only with Route::Matched.
  Index matched_route = kNone;
  bool route_ok = false;
  FilterOutcome nacl_egress, nacl_ingress, sg_egress, sg_ingress;
  ConnectivityStatus status = ConnectivityStatus::Blocked;
};

PairVerdict decide(const ProjectIndex& index, const FlowFilters& filters, const Endpoint& s, const Endpoint& t) {
  PairVerdict v;
  if (s.port == kNone) {
    v.stop = PairVerdict::Stop::NoSourcePort;
    v.status = ConnectivityStatus::NoRoute;
    return v;
  }
  if (t.port == kNone) {
    v.stop = PairVerdict::Stop::NoTargetPort;
    v.status = ConnectivityStatus::NoRoute;
    return v;
  }
  // The relation decides whether routes are consulted. Within one VPC the route is taken as given,
  // an Isolated pair skips the lookup with route_ok left false, and Linked or Unknown pairs have
  // to find a route.
  bool route_step = true;
  if (s.subnet != kNone && t.subnet != kNone) {
    if (s.vpc_id == t.vpc_id) {
      v.relation = PairVerdict::Relation::SameVpc;
      v.route_ok = true;
      route_step = false;
    } else if (index.networks_linked(s.network, t.network)) {
      v.relation = PairVerdict::Relation::Linked;
    } else {
      v.relation = PairVerdict::Relation::Isolated;
      route_step = false;
    }
  }
  if (route_step) {
    if (!t.ip) {
      v.route = PairVerdict::Route::TargetUnparsable;
    } else if (s.table == kNone) {
      v.route = PairVerdict::Route::NoTable;
    } else {
      // None is assumed until something matches. The first parsed route that contains the target
      // wins; prefix lengths are not compared here.
      v.route = PairVerdict::Route::None;
      for (const auto& r : index.parsed_routes(s.table)) {
        if (r.net.contains(*t.ip)) {
          v.route = PairVerdict::Route::Matched;
          v.matched_route = r.route;
          break;
        }
      }
      // The source network's own CIDRs are tried only after its table gave no match. A target
      // inside one of them counts as routed, although no table entry names it.
      if (v.route == PairVerdict::Route::None && s.subnet != kNone) {
        for (const auto& net : index.network_cidrs(s.network)) {
          if (net.contains(*t.ip)) {
            v.route = PairVerdict::Route::LocalRoute;
            break;
          }
        }
      }
    }
    v.route_ok = v.route == PairVerdict::Route::Matched || v.route == PairVerdict::Route::LocalRoute;
  }
  // Filters run even after a failed route or for an Isolated pair, so the record shows their state
  // too. Each side's own ACL is asked, but both calls pass the traffic's source first; each
  // security-group call instead takes the opposite endpoint as remote.
  v.nacl_egress = filters.nacl(s, s.ip, t.ip, Egress);
  v.nacl_ingress = filters.nacl(t, s.ip, t.ip, Ingress);
  v.sg_egress = filters.security_groups(s.profile, Egress, t);
  v.sg_ingress = filters.security_groups(t.profile, Ingress, s);
  bool filters_ok = v.nacl_egress.allowed && v.nacl_ingress.allowed && v.sg_egress.allowed && v.sg_ingress.allowed;
  // Isolated comes first, then a missing route, then the filters. A SameVpc pair refused by a
  // security group is Blocked if tcp/443 was asked for and Partial if nothing was. A Linked pair
  // without a route is NoRoute, whether or not that group refuses it as well.
  if (v.relation == PairVerdict::Relation::Isolated) v.status = ConnectivityStatus::Isolated;
  else if (v.route_ok && filters_ok) v.status = ConnectivityStatus::Full;
  else if (!v.route_ok) v.status = ConnectivityStatus::NoRoute;
  else v.status = filters.flow().requested() ? ConnectivityStatus::Blocked : ConnectivityStatus::Partial;
  return v;
}

// The reference holds only until the list grows again, so it is used up within the statement that
// asks for it.
std::string& next(std::vector<std::string>& list) { return list.emplace_back(); }

// A pair's three text lists while they are written. Each list is then moved into the
// record in one allocation of its exact size: a project of 1,000 instances holds half a
// million records for as long as it is the current analysis, and lists grown one line
// at a time (or reserved for the longest trace) keep about a third of their slots empty.
struct Texts {
  std::vector<std::string> details, issues, recommendations;
};

// `to` may arrive with room from earlier use, so it is shrunk as well as reserved; the library may
// decline shrink_to_fit. Clearing `from` drops the moved-from strings but keeps its room for the
// next pair.
void move_exact(std::vector<std::string>& from, std::vector<std::string>& to) {
  to.clear();
  if (!from.empty()) {
    to.reserve(from.size());
    for (auto& line : from) to.push_back(std::move(line));
  }
  to.shrink_to_fit();
  from.clear();
}

// Expects `r` empty, because it only appends. Routing lines come first, then both ACLs, then both
// security groups.
void write_texts(const ProjectIndex& index, const FlowFilters& filters, const Endpoint& s, const Endpoint& t,
                 const PairVerdict& v, Texts& r) {
  const auto& a = index.analysis();
  auto& details = r.details;
  if (v.stop == PairVerdict::Stop::NoSourcePort) {
    details.emplace_back("소스 포트 정보 없음");
    return;
  }
  if (v.stop == PairVerdict::Stop::NoTargetPort) {
    details.emplace_back("대상 포트 정보 없음");
    return;
  }
  const std::string& pl = filters.protocol_label();
  const std::string& ptl = filters.port_label();
  if (v.relation == PairVerdict::Relation::SameVpc) {
    append_all(next(details), "라우팅: 동일 VPC '", index.vpc_display_name(s.vpc_id), "' 내 통신 → 허용");
  } else if (v.relation == PairVerdict::Relation::Isolated) {
    std::string_view sv = index.vpc_display_name(s.vpc_id), tv = index.vpc_display_name(t.vpc_id);
    append_all(next(r.issues), "VPC '", sv, "' ↔ VPC '", tv, "' 간 피어링 또는 트랜짓허브 연결 없음");
    append_all(next(r.recommendations), "VPC 피어링 생성: ", sv, " ↔ ", tv, " 또는 Transit Hub에 두 VPC 연결");
    r.recommendations.emplace_back("피어링 생성 후 양쪽 라우팅 테이블에 상대 VPC CIDR에 대한 라우트 추가 필요");
  }
  if (v.route != PairVerdict::Route::Skipped) {
    switch (v.route) {
      case PairVerdict::Route::TargetUnparsable: append_all(next(details), "대상 IP 파싱 실패: ", t.address); break;
      case PairVerdict::Route::NoTable: details.emplace_back("라우팅 테이블 없음"); break;
      default: {
        const auto& table = a.routing_tables[static_cast<std::size_t>(s.table)];
        append_all(next(details), "라우팅 테이블: ", table.name, " (", table.id, ")");
        if (v.route == PairVerdict::Route::Matched) {
          const auto& route = table.routes[static_cast<std::size_t>(v.matched_route)];
          append_all(next(details), "라우트 매치: ", route.destination, " → ", route.gateway, " (", route.gateway_type, ")");
        } else if (v.route == PairVerdict::Route::LocalRoute) {
          details.emplace_back("같은 VPC 내 로컬 라우트");
        } else {
          append_all(next(details), "대상 ", t.address, "로의 라우트 없음");
        }
      }
    }
    // Covers each way the lookup can fail, including an unparsable target and a missing table. An
    // Isolated pair does not get here, since its route is Skipped; it has received the peering
    // advice above instead.
    if (!v.route_ok) {
      append_all(next(r.issues), "서브넷 '", s.subnet_display, "' 라우팅 테이블에 대상 ", t.address, " 경로 없음");
      append_all(next(r.recommendations), "서브넷 '", s.subnet_display, "' 라우팅 테이블에 대상 ", t.address,
                 "으로의 라우트 추가");
    }
  }
  // An ACL outcome may have no line and is tested first. An outcome of security_groups always
  // stands for one, so its list entry can be added before the text is written.
  if (v.nacl_egress.line) details.push_back(*v.nacl_egress.line);
  if (v.nacl_ingress.line) details.push_back(*v.nacl_ingress.line);
  filters.append_line(next(details), v.sg_egress, s.profile, Egress, t.address);
  filters.append_line(next(details), v.sg_ingress, t.profile, Ingress, s.address);

  // Full implies that all four filters allowed the traffic, so nothing below would apply. With
  // another status some filters may still have passed, which is why each is tested by itself.
  if (v.status == ConnectivityStatus::Full) return;
  if (!v.sg_egress.allowed) {
    const std::string& names = index.profile(s.profile).names;
    append_all(next(r.issues), "SG '", names, "' egress에 ", t.address, " (", pl, "/", ptl, ") 허용 규칙 없음");
    append_all(next(r.recommendations), names, "에 ", t.address, " 허용 egress 규칙 추가 (", pl, "/", ptl, ")");
  }
  if (!v.sg_ingress.allowed) {
    const std::string& names = index.profile(t.profile).names;
    append_all(next(r.issues), "SG '", names, "' ingress에 ", s.address, " (", pl, "/", ptl, ") 허용 규칙 없음");
    append_all(next(r.recommendations), names, "에 ", s.address, " 허용 ingress 규칙 추가 (", pl, "/", ptl, ")");
  }
  if (!v.nacl_egress.allowed) {
    append_all(next(r.issues), "서브넷 '", s.subnet_display, "' NACL egress에서 차단됨");
    append_all(next(r.recommendations), "서브넷 '", s.subnet_display, "' NACL에 egress 허용 규칙 추가: 대상 ", t.address,
               " (", pl, "/", ptl, ")");
  }
  if (!v.nacl_ingress.allowed) {
    append_all(next(r.issues), "서브넷 '", t.subnet_display, "' NACL ingress에서 차단됨");
    append_all(next(r.recommendations), "서브넷 '", t.subnet_display, "' NACL에 ingress 허용 규칙 추가: 소스 ", s.address,
               " (", pl, "/", ptl, ")");
  }
}

}  // namespace

void evaluate_pair_into(const ProjectIndex& index, const FlowFilters& filters, const Endpoint& s, const Endpoint& t,
                        model::ConnCheckResult& r) {
  PairVerdict v = decide(index, filters, s, t);
  r.source_instance.assign(s.name);
  r.target_instance.assign(t.name);
  r.source_ip.assign(s.address);
  r.target_ip.assign(t.address);
  r.status = v.status;
  r.check_type = "internal";
  // Internet gateway and public access path play no part between two instances, so both flags are
  // constant here, even when a port is missing.
  r.igw_ok = true;
  r.access_route_ok = true;
  r.route_ok = v.route_ok;
  // A FilterOutcome starts out as allowed, so after a missing port the four unevaluated ones would
  // read as passed. `filtered` forces their flags to false.
  bool filtered = v.stop == PairVerdict::Stop::None;
  r.nacl_egress_ok = filtered && v.nacl_egress.allowed;
  r.nacl_ingress_ok = filtered && v.nacl_ingress.allowed;
  r.sg_egress_ok = filtered && v.sg_egress.allowed;
  r.sg_ingress_ok = filtered && v.sg_ingress.allowed;
  r.protocol = filters.flow().protocol;
  r.port = filters.flow().port;
  // Kept by each thread, so its lists' room is allocated once.
  thread_local Texts texts;
  // Needs `texts` empty on entry; the three moves below leave it that way for the next pair on
  // this thread.
  write_texts(index, filters, s, t, v, texts);
  move_exact(texts.details, r.details);
  move_exact(texts.issues, r.issues);
  move_exact(texts.recommendations, r.recommendations);
}

model::ConnCheckResult evaluate_pair(const ProjectIndex& index, const FlowFilters& filters, const Endpoint& s,
                                     const Endpoint& t) {
  model::ConnCheckResult r;
  evaluate_pair_into(index, filters, s, t, r);
  return r;
}

model::ConnectivityStatus evaluate_pair_verdict(const ProjectIndex& index, const FlowFilters& filters,
                                                const Endpoint& s, const Endpoint& t) {
  return decide(index, filters, s, t).status;
}

}  // namespace halvane::analyzer
