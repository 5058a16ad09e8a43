// Network ACL and security-group decisions, seen through the trace lines of a check
// between two instances of one subnet (A 10.0.1.10 → B 10.0.1.20), on both engines.
#include "project_fixture.h"

namespace halvane::analyzer::testing {
namespace {

// One ACL, one request and the expected decision. An absent protocol or port in the request means
// all protocols or all ports, not an unknown value.
struct AclCase {
  string what;
  vector<model::ACLRule> rules;
  optional<string> protocol;
  optional<int> port;
  bool allowed;
  // Expected `details[1]` of A → B; the ingress line is derived from it, so it must contain the
  // word "egress".
  string egress_line;
};

// Rules are tried by ascending order number, list order breaking ties, and the first match
// decides; without a match the flow is allowed. In the first row the orders 10, 5 (deny), 5 become
// 5 (deny), 5, 10, so the deny wins. A rule without a protocol is printed as "all", while "-1" is
// printed as written. A request for all ports is matched only by a rule that covers them all,
// except for ICMP, where ports are not compared.
const AclCase kAclCases[] = {
    {"equal orders keep list order and come before higher ones",
     {acl_rule(10), acl_rule(5, "-1", "", "", nullopt, nullopt, "deny"), acl_rule(5)},
     nullopt, nullopt, false, "NACL egress: ACL 'edge' 규칙 #5 (-1) → 차단"},
    {"policy ALLOW allows", {acl_rule(1, "tcp", "", "", 22, 22, "ALLOW")}, "tcp", 22, true,
     "NACL egress: ACL 'edge' 규칙 #1 (tcp) → 허용"},
    {"policy Deny blocks", {acl_rule(1, nullopt, "", "", nullopt, nullopt, "Deny")}, nullopt, nullopt, false,
     "NACL egress: ACL 'edge' 규칙 #1 (all) → 차단"},
    {"policy reject blocks", {acl_rule(1, nullopt, "", "", nullopt, nullopt, "reject")}, nullopt, nullopt, false,
     "NACL egress: ACL 'edge' 규칙 #1 (all) → 차단"},
    {"an empty policy blocks", {acl_rule(1, nullopt, "", "", nullopt, nullopt, "")}, nullopt, nullopt, false,
     "NACL egress: ACL 'edge' 규칙 #1 (all) → 차단"},
    {"any source, empty destination, no bounds match everything", {acl_rule(3, nullopt, "0.0.0.0/0", "")}, nullopt,
     nullopt, true, "NACL egress: ACL 'edge' 규칙 #3 (all) → 허용"},
    {"a port rule does not match a request for all traffic", {acl_rule(1, "tcp", "", "", 22, 22, "deny")}, nullopt,
     nullopt, true, "NACL egress: ACL 'edge' 매칭 규칙 없음 → 기본 허용"},
    {"the same rule matches tcp/22", {acl_rule(1, "tcp", "", "", 22, 22, "deny")}, "tcp", 22, false,
     "NACL egress: ACL 'edge' 규칙 #1 (tcp) → 차단"},
    {"icmp matches an icmpv6 rule whatever its range", {acl_rule(7, "icmpv6", "", "", 80, 80, "deny")}, "icmp", 5,
     false, "NACL egress: ACL 'edge' 규칙 #7 (icmpv6) → 차단"},
    {"protocol numbers are texts", {acl_rule(1, "6", "", "", nullopt, nullopt, "deny")}, "tcp", nullopt, true,
     "NACL egress: ACL 'edge' 매칭 규칙 없음 → 기본 허용"},
    {"a rule 2-65535 does not cover all ports", {acl_rule(1, nullopt, "", "", 2, 65535, "deny")}, nullopt, nullopt,
     true, "NACL egress: ACL 'edge' 매칭 규칙 없음 → 기본 허용"},
    {"a rule 0-65535 covers all ports", {acl_rule(1, nullopt, "", "", 0, 65535, "deny")}, nullopt, nullopt, false,
     "NACL egress: ACL 'edge' 규칙 #1 (all) → 차단"},
    {"a netmask source", {acl_rule(1, nullopt, "10.0.0.0/255.0.0.0", "", nullopt, nullopt, "deny")}, nullopt, nullopt,
     false, "NACL egress: ACL 'edge' 규칙 #1 (all) → 차단"},
    {"a single-host source that is someone else", {acl_rule(1, nullopt, "10.0.1.11", "", nullopt, nullopt, "deny")},
     nullopt, nullopt, true, "NACL egress: ACL 'edge' 매칭 규칙 없음 → 기본 허용"},
    {"an invalid CIDR never matches",
     {acl_rule(1, nullopt, "10.0.0.0/8/1", "", nullopt, nullopt, "deny"), acl_rule(2, "udp")}, "udp", 53, true,
     "NACL egress: ACL 'edge' 규칙 #2 (udp) → 허용"},
    {"the destination is tested too", {acl_rule(1, nullopt, "", "10.0.1.21/32", nullopt, nullopt, "deny")}, nullopt,
     nullopt, true, "NACL egress: ACL 'edge' 매칭 규칙 없음 → 기본 허용"},
    {"no rules at all", {}, nullopt, nullopt, true, "NACL egress: ACL 'edge' 매칭 규칙 없음 → 기본 허용"},
    {"negative orders sort first", {acl_rule(0), acl_rule(-3, nullopt, "", "", nullopt, nullopt, "deny")}, nullopt,
     nullopt, false, "NACL egress: ACL 'edge' 규칙 #-3 (all) → 차단"},
};

// Both instances sit in the subnet the ACL is bound to, so a single ACL is consulted twice for one
// flow: when it leaves A and when it reaches B.
TEST(NetworkAcl, RulesDecideTheFlowAsTheTableSays) {
  for (const auto& e : engines()) {
    for (const auto& c : kAclCases) {
      SCOPED_TRACE(e.name + ": " + c.what);
      auto a = one_vpc_two_instances();
      a.network_acls = {acl("edge", c.rules, {"subnet-web-0001"})};
      auto r = checked(e, a, "A", "B", c.protocol, c.port);
      ASSERT_EQ(r.size(), 2u);
      ASSERT_GE(r[0].details.size(), 3u);
      EXPECT_EQ(r[0].details[1], c.egress_line);
      EXPECT_EQ(r[0].nacl_egress_ok, c.allowed);
      // The same ACL guards the target side: only the label differs.
      string ingress = c.egress_line;
      // Replaces the six letters of the first "egress", turning "NACL egress: …" into "NACL
      // ingress: …" and leaving the rest alone.
      ingress.replace(ingress.find("egress"), 6, "ingress");
      EXPECT_EQ(r[0].details[2], ingress);
      EXPECT_EQ(r[0].nacl_ingress_ok, c.allowed);
    }
  }
}

// Covers both reasons for having no ACL at once. A's subnet exists but is bound to none, while B's
// port names a subnet that is not in the project. The only ACL denies everything but belongs to
// another subnet, so it must not take part.
TEST(NetworkAcl, MissingSubnetAndUnboundSubnetAllowByDefault) {
  for (const auto& e : engines()) {
    SCOPED_TRACE(e.name);
    auto a = one_vpc_two_instances();
    a.ports[1].fixed_ips[0].subnet_id = "subnet-gone";
    a.network_acls = {acl("elsewhere", {acl_rule(1, nullopt, "", "", nullopt, nullopt, "deny")}, {"subnet-other"})};
    auto r = checked(e, a, "A", "B");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].details.back(), "SG Ingress: 'open' → proto=all remote=* 매칭 → 허용");
    // Searched for rather than indexed, so this test does not depend on where the line stands in
    // the trace.
    EXPECT_NE(std::find(r[0].details.begin(), r[0].details.end(), "NACL egress: 서브넷 'web'에 ACL 미적용 → 기본 허용"),
              r[0].details.end());
    EXPECT_NE(std::find(r[0].details.begin(), r[0].details.end(), "NACL ingress: 서브넷 정보 없음 → 기본 허용"),
              r[0].details.end());
    EXPECT_TRUE(r[0].nacl_egress_ok && r[0].nacl_ingress_ok);
  }
}

