// Checks from or to an outside address, the resolution of sides, and the endpoint
// failures, on both engines.
#include "project_fixture.h"

namespace halvane::analyzer::testing {
namespace {

// The base project with an internet gateway for VPC alpha (through rt-main) and a
// floating IP on A.
AnalysisResult internet_project() {
  auto a = one_vpc_two_instances();
  a.internet_gateways.push_back({"igw-1", "gw", "ext-net", "rt-main", "", ""});
  // Only A gets a floating IP. Tests of access paths and recommendations use B as the instance
  // without one.
  a.floating_ips.push_back(floating("fip-1", "203.0.113.10", "p-a", "10.0.1.10"));
  return a;
}

// When both sides are project instances, one call yields two records: the requested direction
// first, then the reverse.
TEST(ReachabilityCheck, BothSidesInstancesGiveBothDirections) {
  for (const auto& e : engines()) {
    SCOPED_TRACE(e.name);
    auto r = checked(e, one_vpc_two_instances(), "A", "B", "tcp", 22);
    // Indexing an empty vector would be undefined, so the size check has to be an ASSERT. It
    // leaves the whole test, so a failure on the first engine skips the second.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].source_instance + ">" + r[0].target_instance, "A>B");
    EXPECT_EQ(r[1].source_instance + ">" + r[1].target_instance, "B>A");
    EXPECT_EQ(r[1].source_ip, "10.0.1.20");
    EXPECT_EQ(r[0].check_type, "internal");
    EXPECT_EQ(r[1].check_type, "internal");
  }
}

// A FULL outbound result still has nacl_ingress_ok and sg_ingress_ok false. The outside end has no
// filters in the project, so those flags mean not checked here, not blocked.
TEST(ReachabilityCheck, OutboundToTheInternetWithEverythingOpen) {
  for (const auto& e : engines()) {
    SCOPED_TRACE(e.name);
    auto r = checked(e, internet_project(), "A", "8.8.8.8");
    ASSERT_EQ(r.size(), 1u);
    // The raw strings need the delimiter j because the text itself contains a closing parenthesis
    // followed by a quote, as after "1:1 NAT", which would end a plain raw string. The pieces are
    // joined as they stand, so a space added at a seam becomes part of the expected JSON.
    const std::string want =
        R"j([{"source_instance":"A","target_instance":"[External] 8.8.8.8","source_ip":"10.0.1.10",)j"
        R"j("target_ip":"8.8.8.8","status":"FULL","check_type":"outbound","igw_ok":true,"access_route_ok":true,)j"
        R"j("route_ok":true,"nacl_egress_ok":true,"nacl_ingress_ok":false,"sg_egress_ok":true,"sg_ingress_ok":false,)j"
        R"j("protocol":null,"port":null,"details":["Floating IP 보유 → IGW를 통한 아웃바운드 (1:1 NAT)",)j"
        R"j("라우팅: 서브넷 'web' 라우팅 테이블에 0.0.0.0/0 → IGW 경로 확인",)j"
        R"j("NACL egress: 서브넷 'web'에 ACL 미적용 → 기본 허용","SG Egress: 'open' → proto=all remote=* 매칭 → 허용"],)j"
        R"j("issues":[],"recommendations":[]}])j";
    EXPECT_EQ(compact(r), want);
  }
}

// Mirrors the outbound case: here the egress flags stay false although the status is FULL. Inbound
// details begin with two lines, gateway and access path, where outbound has one, so the route line
// is at index 2 here and at index 1 outbound.
TEST(ReachabilityCheck, InboundFromTheInternetWithEverythingOpen) {
  for (const auto& e : engines()) {
    SCOPED_TRACE(e.name);
    auto r = checked(e, internet_project(), "198.51.100.7", "A", "tcp", 443);
    ASSERT_EQ(r.size(), 1u);
    const std::string want =
        R"j([{"source_instance":"[External] 198.51.100.7","target_instance":"A","source_ip":"198.51.100.7",)j"
        R"j("target_ip":"10.0.1.10","status":"FULL","check_type":"inbound","igw_ok":true,"access_route_ok":true,)j"
        R"j("route_ok":true,"nacl_egress_ok":false,"nacl_ingress_ok":true,"sg_egress_ok":false,"sg_ingress_ok":true,)j"
        R"j("protocol":"tcp","port":443,"details":["IGW: VPC 'alpha'에 Internet Gateway 'gw' 존재",)j"
        R"j("접근경로: Floating IP 203.0.113.10 → Private IP 10.0.1.10 (1:1 NAT)",)j"
        R"j("라우팅: 서브넷 'web' 라우팅 테이블에 0.0.0.0/0 → IGW 경로 확인",)j"
        R"j("NACL ingress: 서브넷 'web'에 ACL 미적용 → 기본 허용","SG Ingress: 'open' → proto=all remote=* 매칭 → 허용"],)j"
        R"j("issues":[],"recommendations":[]}])j";
    EXPECT_EQ(compact(r), want);
  }
}

// One route list is judged in both directions, because the same default route can serve outbound
// traffic and still fail inbound.
struct RouteKindCase {
  vector<model::Route> routes;
  bool outbound_ok;
  string outbound_line;
  bool inbound_ok;
  string inbound_line;
};

const RouteKindCase kRouteKinds[] = {
    {{{"0.0.0.0/0", "igw-1", "IGW"}}, true, "라우팅: 서브넷 'web' 라우팅 테이블에 0.0.0.0/0 → IGW 경로 확인", true,
     "라우팅: 서브넷 'web' 라우팅 테이블에 0.0.0.0/0 → IGW 경로 확인"},
    {{{"0.0.0.0/0", "igw-1", "Internet_Gateway"}}, true, "라우팅: 서브넷 'web' 라우팅 테이블에 0.0.0.0/0 → IGW 경로 확인",
     true, "라우팅: 서브넷 'web' 라우팅 테이블에 0.0.0.0/0 → IGW 경로 확인"},
    {{{"0.0.0.0/0", "nat-1", "nat_gateway"}}, true,
     "라우팅: 서브넷 'web' 라우팅 테이블에 0.0.0.0/0 → NAT Gateway 경로 확인", false,
     "라우팅: 서브넷 'web' 라우팅 테이블에 0.0.0.0/0 경로 존재하나 IGW 아님 (nat_gateway)"},
    {{{"0.0.0.0/0", "nat-1", "NAT"}}, true, "라우팅: 서브넷 'web' 라우팅 테이블에 0.0.0.0/0 → NAT Gateway 경로 확인", false,
     "라우팅: 서브넷 'web' 라우팅 테이블에 0.0.0.0/0 경로 존재하나 IGW 아님 (NAT)"},
    {{{"0.0.0.0/0", "vpn-1", "vpn"}}, true, "라우팅: 서브넷 'web' 라우팅 테이블에 0.0.0.0/0 → vpn 경로 확인", false,
     "라우팅: 서브넷 'web' 라우팅 테이블에 0.0.0.0/0 경로 존재하나 IGW 아님 (vpn)"},
    {{{"10.0.0.0/8", "pcx", "peering"}, {"0.0.0.0/0", "nat-1", "nat"}, {"0.0.0.0/0", "igw-1", "igw"}}, true,
     "라우팅: 서브넷 'web' 라우팅 테이블에 0.0.0.0/0 → NAT Gateway 경로 확인", false,
     "라우팅: 서브넷 'web' 라우팅 테이블에 0.0.0.0/0 경로 존재하나 IGW 아님 (nat)"},
    {{{"0.0.0.0/0.0.0.0", "igw-1", "igw"}, {"10.0.0.0/8", "pcx", "peering"}}, false,
     "라우팅: 서브넷 'web' 라우팅 테이블에 0.0.0.0/0 경로 없음", false,
     "라우팅: 서브넷 'web' 라우팅 테이블에 0.0.0.0/0 경로 없음"},
};

TEST(ReachabilityCheck, DefaultRouteKindsDecideTheRouteStep) {
  for (const auto& e : engines()) {
    for (const auto& c : kRouteKinds) {
      SCOPED_TRACE(e.name + ": " + c.outbound_line);
      auto a = internet_project();
      // Index 0 is rt-main, the only table in the project, which applies to the web subnet as the
      // default table.
      a.routing_tables[0].routes = c.routes;
      auto out = checked(e, a, "A", "8.8.8.8");
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].route_ok, c.outbound_ok);
      EXPECT_EQ(out[0].details[1], c.outbound_line);
      auto in = checked(e, a, "8.8.8.8", "A");
      ASSERT_EQ(in.size(), 1u);
      EXPECT_EQ(in[0].route_ok, c.inbound_ok);
      EXPECT_EQ(in[0].details[2], c.inbound_line);
      // Gateway, floating IP, ACL and group are all in order for A, so the route alone decides
      // between FULL and NO_ROUTE.
      EXPECT_EQ(status_name(in[0].status), c.inbound_ok ? "FULL" : "NO_ROUTE");
    }
  }
}

