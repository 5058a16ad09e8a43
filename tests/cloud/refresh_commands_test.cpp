// The five refresh commands through a real dispatcher against the fake provider, with
// the real connectivity analysis: reply members in table order, what AppState keeps,
// required against optional collector failures, and refreshes side by side.

#include "command_harness.h"

#include "model/record_json.h"

#include <gtest/gtest.h>

#include <set>

using namespace halvane;
using namespace halvane::cloud;
using namespace halvane::cloud::testing;
using nlohmann::json;
namespace fx = halvane::peers::fixture;
namespace ids = halvane::peers::fixture::ids;

namespace {

const std::string kEvent = std::string("scan-progress:") + fx::kTenant;

// One expected row per refresh command. Both progress texts are compared exactly, and `lists`
// serves twice: as the member order of the reply and as the set of lists the command fills in
// AppState.
struct Family {
  std::string command;
  std::string start_text;
  std::string done_text;
  std::vector<std::string> lists;
};

// The order of the rows matters: MemberOrderDoesNotFollowCompletionOrder takes refresh_check as
// kFamilies[2]. Inside a row the order of the list names is the expected reply order, so sorting
// them would break the comparisons.
const Family kFamilies[] = {
    {"refresh_orphans", "Refreshing orphan-analysis resources...", "Orphan refresh completed.",
     {"ports", "security_groups", "floating_ips", "orphans"}},
    {"refresh_external", "Refreshing external-access resources...", "External-access refresh completed.",
     {"instances", "ports", "subnets", "floating_ips", "nat_gateways", "routing_tables", "internet_gateways",
      "external_access"}},
    {"refresh_check", "Refreshing connectivity resources...", "Connectivity refresh completed.",
     {"vpcs", "subnets", "routing_tables", "ports", "security_groups", "instances", "peerings", "network_acls",
      "transit_hubs", "connectivity"}},
    {"refresh_topology", "Refreshing topology resources...", "Topology refresh completed.",
     {"vpcs", "subnets", "ports", "security_groups", "instances"}},
    {"refresh_lb", "Refreshing LB resources...", "LB refresh completed.",
     {"load_balancers", "lb_listeners", "lb_pools", "lb_members"}},
};

// Plain json sorts its keys, so the reply is parsed again here as ordered_json, which keeps the
// members as they stand in the text. Member order can therefore be checked only from a.text, not
// from a.value.
std::vector<std::string> member_names(const std::string& text) {
  std::vector<std::string> out;
  const auto doc = nlohmann::ordered_json::parse(text);
  for (const auto& [k, v] : doc.items()) out.push_back(k);
  return out;
}

// AppState's current analysis as its scan-reply JSON (the 25 lists).
json stored(const AppState& state) {
  auto r = state.analysis();
  if (!r) return nullptr;
  std::string out;
  model::CompactObject obj(out);
  model::write_result_entry(obj, *r);
  obj.close();
  return json::parse(out)["result"];
}

class Refresh : public CloudCommands {
 protected:
  void SetUp() override { install(); }
  std::string net(const std::string& target) const { return h.hosts.base(h.hosts.network) + target; }
};

}  // namespace

TEST_F(Refresh, WithoutASessionNothingIsSentOrAsked) {
  for (const auto& f : kFamilies) {
    auto a = call(f.command);
    EXPECT_FALSE(a.ok) << f.command;
    EXPECT_EQ(a.message(), "Authentication session is missing. Please run SCAN first.") << f.command;
  }
  EXPECT_TRUE(h.recorded.events.empty());
  EXPECT_EQ(api_requests(), 0u);
  EXPECT_FALSE(state->analysis());
}