TEST(NetworkAcl, IpFamiliesAndTheLiteralAnyNetwork) {
  struct Case {
    string src;
    bool blocked;
  };
  const Case cases[] = {{"0.0.0.0/0", true}, {"0.0.0.0/1", false}, {"::/0", true}, {"", true}};
  for (const auto& e : engines()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(e.name + ": " + c.src);
      auto a = one_vpc_two_instances();
      // The subnet moves to IPv6 together with both ports, so the project stays consistent.
      a.subnets[0].cidr = "fd00::/64";
      a.ports[0].fixed_ips[0].ip_address = "fd00::10";
      a.ports[1].fixed_ips[0].ip_address = "fd00::20";
      a.network_acls = {acl("edge", {acl_rule(1, nullopt, c.src, "", nullopt, nullopt, "deny")}, {"subnet-web-0001"})};
      auto r = checked(e, a, "A", "B");
      ASSERT_EQ(r.size(), 2u);
      EXPECT_EQ(r[0].nacl_egress_ok, !c.blocked);
      EXPECT_EQ(r[0].details[1], c.blocked ? "NACL egress: ACL 'edge' 규칙 #1 (all) → 차단"
                                           : "NACL egress: ACL 'edge' 매칭 규칙 없음 → 기본 허용");
    }
  }
}