// All five inbound steps fail at once. This shows that a check does not stop at the first failure,
// that findings keep the order gateway, access path, route, ACL, group, and that NO_ROUTE outranks
// the filter blocks in the status.
TEST(ReachabilityCheck, InboundFindingsInStepOrder) {
  for (const auto& e : engines()) {
    SCOPED_TRACE(e.name);
    // Starts from the base project rather than internet_project, so that the gateway and the
    // floating IP are missing too.
    auto a = one_vpc_two_instances();
    a.routing_tables[0].routes = {{"0.0.0.0/0", "nat-1", "nat"}};
    // The rule's order value is what the finding prints as #1.
    a.network_acls = {acl("edge", {acl_rule(1, "tcp", "", "", nullopt, nullopt, "deny")}, {"subnet-web-0001"})};
    // No group has this id, so the findings call it 'unknown' and no rule can match.
    a.ports[1].security_group_ids = {"sg-missing"};
    auto r = checked(e, a, "198.51.100.7", "B", "tcp", 22);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(status_name(r[0].status), "NO_ROUTE");
    // One false expectation over the or-chain requires each of the five flags to be false.
    EXPECT_FALSE(r[0].igw_ok || r[0].access_route_ok || r[0].route_ok || r[0].nacl_ingress_ok || r[0].sg_ingress_ok);
    EXPECT_EQ(r[0].details,
              (vector<string>{"IGW: VPC 'alpha'에 Internet Gateway 없음", "접근경로: 인스턴스 'B'에 Floating IP 없음, LB 연결 없음",
                              "라우팅: 서브넷 'web' 라우팅 테이블에 0.0.0.0/0 경로 존재하나 IGW 아님 (nat)",
                              "NACL ingress: ACL 'edge' 규칙 #1 (tcp) → 차단",
                              "SG Ingress: 'unknown' → 198.51.100.7 (TCP/22) 매칭 규칙 없음 → 차단"}));
    EXPECT_EQ(r[0].issues, (vector<string>{"VPC 'alpha'에 Internet Gateway가 없어 외부 접근 불가",
                                           "인스턴스 'B'에 Floating IP/LB 접근 경로 없어 외부에서 직접 접근 불가",
                                           "서브넷 'web' 라우팅 테이블에 0.0.0.0/0 → IGW 경로 없음",
                                           "서브넷 'web' NACL ingress에서 198.51.100.7 (tcp/22) 차단됨",
                                           "SG 'unknown' ingress에 198.51.100.7 (tcp/22) 허용 규칙 없음"}));
    EXPECT_EQ(r[0].recommendations,
              (vector<string>{"VPC 'alpha'에 Internet Gateway 생성 및 라우팅 테이블 연결",
                              "인스턴스 'B'에 Floating IP 할당 또는 Load Balancer 구성",
                              "서브넷 'web' 라우팅 테이블에 0.0.0.0/0 → Internet Gateway 경로 추가",
                              "서브넷 'web' NACL에 ingress 허용 규칙 추가: 소스 198.51.100.7 (tcp/22)",
                              "unknown에 198.51.100.7 허용 ingress 규칙 추가 (tcp/22)"}));
  }
}

