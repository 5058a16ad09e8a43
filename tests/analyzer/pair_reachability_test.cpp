// Reachability of instance pairs: ports, VPC relation, route lookup, verdict and
// findings, on both engines.
#include "project_fixture.h"

namespace halvane::analyzer::testing {
namespace {

// Expected trace lines shared by many rows and compared character for character. They fit a row as
// long as it leaves the names 'alpha', 'web' and 'open' alone; the row with an unnamed VPC and
// subnet has to write its own lines.
const string kSameVpc = "라우팅: 동일 VPC 'alpha' 내 통신 → 허용";
const string kWebUnboundEgress = "NACL egress: 서브넷 'web'에 ACL 미적용 → 기본 허용";
const string kWebUnboundIngress = "NACL ingress: 서브넷 'web'에 ACL 미적용 → 기본 허용";
const string kOpenEgress = "SG Egress: 'open' → proto=all remote=* 매칭 → 허용";
const string kOpenIngress = "SG Ingress: 'open' → proto=all remote=* 매칭 → 허용";

// One row of the table: change edits a fresh base project, source to port form the request, and
// the rest is the expected record from source to target. The record for the opposite direction is
// not compared with the row.
struct PairCase {
  string what;
  std::function<void(AnalysisResult&)> change;
  string source, target;
  // With both left out nothing specific was asked, and a blocking filter gives PARTIAL. Once a
  // port is set, even zero, the same block gives BLOCKED.
  optional<string> protocol;
  optional<int> port;
  ConnectivityStatus status;
  // False for ISOLATED as well as NO_ROUTE; a block by a group or ACL leaves it true.
  bool route_ok;
  // The trace runs routing, NACL egress, NACL ingress, SG egress, SG ingress, and an isolated pair
  // has no routing line. Issues and recommendations are ordered differently: missing link or route
  // first, then SG, then NACL.
  vector<string> details, issues, recommendations;
};

const vector<PairCase>& pair_cases() {
  // Built once and reused for both engines, so a change must keep no state of its own. The edits
  // pick ports by position: ports[0] is A's, ports[1] is B's, and ports[2], which is C's, exists
  // once add_beta_vpc has run.
  static const vector<PairCase> cases = {
      {"one VPC, open filters", [](AnalysisResult&) {}, "A", "B", nullopt, nullopt, ConnectivityStatus::Full, true,
       {kSameVpc, kWebUnboundEgress, kWebUnboundIngress, kOpenEgress, kOpenIngress}, {}, {}},
      {"ingress closed, nothing asked: partial",
       [](AnalysisResult& a) {
         a.security_groups.push_back(group("sg-closed", "closed", {sg_rule("egress")}));
         a.ports[1].security_group_ids = {"sg-closed"};
       },
       "A", "B", nullopt, nullopt, ConnectivityStatus::Partial, true,
       {kSameVpc, kWebUnboundEgress, kWebUnboundIngress, kOpenEgress,
        "SG Ingress: 'closed' → 10.0.1.10 매칭 규칙 없음 → 차단"},
       {"SG 'closed' ingress에 10.0.1.10 (ALL/전체) 허용 규칙 없음"},
       {"closed에 10.0.1.10 허용 ingress 규칙 추가 (ALL/전체)"}},
      {"ingress closed, tcp/22 asked: blocked",
       [](AnalysisResult& a) {
         // Same project as the row before; the request for tcp/22 is what turns PARTIAL into
         // BLOCKED. The trace writes the protocol in capitals (TCP/22), the findings write it as
         // given (tcp/22).
         a.security_groups.push_back(group("sg-closed", "closed", {sg_rule("egress")}));
         a.ports[1].security_group_ids = {"sg-closed"};
       },
       "A", "B", "tcp", 22, ConnectivityStatus::Blocked, true,
       {kSameVpc, kWebUnboundEgress, kWebUnboundIngress, kOpenEgress,
        "SG Ingress: 'closed' → 10.0.1.10 (TCP/22) 매칭 규칙 없음 → 차단"},
       {"SG 'closed' ingress에 10.0.1.10 (tcp/22) 허용 규칙 없음"},
       {"closed에 10.0.1.10 허용 ingress 규칙 추가 (tcp/22)"}},
      {"a port alone, given as zero, is still a request",
       [](AnalysisResult& a) { a.ports[1].security_group_ids = {"sg-missing"}; }, "A", "B", nullopt, 0,
       ConnectivityStatus::Blocked, true,
       {kSameVpc, kWebUnboundEgress, kWebUnboundIngress, kOpenEgress,
        "SG Ingress: 'unknown' → 10.0.1.10 (port 0) 매칭 규칙 없음 → 차단"},
       {"SG 'unknown' ingress에 10.0.1.10 (ALL/0) 허용 규칙 없음"},
       {"unknown에 10.0.1.10 허용 ingress 규칙 추가 (ALL/0)"}},
      {"findings come SG egress, SG ingress, NACL egress, NACL ingress",
       [](AnalysisResult& a) {
         // A group without rules on both ports fails egress at A and ingress at B, so each
         // direction yields its own finding.
         a.security_groups.push_back(group("sg-shut", "shut", {}));
         a.ports[0].security_group_ids = {"sg-shut"};
         a.ports[1].security_group_ids = {"sg-shut"};
         // A and B share this subnet, so the single deny rule is met twice: as egress on leaving A
         // and as ingress on reaching B. All four filters now fail, which lets the row fix the
         // complete order of the findings.
         a.network_acls = {acl("edge", {acl_rule(1, nullopt, "", "", nullopt, nullopt, "deny")}, {"subnet-web-0001"})};
       },
       "A", "B", "udp", 53, ConnectivityStatus::Blocked, true,
       {kSameVpc, "NACL egress: ACL 'edge' 규칙 #1 (all) → 차단", "NACL ingress: ACL 'edge' 규칙 #1 (all) → 차단",
        "SG Egress: 'shut' → 10.0.1.20 (UDP/53) 매칭 규칙 없음 → 차단",
        "SG Ingress: 'shut' → 10.0.1.10 (UDP/53) 매칭 규칙 없음 → 차단"},
       {"SG 'shut' egress에 10.0.1.20 (udp/53) 허용 규칙 없음", "SG 'shut' ingress에 10.0.1.10 (udp/53) 허용 규칙 없음",
        "서브넷 'web' NACL egress에서 차단됨", "서브넷 'web' NACL ingress에서 차단됨"},
       {"shut에 10.0.1.20 허용 egress 규칙 추가 (udp/53)", "shut에 10.0.1.10 허용 ingress 규칙 추가 (udp/53)",
        "서브넷 'web' NACL에 egress 허용 규칙 추가: 대상 10.0.1.20 (udp/53)",
        "서브넷 'web' NACL에 ingress 허용 규칙 추가: 소스 10.0.1.10 (udp/53)"}},
      {"different VPCs without link: isolated though every filter allows", [](AnalysisResult& a) { add_beta_vpc(a); },
       "A", "C", nullopt, nullopt, ConnectivityStatus::Isolated, false,
       {kWebUnboundEgress, "NACL ingress: 서브넷 'db'에 ACL 미적용 → 기본 허용", kOpenEgress, kOpenIngress},
       {"VPC 'alpha' ↔ VPC 'beta' 간 피어링 또는 트랜짓허브 연결 없음"},
       {"VPC 피어링 생성: alpha ↔ beta 또는 Transit Hub에 두 VPC 연결",
        "피어링 생성 후 양쪽 라우팅 테이블에 상대 VPC CIDR에 대한 라우트 추가 필요"}},
      {"isolation issue first, filter findings after",
       [](AnalysisResult& a) {
         // Has to come first, because ports[2] in the next step is the port this call adds.
         add_beta_vpc(a);
         // No group and an unresolved group are opposites: an empty list admits by default, while
         // an id that matches no group blocks and is reported as 'unknown'. The row puts one on
         // each end, so just the egress side adds a finding after the isolation issue.
         a.ports[2].security_group_ids = {};
         a.ports[0].security_group_ids = {"sg-missing"};
       },
       "A", "C", nullopt, nullopt, ConnectivityStatus::Isolated, false,
       {kWebUnboundEgress, "NACL ingress: 서브넷 'db'에 ACL 미적용 → 기본 허용",
        "SG Egress: 'unknown' → 10.2.0.30 매칭 규칙 없음 → 차단", "SG Ingress: 보안그룹 없음 → 기본 허용"},
       {"VPC 'alpha' ↔ VPC 'beta' 간 피어링 또는 트랜짓허브 연결 없음",
        "SG 'unknown' egress에 10.2.0.30 (ALL/전체) 허용 규칙 없음"},
       {"VPC 피어링 생성: alpha ↔ beta 또는 Transit Hub에 두 VPC 연결",
        "피어링 생성 후 양쪽 라우팅 테이블에 상대 VPC CIDR에 대한 라우트 추가 필요",
        "unknown에 10.2.0.30 허용 egress 규칙 추가 (ALL/전체)"}},
      {"a peering that is not active still links",
       [](AnalysisResult& a) {
         add_beta_vpc(a);
         // The status text does not enter the verdict: the peering counts as a link by its two VPC
         // ids, and the pair is still FULL.
         a.peerings.push_back({"pcx-1", "", "vpc-beta-0002", "vpc-alpha-0001", "PENDING_ACCEPTANCE", ""});
       },
       "C", "A", nullopt, nullopt, ConnectivityStatus::Full, true,
       {"라우팅 테이블: beta-main (rt-beta)", "라우트 매치: 10.0.0.0/8 → pcx-1 (peering)",
        "NACL egress: 서브넷 'db'에 ACL 미적용 → 기본 허용", kWebUnboundIngress, kOpenEgress, kOpenIngress},
       {}, {}},
      {"a transit hub attached to both VPCs links them",
       [](AnalysisResult& a) {
         // The hub is the sole link between the two VPCs; without it this pair would be ISOLATED
         // as in the earlier rows.
         add_beta_vpc(a);
         model::TransitHub hub;
         hub.id = "th-1";
         hub.attachments = {{"att-1", "th-1", "vpc-alpha-0001", ""}, {"att-2", "th-1", "vpc-other", ""},
                            {"att-3", "th-1", "vpc-beta-0002", ""}};
         a.transit_hubs.push_back(hub);
       },
       "A", "C", nullopt, nullopt, ConnectivityStatus::Full, true,
       {"라우팅 테이블: main (rt-main)", "라우트 매치: 0.0.0.0/0 → igw-1 (IGW)", kWebUnboundEgress,
        "NACL ingress: 서브넷 'db'에 ACL 미적용 → 기본 허용", kOpenEgress, kOpenIngress},
       {}, {}},
      {"the first containing route wins, not the longest",
       [](AnalysisResult& a) {
         add_beta_vpc(a);
         // Without this link the pair would be ISOLATED and no route line would be traced.
         a.peerings.push_back({"pcx-1", "", "vpc-alpha-0001", "vpc-beta-0002", "ACTIVE", ""});
         a.routing_tables[0].routes = {{"not-a-cidr", "x", "x"}, {"0.0.0.0/0", "nat-1", "nat"},
                                       {"10.2.0.0/16", "pcx-1", "peering"}};
       },
       "A", "C", nullopt, nullopt, ConnectivityStatus::Full, true,
       {"라우팅 테이블: main (rt-main)", "라우트 매치: 0.0.0.0/0 → nat-1 (nat)", kWebUnboundEgress,
        "NACL ingress: 서브넷 'db'에 ACL 미적용 → 기본 허용", kOpenEgress, kOpenIngress},
       {}, {}},
      {"a table listing the subnet beats the default table",
       [](AnalysisResult& a) {
         add_beta_vpc(a);
         // The peering links the VPCs, so the failure below is NO_ROUTE and not ISOLATED.
         a.peerings.push_back({"pcx-1", "", "vpc-alpha-0001", "vpc-beta-0002", "ACTIVE", ""});
         a.routing_tables.push_back(table("rt-web", "web-only", "vpc-elsewhere", {"subnet-x", "subnet-web-0001"}, {}));
       },
       "A", "C", nullopt, nullopt, ConnectivityStatus::NoRoute, false,
       {"라우팅 테이블: web-only (rt-web)", "대상 10.2.0.30로의 라우트 없음", kWebUnboundEgress,
        "NACL ingress: 서브넷 'db'에 ACL 미적용 → 기본 허용", kOpenEgress, kOpenIngress},
       {"서브넷 'web' 라우팅 테이블에 대상 10.2.0.30 경로 없음"}, {"서브넷 'web' 라우팅 테이블에 대상 10.2.0.30으로의 라우트 추가"}},
      {"no route, target inside another subnet of the source VPC: local route",
       [](AnalysisResult& a) {
         a.routing_tables[0].routes.clear();
         a.subnets.push_back({"subnet-app-0003", "vpc-alpha-0001", "app", "bad", "", ""});
         a.subnets.push_back({"subnet-app-0004", "vpc-alpha-0001", "app2", "10.0.2.0/24", "", ""});
         // The target's subnet id resolves to nothing, so its VPC is unknown and the same-VPC
         // shortcut does not apply. The address alone then places it inside the source's VPC. For
         // the same reason the NACL ingress line reports no subnet and allows by default.
         a.ports[1].fixed_ips[0] = {"subnet-gone", "10.0.2.5"};
       },
       "A", "B", nullopt, nullopt, ConnectivityStatus::Full, true,
       {"라우팅 테이블: main (rt-main)", "같은 VPC 내 로컬 라우트", kWebUnboundEgress,
        "NACL ingress: 서브넷 정보 없음 → 기본 허용", kOpenEgress, kOpenIngress},
       {}, {}},
      {"no route and outside every subnet of the VPC",
       [](AnalysisResult& a) {
         a.routing_tables[0].routes.clear();
         a.ports[1].fixed_ips[0] = {"subnet-gone", "10.5.0.5"};
       },
       "A", "B", nullopt, nullopt, ConnectivityStatus::NoRoute, false,
       {"라우팅 테이블: main (rt-main)", "대상 10.5.0.5로의 라우트 없음", kWebUnboundEgress,
        "NACL ingress: 서브넷 정보 없음 → 기본 허용", kOpenEgress, kOpenIngress},
       {"서브넷 'web' 라우팅 테이블에 대상 10.5.0.5 경로 없음"}, {"서브넷 'web' 라우팅 테이블에 대상 10.5.0.5으로의 라우트 추가"}},
      {"a stored target address that does not parse",
       [](AnalysisResult& a) { a.ports[1].fixed_ips[0] = {"subnet-gone", "10.0.0.x"}; }, "A", "B", nullopt, nullopt,
       ConnectivityStatus::NoRoute, false,
       {"대상 IP 파싱 실패: 10.0.0.x", kWebUnboundEgress, "NACL ingress: 서브넷 정보 없음 → 기본 허용",
        "IP 파싱 실패: 10.0.0.x", kOpenIngress},
       {"서브넷 'web' 라우팅 테이블에 대상 10.0.0.x 경로 없음", "SG 'open' egress에 10.0.0.x (ALL/전체) 허용 규칙 없음"},
       {"서브넷 'web' 라우팅 테이블에 대상 10.0.0.x으로의 라우트 추가", "open에 10.0.0.x 허용 egress 규칙 추가 (ALL/전체)"}},
      {"a missing source subnet has no default table: its id's first eight characters name it",
       [](AnalysisResult& a) { a.ports[0].fixed_ips[0].subnet_id = "abcdefghij"; }, "A", "B", nullopt, nullopt,
       ConnectivityStatus::NoRoute, false,
       {"라우팅 테이블 없음", "NACL egress: 서브넷 정보 없음 → 기본 허용", kWebUnboundIngress, kOpenEgress, kOpenIngress},
       {"서브넷 'abcdefgh' 라우팅 테이블에 대상 10.0.1.20 경로 없음"},
       {"서브넷 'abcdefgh' 라우팅 테이블에 대상 10.0.1.20으로의 라우트 추가"}},
      {"short ids are used whole", [](AnalysisResult& a) { a.ports[0].fixed_ips[0].subnet_id = "abc"; }, "A", "B",
       nullopt, nullopt, ConnectivityStatus::NoRoute, false,
       {"라우팅 테이블 없음", "NACL egress: 서브넷 정보 없음 → 기본 허용", kWebUnboundIngress, kOpenEgress, kOpenIngress},
       {"서브넷 'abc' 라우팅 테이블에 대상 10.0.1.20 경로 없음"},
       {"서브넷 'abc' 라우팅 테이블에 대상 10.0.1.20으로의 라우트 추가"}},
      {"ids are cut at characters, not bytes",
       [](AnalysisResult& a) { a.ports[0].fixed_ips[0].subnet_id = "서브넷아이디가길다요"; }, "A", "B", nullopt,
       nullopt, ConnectivityStatus::NoRoute, false,
       {"라우팅 테이블 없음", "NACL egress: 서브넷 정보 없음 → 기본 허용", kWebUnboundIngress, kOpenEgress, kOpenIngress},
       {"서브넷 '서브넷아이디가길' 라우팅 테이블에 대상 10.0.1.20 경로 없음"},
       {"서브넷 '서브넷아이디가길' 라우팅 테이블에 대상 10.0.1.20으로의 라우트 추가"}},
      {"unnamed VPC and subnet go by their ids",
       [](AnalysisResult& a) {
         // The blank VPC name is replaced by the first eight characters of its id: vpc-alpha-0001
         // becomes 'vpc-alph'. The NACL lines print the subnet's blank name as it is, which is why
         // the shared constants do not fit here.
         a.vpcs[0].name = "";
         a.subnets[0].name = "";
         a.ports[1].security_group_ids = {"sg-missing"};
       },
       "A", "B", nullopt, nullopt, ConnectivityStatus::Partial, true,
       {"라우팅: 동일 VPC 'vpc-alph' 내 통신 → 허용", "NACL egress: 서브넷 ''에 ACL 미적용 → 기본 허용",
        "NACL ingress: 서브넷 ''에 ACL 미적용 → 기본 허용", kOpenEgress,
        "SG Ingress: 'unknown' → 10.0.1.10 매칭 규칙 없음 → 차단"},
       {"SG 'unknown' ingress에 10.0.1.10 (ALL/전체) 허용 규칙 없음"},
       {"unknown에 10.0.1.10 허용 ingress 규칙 추가 (ALL/전체)"}},
      {"a port matched by its second address lives in its first address's subnet",
       [](AnalysisResult& a) {
         // Supplies subnet-db-0002, which the new port's first address refers to.
         add_beta_vpc(a);
         model::Port p = port("p-d", "", "subnet-db-0002", "10.2.0.40", {"sg-open"}, "");
         p.fixed_ips.push_back({"subnet-web-0001", "10.0.1.40"});
         a.ports.push_back(p);
         a.instances.push_back(instance_with_address("i-d", "D", "net", "10.0.1.40"));
       },
       "A", "D", nullopt, nullopt, ConnectivityStatus::Isolated, false,
       {kWebUnboundEgress, "NACL ingress: 서브넷 'db'에 ACL 미적용 → 기본 허용", kOpenEgress, kOpenIngress},
       {"VPC 'alpha' ↔ VPC 'beta' 간 피어링 또는 트랜짓허브 연결 없음"},
       {"VPC 피어링 생성: alpha ↔ beta 또는 Transit Hub에 두 VPC 연결",
        "피어링 생성 후 양쪽 라우팅 테이블에 상대 VPC CIDR에 대한 라우트 추가 필요"}},
  };
  return cases;
}

// Each row runs on both engines, and the same expected values hold for both.
TEST(PairReachability, VerdictsTracesAndFindingsFollowTheTable) {
  for (const auto& e : engines()) {
    for (const auto& c : pair_cases()) {
      SCOPED_TRACE(e.name + ": " + c.what);
      // A new project for each run, since change edits it in place and one row's edits would
      // otherwise leak into the next.
      auto a = one_vpc_two_instances();
      c.change(a);
      auto r = checked(e, a, c.source, c.target, c.protocol, c.port);
      // Two records come back, the asked direction first and the reverse second. A failed ASSERT
      // leaves the whole test, so later rows would not run, but it keeps r[0] from being read out
      // of an empty list.
      ASSERT_EQ(r.size(), 2u);
      EXPECT_EQ(r[0].source_instance, c.source);
      EXPECT_EQ(r[0].target_instance, c.target);
      EXPECT_EQ(status_name(r[0].status), status_name(c.status));
      EXPECT_EQ(r[0].route_ok, c.route_ok);
      // The gateway flags belong to checks against the internet and stay true for an instance
      // pair, even when it is isolated or unroutable.
      EXPECT_TRUE(r[0].igw_ok && r[0].access_route_ok);
      EXPECT_EQ(r[0].check_type, "internal");
      // The request is echoed unchanged: an absent value stays absent and port 0 stays 0.
      EXPECT_EQ(r[0].protocol, c.protocol);
      EXPECT_EQ(r[0].port, c.port);
      // Whole lists are compared, so an extra, missing or reordered line fails the row.
      EXPECT_EQ(r[0].details, c.details);
      EXPECT_EQ(r[0].issues, c.issues);
      EXPECT_EQ(r[0].recommendations, c.recommendations);
    }
  }
}

TEST(PairReachability, AFullRecordIsWrittenWithEveryFieldInOrder) {
  for (const auto& e : engines()) {
    SCOPED_TRACE(e.name);
    auto r = checked(e, one_vpc_two_instances(), "A", "B");
    ASSERT_EQ(r.size(), 2u);
    // Fixes the field order and the null written for an absent protocol or port. Adding, renaming
    // or moving a field means changing this text as well. The single record is wrapped in a list,
    // hence the outer brackets.
    EXPECT_EQ(compact({r[0]}),
              R"([{"source_instance":"A","target_instance":"B","source_ip":"10.0.1.10","target_ip":"10.0.1.20",)"
              R"("status":"FULL","check_type":"internal","igw_ok":true,"access_route_ok":true,"route_ok":true,)"
              R"("nacl_egress_ok":true,"nacl_ingress_ok":true,"sg_egress_ok":true,"sg_ingress_ok":true,)"
              R"("protocol":null,"port":null,"details":["라우팅: 동일 VPC 'alpha' 내 통신 → 허용",)"
              R"("NACL egress: 서브넷 'web'에 ACL 미적용 → 기본 허용","NACL ingress: 서브넷 'web'에 ACL 미적용 → 기본 허용",)"
              R"("SG Egress: 'open' → proto=all remote=* 매칭 → 허용","SG Ingress: 'open' → proto=all remote=* 매칭 → 허용"],)"
              R"("issues":[],"recommendations":[]}])");
  }
}

TEST(PairReachability, AMissingPortStopsBeforeAnyOtherStep) {
  for (const auto& e : engines()) {
    SCOPED_TRACE(e.name);
    auto a = one_vpc_two_instances();
    // E has an address but no port carries it, so the check has no subnet or groups to work from.
    a.instances.push_back(instance_with_address("i-e", "E", "net", "10.0.1.50"));
    auto r = checked(e, a, "E", "A", "tcp", 22);
    ASSERT_EQ(r.size(), 2u);
    // The filter flags are false because those steps were not reached, not because something
    // blocked. The gateway flags keep their true value, and no finding is written.
    EXPECT_EQ(compact({r[0]}),
              R"([{"source_instance":"E","target_instance":"A","source_ip":"10.0.1.50","target_ip":"10.0.1.10",)"
              R"("status":"NO_ROUTE","check_type":"internal","igw_ok":true,"access_route_ok":true,"route_ok":false,)"
              R"("nacl_egress_ok":false,"nacl_ingress_ok":false,"sg_egress_ok":false,"sg_ingress_ok":false,)"
              R"("protocol":"tcp","port":22,"details":["소스 포트 정보 없음"],"issues":[],"recommendations":[]}])");
    // The reverse record has A as source and E as target, so the missing port is now reported for
    // the target side.
    EXPECT_EQ(r[1].details, vector<string>{"대상 포트 정보 없음"});
    EXPECT_EQ(status_name(r[1].status), "NO_ROUTE");
    EXPECT_TRUE(r[1].issues.empty() && r[1].recommendations.empty());
  }
}

}  // namespace
}  // namespace halvane::analyzer::testing