// After authenticate and before any scan: each refresh answers its lists in table order
// and AppState then holds an analysis in which exactly those lists are filled (every
// list of these families is non-empty in the reference project).
TEST_F(Refresh, EachCommandAnswersAndKeepsExactlyItsLists) {
  auto auth = call("authenticate", {{"tenantId", fx::kTenant},
                                    {"username", fx::kUser},
                                    {"password", fx::kPassword},
                                    {"region", "kr1"},
                                    {"cloudType", "public"}});
  ASSERT_TRUE(auth.ok) << auth.message();
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.command);
    // A refresh keeps the lists of an analysis already held, so the previous family's lists would
    // still be filled here and fail the emptiness check. Clearing to null makes each pass start
    // from nothing.
    state->set_analysis(nullptr);
    {
      std::lock_guard g(h.recorded.m);
      h.recorded.events.clear();
    }

    auto a = call(f.command);
    ASSERT_TRUE(a.ok) << a.message();
    EXPECT_EQ(member_names(a.text), f.lists);
    EXPECT_EQ(h.recorded.texts(kEvent), (std::vector<std::string>{f.start_text, f.done_text}));

    json held = stored(*state);
    ASSERT_TRUE(held.is_object());
    // The number of members does not depend on the command: lists that were not collected are
    // written as empty arrays. For refresh_lb that means 4 filled lists and 21 empty ones.
    EXPECT_EQ(held.size(), 25u);
    for (const auto& [key, list] : held.items()) {
      bool own = std::find(f.lists.begin(), f.lists.end(), key) != f.lists.end();
      EXPECT_EQ(!list.empty(), own) << key;
      if (own) {
        EXPECT_EQ(list, a.value[key]) << key;
      }
    }
  }
}

TEST_F(Refresh, RecomputedListsOfTheFreshProject) {
  sign_in();
  auto check = call("refresh_check");
  ASSERT_TRUE(check.ok) << check.message();
  // Pairs are counted without direction: 3 servers give 3 * 2 / 2 = 3 results, not 6.
  EXPECT_EQ(check.value["connectivity"].size(), 3u) << "one per pair of the three servers";

  auto orphans = call("refresh_orphans");
  ASSERT_TRUE(orphans.ok) << orphans.message();
  std::set<std::string> orphan_ids;
  for (const auto& o : orphans.value["orphans"]) orphan_ids.insert(o["resource_id"].get<std::string>());
  EXPECT_EQ(orphan_ids, (std::set<std::string>{ids::port4, ids::fip2}));

  auto external = call("refresh_external");
  ASSERT_TRUE(external.ok) << external.message();
  ASSERT_EQ(external.value["external_access"].size(), 3u);
  for (const auto& e : external.value["external_access"])
    if (e["instance_id"] == ids::srv1) {
      EXPECT_EQ(e["floating_ip"], "203.0.113.10");
    }
}

// One scripted outage and its expected outcome. Exactly one of `message_target` and `emptied` is
// set in the rows below: the first for a command that fails, the second for one that succeeds with
// a list left empty.
struct FailureCase {
  std::string name;
  std::string command;
  std::vector<std::pair<std::string, std::string>> failing;  // host kind ("net" or "compute"), target
  std::string message_target;  // the failure answered; empty: the command succeeds
  std::string emptied;         // with success: the list answered empty
};