// The target is B, which has no floating IP in internet_project, so access depends solely on what
// the case's change adds.
TEST(ReachabilityCheck, InboundAccessPaths) {
  struct Case {
    string what;
    std::function<void(AnalysisResult&)> change;
    bool access;
    string line;
  };
  const vector<Case> cases = {
      {"no floating IP, no load balancer", [](AnalysisResult&) {}, false,
       "접근경로: 인스턴스 'B'에 Floating IP 없음, LB 연결 없음"},
      {"a floating IP bound to the address",
       [](AnalysisResult& a) {
         // A decoy bound to another address. It comes first, so an engine that took any floating
         // IP would report 203.0.113.99.
         a.floating_ips.push_back(floating("fip-x", "203.0.113.99", nullopt, "10.0.1.99"));
         a.floating_ips.push_back(floating("fip-2", "203.0.113.20", nullopt, "10.0.1.20"));
         a.floating_ips.push_back(floating("fip-3", "203.0.113.21", "p-b", "10.0.1.20"));
       },
       true, "접근경로: Floating IP 203.0.113.20 → Private IP 10.0.1.20 (1:1 NAT)"},
      {"a load-balancer member with some VIP, linked or not",
       [](AnalysisResult& a) {
         // The load balancer without a VIP comes first, so the search has to go on to the second
         // one.
         a.load_balancers.push_back({"lb-0", "empty", "", "", "", "", {}, {}});
         a.load_balancers.push_back({"lb-1", "front", "10.0.1.100", "", "", "", {}, {}});
         // The member names a pool that no load balancer here refers to. A member with B's address
         // plus any load balancer with a VIP is enough for a path.
         a.lb_members.push_back({"m-1", "10.0.1.20", 80, nullopt, "pool-elsewhere", ""});
       },
       true, "접근경로: Load Balancer VIP를 통한 접근 경로 존재"},
      {"a member but no load balancer with a VIP",
       [](AnalysisResult& a) {
         // The same member address, but the only load balancer has an empty VIP, so no path is
         // found.
         a.load_balancers.push_back({"lb-0", "empty", "", "", "", "", {}, {}});
         a.lb_members.push_back({"m-1", "10.0.1.20", 80, nullopt, "", ""});
       },
       false, "접근경로: 인스턴스 'B'에 Floating IP 없음, LB 연결 없음"},
  };
  for (const auto& e : engines()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(e.name + ": " + c.what);
      auto a = internet_project();
      c.change(a);
      auto r = checked(e, a, "8.8.8.8", "B");
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].access_route_ok, c.access);
      EXPECT_EQ(r[0].details[1], c.line);
      EXPECT_EQ(status_name(r[0].status), c.access ? "FULL" : "NO_ROUTE");
    }
  }
}

