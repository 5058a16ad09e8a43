// Private addresses overlap across VPCs. An instance whose address came from one of
// its own ports is evaluated on that port, not on the first port that happens to hold
// the same address text; addresses from the address map are still found by text.
#include "project_fixture.h"

namespace halvane::analyzer::testing {
namespace {

// VPC alpha as in the base project (A 10.0.1.10, B 10.0.1.20), and VPC gamma with the
// same CIDR: instance G at 10.0.1.10 behind a group that admits nothing outward, in a
// subnet whose table has no routes; instance H known only by its address map entry
// 10.0.1.10.
AnalysisResult overlapping_project() {
  auto a = one_vpc_two_instances();
  a.vpcs.push_back({"vpc-gamma-0005", "gamma", "10.0.0.0/16", "", ""});
  a.subnets.push_back({"subnet-gamma-0005", "vpc-gamma-0005", "g-web", "10.0.1.0/24", "", ""});
  a.routing_tables.push_back(table("rt-gamma", "gamma-main", "vpc-gamma-0005", {}, {}, true));
  a.security_groups.push_back(group("sg-quiet", "quiet", {sg_rule("ingress")}));
  a.ports.push_back(port("p-g", "i-g", "subnet-gamma-0005", "10.0.1.10", {"sg-quiet"}));
  a.instances.push_back(instance("i-g", "G"));
  a.instances.push_back(instance_with_address("i-h", "H", "net", "10.0.1.10"));
  return a;
}

TEST(OverlappingAddresses, AnInstanceIsEvaluatedOnItsOwnPort) {
  for (const auto& e : engines()) {
    SCOPED_TRACE(e.name);
    auto r = checked(e, overlapping_project(), "G", "B");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].source_ip, "10.0.1.10");
    EXPECT_EQ(status_name(r[0].status), "ISOLATED");
    EXPECT_EQ(r[0].issues.front(), "VPC 'gamma' ↔ VPC 'alpha' 간 피어링 또는 트랜짓허브 연결 없음");
    EXPECT_EQ(r[0].details[0], "NACL egress: 서브넷 'g-web'에 ACL 미적용 → 기본 허용");
    EXPECT_EQ(r[0].details[2], "SG Egress: 'quiet' → 10.0.1.20 매칭 규칙 없음 → 차단");
    EXPECT_FALSE(r[0].sg_egress_ok);
  }
}

TEST(OverlappingAddresses, AllPairsUseEachInstancesOwnPort) {
  for (const auto& e : engines()) {
    SCOPED_TRACE(e.name);
    auto pairs = e.all_pairs(overlapping_project());
    vector<string> got;
    for (const auto& p : pairs) got.push_back(p.source_instance + ">" + p.target_instance + " " + status_name(p.status));
    // H is found by its address text: the first port holding it is A's.
    EXPECT_EQ(got, (vector<string>{"A>B FULL", "A>G ISOLATED", "A>H FULL", "B>G ISOLATED", "B>H FULL", "G>H ISOLATED"}));
  }
}

TEST(OverlappingAddresses, ExternalChecksUseTheInstancesOwnSubnet) {
  for (const auto& e : engines()) {
    SCOPED_TRACE(e.name);
    auto a = overlapping_project();
    a.internet_gateways.push_back({"igw-1", "gw", "ext-net", "rt-main", "", ""});
    auto out = checked(e, a, "G", "8.8.8.8");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(status_name(out[0].status), "NO_ROUTE");
    EXPECT_EQ(out[0].details[0], "라우팅: 서브넷 'g-web' 라우팅 테이블에 0.0.0.0/0 경로 없음");
    auto in = checked(e, a, "8.8.8.8", "G");
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].details[0], "IGW: VPC 'gamma'에 Internet Gateway 없음");
    // A, on the same address text, keeps its own VPC's gateway.
    in = checked(e, a, "8.8.8.8", "A");
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].details[0], "IGW: VPC 'alpha'에 Internet Gateway 'gw' 존재");
  }
}

}  // namespace
}  // namespace halvane::analyzer::testing