// When two required collectors fail, the error answered follows the order of the lists in
// kFamilies and not the order of the scripted faults. refresh_external lists ports before subnets,
// so the ports error is expected although the row scripts subnets first.
TEST_F(Refresh, RequiredFailuresEndTheCommandAndOptionalOnesEmptyTheirList) {
  const std::string servers = std::string("/v2/") + fx::kTenant + "/servers/detail";
  const FailureCase cases[] = {
      {"VPCs win over subnets", "refresh_check", {{"net", "/v2.0/vpcs"}, {"net", "/v2.0/vpcsubnets"}}, "/v2.0/vpcs", ""},
      {"instances are required for connectivity", "refresh_check", {{"compute", servers}}, servers, ""},
      {"ports come before subnets in the external refresh", "refresh_external",
       {{"net", "/v2.0/vpcsubnets"}, {"net", "/v2.0/ports"}}, "/v2.0/ports", ""},
      {"security groups are required for orphans", "refresh_orphans", {{"net", "/v2.0/security-groups"}},
       "/v2.0/security-groups", ""},
      {"every topology list is required", "refresh_topology", {{"compute", servers}}, servers, ""},
      {"routing tables are optional for connectivity", "refresh_check", {{"net", "/v2.0/routingtables"}}, "",
       "routing_tables"},
      {"transit hubs are optional for connectivity", "refresh_check", {{"net", "/v2.0/gateways/transithubs"}}, "",
       "transit_hubs"},
      {"NAT gateways are optional for external access", "refresh_external", {{"net", "/v2.0/natgateways"}}, "",
       "nat_gateways"},
      {"internet gateways are optional for external access", "refresh_external",
       {{"net", "/v2.0/internetgateways"}}, "", "internet_gateways"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in();
    // A distinct snapshot object serves as a marker: after a failure the pointer must still be
    // this one, so even storing an equal copy would be noticed.
    auto before = std::make_shared<const model::AnalysisSnapshot>();
    state->set_analysis(before);
    {
      std::lock_guard g(h.recorded.m);
      h.recorded.events.clear();
    }
    // One fault per target is enough because a 403 is not retried; a second request would get the
    // project's normal answer and hide the failure.
    for (const auto& [kind, target] : c.failing)
      h.fake.script(kind == "net" ? h.hosts.network : h.hosts.compute, target, {failing(403)});

    auto a = call(c.command);
    const auto& family = *std::find_if(std::begin(kFamilies), std::end(kFamilies),
                                       [&](const Family& f) { return f.command == c.command; });
    if (!c.message_target.empty()) {
      ASSERT_FALSE(a.ok);
      const std::string host = c.message_target == servers ? h.hosts.base(h.hosts.compute) : h.hosts.base(h.hosts.network);
      EXPECT_EQ(a.message(), "API 오류 [403 Forbidden] " + host + c.message_target);
      EXPECT_EQ(state->analysis(), before) << "a failed refresh stores nothing";
      EXPECT_EQ(h.recorded.texts(kEvent), (std::vector<std::string>{family.start_text}));
    } else {
      ASSERT_TRUE(a.ok) << a.message();
      // A member that is absent would read as null, so equality with an empty array also proves
      // that the failed list is still present in the reply.
      EXPECT_EQ(a.value[c.emptied], json::array());
      EXPECT_EQ(stored(*state)[c.emptied], json::array());
      EXPECT_EQ(h.recorded.texts(kEvent), (std::vector<std::string>{family.start_text, family.done_text}));
      EXPECT_TRUE(h.logs->matching("수집 실패").empty()) << "no skip message of its own";
    }
    // Whatever failed, every other list was still collected.
    for (const auto& [kind, target] : c.failing)
      EXPECT_GE(h.fake.count(kind == "net" ? h.hosts.network : h.hosts.compute, target), 1u);
  }
}

// The earlier successful refresh matters: it leaves two floating IPs in AppState, so the test
// shows that a failed optional list overwrites older data with an empty one and does not keep it.
// The orphans are computed from the emptied list, so fip2 drops out and only port4 remains, 2 - 1
// = 1.
TEST_F(Refresh, FailedFloatingIpsEmptyTheStoredListAndLeaveTheirOrphansOut) {
  sign_in();
  ASSERT_TRUE(call("refresh_orphans").ok);
  ASSERT_EQ(state->analysis()->floating_ips->size(), 2u);

  h.fake.script(h.hosts.network, "/v2.0/floatingips", {failing(403)});
  auto a = call("refresh_orphans");
  ASSERT_TRUE(a.ok) << a.message();
  EXPECT_EQ(a.value["floating_ips"], json::array());
  ASSERT_EQ(a.value["orphans"].size(), 1u);
  EXPECT_EQ(a.value["orphans"][0]["resource_id"], ids::port4);
  EXPECT_TRUE(state->analysis()->floating_ips->empty());
  EXPECT_EQ(state->analysis()->orphans->size(), 1u);
}

// Members are requested per pool, by pool id. Without the pool list there is no id to ask for,
// which is why the last check expects zero member requests, not a failed one.
TEST_F(Refresh, UnansweredPoolsEmptyPoolsAndMembersOnly) {
  sign_in();
  h.fake.script(h.hosts.network, "/v2.0/lbaas/pools", {failing(404)});
  auto a = call("refresh_lb");
  ASSERT_TRUE(a.ok) << a.message();
  EXPECT_EQ(a.value["load_balancers"].size(), 1u);
  EXPECT_EQ(a.value["lb_listeners"].size(), 2u);
  EXPECT_EQ(a.value["lb_pools"], json::array());
  EXPECT_EQ(a.value["lb_members"], json::array());
  EXPECT_EQ(h.fake.count(h.hosts.network, "/v2.0/lbaas/pools/" + ids::pool1 + "/members"), 0u);
}

TEST_F(Refresh, TopologyAfterAScanKeepsTheScansAnalyses) {
  auto scan = call("start_scan", {{"tenantId", fx::kTenant},
                                  {"username", fx::kUser},
                                  {"password", fx::kPassword},
                                  {"region", "kr1"},
                                  {"cloudType", "public"}});
  ASSERT_TRUE(scan.ok) << scan.message();
  const json scanned = stored(*state);
  ASSERT_FALSE(scanned["connectivity"].empty());
  const auto scan_held = state->analysis();

  // The second VPC and its subnet are gone since the scan.
  install([](peers::FakeProject& p) {
    // Indexes count from 0: entry 1 is the second of two VPCs and entry 2 the last of three
    // subnets, which leaves the 1 and 2 expected after the refresh.
    p.network["/v2.0/vpcs"]["vpcs"].erase(1);
    p.network["/v2.0/vpcsubnets"]["vpcsubnets"].erase(2);
  });
  auto a = call("refresh_topology");
  ASSERT_TRUE(a.ok) << a.message();
  const json now = stored(*state);
  EXPECT_EQ(now["vpcs"].size(), 1u);
  EXPECT_EQ(now["subnets"].size(), 2u);
  for (const char* kept : {"connectivity", "external_access", "orphans", "lb_pools", "peerings", "routing_tables"})
    EXPECT_EQ(now[kept], scanned[kept]) << kept;

  // The lists the refresh kept are the scan's own values, not copies of them: the pair
  // list grows with the square of the instances, and a refresh must not pay for it.
  const auto after = state->analysis();
  // The list fields are pointers, so these compare addresses: a list copied with equal content
  // would fail. `vpcs` must differ, because the refresh put a new list in its place.
  EXPECT_EQ(after->connectivity, scan_held->connectivity);
  EXPECT_EQ(after->external_access, scan_held->external_access);
  EXPECT_EQ(after->orphans, scan_held->orphans);
  EXPECT_EQ(after->lb_pools, scan_held->lb_pools);
  EXPECT_EQ(after->routing_tables, scan_held->routing_tables);
  EXPECT_NE(after->vpcs, scan_held->vpcs);
  // And the scan's snapshot itself is unchanged, for whoever still reads it.
  EXPECT_EQ(scan_held->vpcs->size(), 2u);
}

// The reply keeps the table's order when the first collector finishes last.
TEST_F(Refresh, MemberOrderDoesNotFollowCompletionOrder) {
  sign_in();
  ASSERT_TRUE(call("refresh_check").ok);
  // Baseline of one whole refresh. The condition below expects twice this number, so anything else
  // that adds to the request log between the two runs would keep it from coming true.
  const std::size_t per_refresh = h.fake.requests().size();
  h.fake.script(h.hosts.network, "/v2.0/vpcs", {holding()});
  auto pending = start("refresh_check");
  // Every other request of the refresh has been answered; only the VPC list is left.
  ASSERT_TRUE(eventually([&] {
    // The three parts belong together: the count says that the second refresh has sent everything,
    // one held says that the VPC request is at the server, and one in flight says that the rest
    // have their answers.
    return h.fake.held() == 1 && h.fake.requests().size() == 2 * per_refresh && h.fake.in_flight() == 1;
  }));
  h.fake.release_held(1);
  auto a = wait(pending);
  ASSERT_TRUE(a.ok) << a.message();
  EXPECT_EQ(member_names(a.text), kFamilies[2].lists);
}

// Two refreshes storing at once: each one's lists survive the other's store.
TEST_F(Refresh, ConcurrentRefreshesKeepEachOthersLists) {
  sign_in();
  for (int round = 0; round < 5; ++round) {
    // Starting from null, a list found below can only come from this round.
    state->set_analysis(nullptr);
    auto lb = start("refresh_lb");
    auto orphans = start("refresh_orphans");
    auto topology = start("refresh_topology");
    ASSERT_TRUE(wait(lb).ok);
    ASSERT_TRUE(wait(orphans).ok);
    ASSERT_TRUE(wait(topology).ok);
    auto r = state->analysis();
    ASSERT_TRUE(r);
    // Each list checked is collected by just one of the three commands: members by refresh_lb,
    // orphans by refresh_orphans, VPCs by refresh_topology. Ports would prove nothing, since two
    // of them store those.
    EXPECT_EQ(r->lb_members->size(), 2u);
    EXPECT_EQ(r->orphans->size(), 2u);
    EXPECT_EQ(r->vpcs->size(), 2u);
  }
}