TEST(ReachabilityCheck, OutboundWithoutDefaultRouteRecommendsAFloatingIpOnlyWhenThereIsNone) {
  for (const auto& e : engines()) {
    // A has a floating IP and B has none; everything else about the two is alike.
    for (string who : {"A", "B"}) {
      SCOPED_TRACE(e.name + ": " + who);
      auto a = internet_project();
      // Without any route there is no default route, so the route step fails for both instances.
      a.routing_tables[0].routes.clear();
      auto r = checked(e, a, who, "8.8.8.8", "tcp", 443);
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(status_name(r[0].status), "NO_ROUTE");
      // The issue is the same for both instances: outbound, a missing floating IP adds a
      // recommendation but is not an issue itself.
      EXPECT_EQ(r[0].issues, vector<string>{"서브넷 'web' 라우팅 테이블에 0.0.0.0/0 경로 없음"});
      vector<string> recs = {"서브넷 'web' 라우팅 테이블에 0.0.0.0/0 → Internet Gateway 또는 NAT Gateway 경로 추가"};
      if (who == "B") recs.push_back("인스턴스 'B'에 Floating IP 할당 또는 서브넷에 NAT Gateway 연결");
      EXPECT_EQ(r[0].recommendations, recs);
    }
  }
}

TEST(ReachabilityCheck, OutboundFiltersBlockWithTheirFindings) {
  for (const auto& e : engines()) {
    SCOPED_TRACE(e.name);
    auto a = internet_project();
    a.network_acls = {acl("edge", {acl_rule(1, nullopt, "", "8.8.0.0/16", nullopt, nullopt, "deny")}, {"subnet-web-0001"})};
    a.security_groups.push_back(group("sg-in", "inbound-only", {sg_rule("ingress")}));
    // The findings list group names in the order of the ids on the port, hence 'inbound-only,
    // open'.
    a.ports[0].security_group_ids = {"sg-in", "sg-open"};
    // Index 0 is the open group. It loses its egress rule here; otherwise it would still let the
    // traffic out, since one matching rule in any of the port's groups is enough.
    a.security_groups[0].rules = {sg_rule("ingress")};
    auto r = checked(e, a, "A", "8.8.8.8", "udp", 53);
    ASSERT_EQ(r.size(), 1u);
    // The route is intact and the query names a protocol and a port, so failing filters give
    // BLOCKED rather than NO_ROUTE.
    EXPECT_EQ(status_name(r[0].status), "BLOCKED");
    EXPECT_EQ(r[0].details, (vector<string>{"Floating IP 보유 → IGW를 통한 아웃바운드 (1:1 NAT)",
                                            "라우팅: 서브넷 'web' 라우팅 테이블에 0.0.0.0/0 → IGW 경로 확인",
                                            "NACL egress: ACL 'edge' 규칙 #1 (all) → 차단",
                                            "SG Egress: 'inbound-only, open' → 8.8.8.8 (UDP/53) 매칭 규칙 없음 → 차단"}));
    EXPECT_EQ(r[0].issues, (vector<string>{"서브넷 'web' NACL egress에서 8.8.8.8 (udp/53) 차단됨",
                                           "SG 'inbound-only, open' egress에 8.8.8.8 (udp/53) 허용 규칙 없음"}));
    EXPECT_EQ(r[0].recommendations, (vector<string>{"서브넷 'web' NACL에 egress 허용 규칙 추가: 대상 8.8.8.8 (udp/53)",
                                                    "inbound-only, open에 8.8.8.8 허용 egress 규칙 추가 (udp/53)"}));
    // Without protocol and port the same gaps are partial.
    r = checked(e, a, "A", "8.8.8.8");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(status_name(r[0].status), "PARTIAL");
  }
}