// The ACL would deny everything, yet it is never evaluated: when one of the two addresses cannot
// be parsed, both ACL flags are set to allowed.
TEST(NetworkAcl, AnUnparsableAddressAllowsWithoutALine) {
  for (const auto& e : engines()) {
    SCOPED_TRACE(e.name);
    auto a = one_vpc_two_instances();
    a.ports[1].fixed_ips[0].ip_address = "10.0.1.x";
    a.network_acls = {acl("edge", {acl_rule(1, nullopt, "", "", nullopt, nullopt, "deny")}, {"subnet-web-0001"})};
    auto r = checked(e, a, "A", "B");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[0].nacl_egress_ok);
    EXPECT_TRUE(r[0].nacl_ingress_ok);
    // The whole trace is compared, which proves that the parse failure takes the place of the ACL
    // lines and that no egress line for security groups appears.
    EXPECT_EQ(r[0].details, (vector<string>{"라우팅: 동일 VPC 'alpha' 내 통신 → 허용",
                                            "IP 파싱 실패: 10.0.1.x",
                                            "SG Ingress: 'open' → proto=all remote=* 매칭 → 허용"}));
    // Unlike the ACL flags, this one is false, although no trace line says so.
    EXPECT_FALSE(r[0].sg_egress_ok);
  }
}

// One request from A to B with the security groups on B's port varied; A's port keeps its own.
struct SgCase {
  string what;
  // Order matters here: when two groups share an id, the one added first is used.
  vector<model::SecurityGroup> extra_groups;  // added after the open group
  // Replaces B's list entirely. Ids without a group are allowed, and the list may be empty.
  vector<string> target_groups;               // B's port
  optional<string> protocol;
  optional<int> port;
  bool allowed;
  string ingress_line;  // the last trace line of A → B
};

const SgCase kSgCases[] = {
    {"a rule without remote admits anyone", {group("sg-ssh", "ssh", {sg_rule("ingress", "tcp", 22, 22)})}, {"sg-ssh"},
     "tcp", 22, true, "SG Ingress: 'ssh' → proto=tcp remote=* 매칭 → 허용"},
    {"direction is compared exactly", {group("sg-cap", "cap", {sg_rule("Ingress")})}, {"sg-cap"}, nullopt, nullopt,
     false, "SG Ingress: 'cap' → 10.0.1.10 매칭 규칙 없음 → 차단"},
    {"protocol and port in the blocking line", {group("sg-none", "none", {})}, {"sg-none"}, "tcp", 22, false,
     "SG Ingress: 'none' → 10.0.1.10 (TCP/22) 매칭 규칙 없음 → 차단"},
    {"protocol only", {group("sg-none", "none", {})}, {"sg-none"}, "udp", nullopt, false,
     "SG Ingress: 'none' → 10.0.1.10 (UDP) 매칭 규칙 없음 → 차단"},
    {"port only", {group("sg-none", "none", {})}, {"sg-none"}, nullopt, 8080, false,
     "SG Ingress: 'none' → 10.0.1.10 (port 8080) 매칭 규칙 없음 → 차단"},
    {"a prefix containing the remote",
     {group("sg-net", "net", {sg_rule("ingress", "tcp", 1, 65535, "10.0.1.0/255.255.255.0")})}, {"sg-net"}, "tcp",
     443, true, "SG Ingress: 'net' → proto=tcp remote=10.0.1.0/255.255.255.0 매칭 → 허용"},
    {"a prefix not containing it, and no group", {group("sg-net", "net", {sg_rule("ingress", nullopt, nullopt, nullopt, "10.9.0.0/16")})},
     {"sg-net"}, nullopt, nullopt, false, "SG Ingress: 'net' → 10.0.1.10 매칭 규칙 없음 → 차단"},
    {"the group decides when the prefix fails",
     {group("sg-peer", "peer", {sg_rule("ingress", nullopt, nullopt, nullopt, "10.9.0.0/16", "sg-open")})},
     {"sg-peer"}, nullopt, nullopt, true, "SG Ingress: 'peer' → proto=all remote-group 매칭 → 허용"},
    {"an invalid prefix lets the group decide",
     {group("sg-peer", "peer", {sg_rule("ingress", "udp", nullopt, nullopt, "not-a-cidr", "sg-open")})},
     {"sg-peer"}, "udp", 53, true, "SG Ingress: 'peer' → proto=udp remote-group 매칭 → 허용"},
    {"a group nobody else is in", {group("sg-peer", "peer", {sg_rule("ingress", nullopt, nullopt, nullopt, nullopt, "sg-lonely")})},
     {"sg-peer"}, nullopt, nullopt, false, "SG Ingress: 'peer' → 10.0.1.10 매칭 규칙 없음 → 차단"},
    {"groups in the order of the port's ids, missing ids skipped",
     {group("sg-db", "db", {}), group("sg-web", "web", {sg_rule("ingress", "udp")})},
     {"sg-web", "sg-missing", "sg-db"}, "tcp", 5432, false,
     "SG Ingress: 'web, db' → 10.0.1.10 (TCP/5432) 매칭 규칙 없음 → 차단"},
    {"the first matching rule of the first group wins",
     {group("sg-b", "b", {sg_rule("ingress", "tcp")}), group("sg-a", "a", {sg_rule("ingress")})}, {"sg-b", "sg-a"},
     "TCP", 80, true, "SG Ingress: 'b' → proto=tcp remote=* 매칭 → 허용"},
    {"only missing groups", {}, {"sg-missing"}, nullopt, nullopt, false,
     "SG Ingress: 'unknown' → 10.0.1.10 매칭 규칙 없음 → 차단"},
    {"no groups at all", {}, {}, "tcp", 22, true, "SG Ingress: 보안그룹 없음 → 기본 허용"},
    {"an ICMP request ignores the rule's ports", {group("sg-ping", "ping", {sg_rule("ingress", "icmpv6", 8, 8)})},
     {"sg-ping"}, "icmp", nullopt, true, "SG Ingress: 'ping' → proto=icmpv6 remote=* 매칭 → 허용"},
    {"the first of two groups with one id", {group("sg-twin", "first", {}), group("sg-twin", "second", {sg_rule("ingress")})},
     {"sg-twin"}, nullopt, nullopt, false, "SG Ingress: 'first' → 10.0.1.10 매칭 규칙 없음 → 차단"},
};