TEST(ReachabilityCheck, AnOutsideTextThatIsNoAddressPassesTheAclButNotTheGroups) {
  for (const auto& e : engines()) {
    SCOPED_TRACE(e.name);
    auto a = internet_project();
    // This rule would deny any real address, so a passing ACL flag below shows that the rule was
    // not applied to the unparsable text.
    a.network_acls = {acl("edge", {acl_rule(1, nullopt, "", "", nullopt, nullopt, "deny")}, {"subnet-web-0001"})};
    // The text matches no instance name or address, so it is taken as an outside target rather
    // than rejected.
    auto r = checked(e, a, "A", "web-servr");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].target_instance, "[External] web-servr");
    EXPECT_EQ(status_name(r[0].status), "PARTIAL");
    EXPECT_TRUE(r[0].nacl_egress_ok);
    EXPECT_FALSE(r[0].sg_egress_ok);
    // A single parse-failure line stands where the ACL and group lines would be. The issue list
    // still reports the group, even though its egress rule is open to any address.
    EXPECT_EQ(r[0].details, (vector<string>{"Floating IP 보유 → IGW를 통한 아웃바운드 (1:1 NAT)",
                                            "라우팅: 서브넷 'web' 라우팅 테이블에 0.0.0.0/0 → IGW 경로 확인",
                                            "IP 파싱 실패: web-servr"}));
    EXPECT_EQ(r[0].issues, vector<string>{"SG 'open' egress에 web-servr (ALL/전체) 허용 규칙 없음"});
  }
}

TEST(ReachabilityCheck, SidesResolveByNameThenByAddress) {
  struct Case {
    string source, target;
    vector<string> names;  // source>target of each record
  };
  const Case cases[] = {
      {"203.0.113.10", "B", {"A>B", "B>A"}},  // a floating address bound to A's port
      {"10.0.1.20", "A", {"B>A", "A>B"}},     // a port address
      {"10.0.9.9", "A", {"[External] 10.0.9.9>A"}},
      {"A", "i-b", {"A>[External] i-b"}},  // ids are not names
      {"A", "vm-b", {"A>B", "B>A"}},       // an entry of the address map
  };
  for (const auto& e : engines()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(e.name + ": " + c.source + " " + c.target);
      auto a = internet_project();
      // The entry is not a valid address on purpose: sides are matched against the address map as
      // text, so B is found through "vm-b".
      a.instances[1].addresses.insert_or_assign("public", {model::InstanceAddress{"vm-b", 4, "floating"}});
      auto r = checked(e, a, c.source, c.target);
      vector<string> names;
      for (const auto& x : r) names.push_back(x.source_instance + ">" + x.target_instance);
      EXPECT_EQ(names, c.names);
    }
  }
}

TEST(ReachabilityCheck, EndpointFailures) {
  struct Case {
    string source, target;
    string message;
  };
  // If neither side resolves, the error names both. Otherwise a side that resolves but has no
  // address fails, with the source examined first: Z against Y reports Z. An empty target resolves
  // to nothing.
  const Case cases[] = {
      {"nope", "8.8.8.8",
       "소스 'nope', 대상 '8.8.8.8' 모두 프로젝트 인스턴스에서 찾을 수 없습니다. 최소 한쪽은 프로젝트 인스턴스여야 합니다."},
      {"i-a", "", "소스 'i-a', 대상 '' 모두 프로젝트 인스턴스에서 찾을 수 없습니다. 최소 한쪽은 프로젝트 인스턴스여야 합니다."},
      {"Z", "A", "소스 인스턴스 'Z' IP 없음"},
      {"Z", "Y", "소스 인스턴스 'Z' IP 없음"},
      {"A", "Z", "대상 인스턴스 'Z' IP 없음"},
      {"Z", "8.8.8.8", "소스 인스턴스 'Z' IP 없음"},
      {"8.8.8.8", "Z", "대상 인스턴스 'Z' IP 없음"},
  };
  for (const auto& e : engines()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(e.name + ": " + c.source + " " + c.target);
      auto a = one_vpc_two_instances();
      // Z has neither a port nor an address entry, so its name resolves but no address can be
      // found for it.
      a.instances.push_back(instance("i-z", "Z"));
      model::Instance y = instance("i-y", "Y");
      y.addresses.insert_or_assign("empty", {});
      y.addresses.insert_or_assign("later", {model::InstanceAddress{"10.0.1.77", 4, "floating"}});
      a.instances.push_back(y);  // its first network is empty: no address at all
      // Calls the engine directly because checked would record the expected failure as a test
      // failure.
      auto r = e.check(a, c.source, c.target, nullopt, nullopt);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.message);
    }
  }
}

TEST(ReachabilityCheck, AnInstanceWithoutPortHasNoPathEitherWay) {
  for (const auto& e : engines()) {
    SCOPED_TRACE(e.name);
    auto a = internet_project();
    // E has an address in its map but no port. That is enough to resolve it, so the check returns
    // a record with NO_ROUTE instead of an error.
    a.instances.push_back(instance_with_address("i-e", "E", "net", "10.0.1.50"));
    auto in = checked(e, a, "8.8.8.8", "E");
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(status_name(in[0].status), "NO_ROUTE");
    // The check ends at the missing port: this is the only detail, with no lines for the later
    // steps.
    EXPECT_EQ(in[0].details, vector<string>{"대상 포트 정보 없음"});
    EXPECT_FALSE(in[0].igw_ok || in[0].access_route_ok);
    auto out = checked(e, a, "E", "8.8.8.8");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].details, vector<string>{"소스 포트 정보 없음"});
    // Outbound, these two flags are true even though the check stops at the missing port; inbound
    // they are false. The route flag is what marks the failure.
    EXPECT_TRUE(out[0].igw_ok && out[0].access_route_ok);
    EXPECT_FALSE(out[0].route_ok);
  }
}

}  // namespace
}  // namespace halvane::analyzer::testing