TEST(SecurityGroups, RulesDecideTheFlowAsTheTableSays) {
  for (const auto& e : engines()) {
    for (const auto& c : kSgCases) {
      SCOPED_TRACE(e.name + ": " + c.what);
      auto a = one_vpc_two_instances();
      for (const auto& g : c.extra_groups) a.security_groups.push_back(g);
      // Only the target's groups change, so the differences between rows come from the ingress
      // decision alone.
      a.ports[1].security_group_ids = c.target_groups;
      auto r = checked(e, a, "A", "B", c.protocol, c.port);
      ASSERT_EQ(r.size(), 2u);
      // The group ingress decision closes the trace, so taking the last line works however many
      // lines come before it.
      EXPECT_EQ(r[0].details.back(), c.ingress_line);
      EXPECT_EQ(r[0].sg_ingress_ok, c.allowed);
    }
  }
}

TEST(SecurityGroups, RemoteGroupMembershipComparesAddressTexts) {
  for (const auto& e : engines()) {
    SCOPED_TRACE(e.name);
    auto a = one_vpc_two_instances();
    // A's address written with a leading zero on another port of the group: not A.
    a.security_groups.push_back(group("sg-peer", "peer", {sg_rule("ingress", nullopt, nullopt, nullopt, nullopt, "sg-app")}));
    // This group has no rules, and needs none: for a remote group only membership counts.
    a.security_groups.push_back(group("sg-app", "app", {}));
    a.ports[1].security_group_ids = {"sg-peer"};
    a.ports.push_back(port("p-x", "", "subnet-web-0001", "10.0.1.010", {"sg-app"}, ""));
    auto r = checked(e, a, "A", "B");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_FALSE(r[0].sg_ingress_ok);
    // The group's other port holding the exact text admits A.
    a.ports.push_back(port("p-y", "", "subnet-web-0001", "10.0.1.10", {"sg-app"}, ""));
    // Nothing but the added port has changed since the first check, so it alone turns the answer.
    // The peer's own port need not be in the group.
    r = checked(e, a, "A", "B");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[0].sg_ingress_ok);
    EXPECT_EQ(r[0].details.back(), "SG Ingress: 'peer' → proto=all remote-group 매칭 → 허용");
  }
}

}  // namespace
}  // namespace halvane::analyzer::testing
