// The collectors and the collection of one project against the fake provider: the
// fixture project end to end, failing routes, completion order and the fan-out bounds.

#include "cloud_harness.h"

#include "cloud/collect_all.h"
#include "cloud/compute_collectors.h"
#include "cloud/gateway_collectors.h"
#include "cloud/loadbalancer_collectors.h"
#include "cloud/network_collectors.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace halvane;
using namespace halvane::cloud;
using namespace halvane::cloud::testing;
using nlohmann::json;
namespace fx = halvane::peers::fixture;
namespace ids = halvane::peers::fixture::ids;

namespace {

// Progress texts are read back under this per-tenant event name, so the name passed to
// `collect_all` and the one given to `recorded.texts` must stay the same string.
const std::string kEvent = std::string("scan-progress:") + fx::kTenant;

// With an empty body the expected error text ends at the URL. With "boom" the body follows it
// after a space, as the skip messages below show.
peers::Fault failing(int status, std::string body = "") {
  peers::Fault f;
  f.status = status;
  f.body = std::move(body);
  return f;
}
// The provider keeps a held request open until `release_held` is called, so a test that uses this
// must release what it holds or the collector's call cannot finish.
peers::Fault held() {
  peers::Fault f;
  f.hold = true;
  return f;
}
peers::Fault delayed(std::chrono::milliseconds d) {
  peers::Fault f;
  f.delay = d;
  return f;
}

// Each test gets its own harness and project. A test calls `install` first and scripts faults on
// single routes afterwards, so the faults sit on top of a complete set of good answers.
class Collection : public ::testing::Test {
 protected:
  // The tweak edits the project's documents before they become routes. Changing `fake_project`
  // after this call would not go through `install_project` again and so has no place in a test
  // body.
  void install(const std::function<void(peers::FakeProject&)>& tweak = {}) {
    fake_project = peers::standard_project(h.hosts, h.fake.pki());
    if (tweak) tweak(fake_project);
    peers::install_project(h.fake, h.hosts, fake_project);
  }
  // Runs the whole collection to its end on the harness. The context is a named local so that it
  // outlives the run.
  core::Result<model::AnalysisResult> collect() {
    auto ctx = h.context();
    return h.run(collect_all(ctx, h.events, kEvent));
  }
  // Builds the full URL as the error texts quote it: the network host's base followed by the
  // target.
  std::string net(const std::string& target) const { return h.hosts.base(h.hosts.network) + target; }
  CloudHarness h;
  peers::FakeProject fake_project;
};

// Finds an element through a pointer to its id member, for lists whose order depends on which
// answer came first. The result points into the vector, so it is valid only while that vector
// lives unchanged; null means no element has the id.
template <class T, class Key>
const T* find_by(const std::vector<T>& v, Key key, const std::string& id) {
  auto it = std::find_if(v.begin(), v.end(), [&](const T& x) { return x.*key == id; });
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

// Pins what a collection without failures yields, list by list. Indexes are used where the order
// is that of the provider's answer, and `find_by` where follow-up requests may finish in any
// order.
TEST_F(Collection, FixtureProjectEndToEnd) {
  install();
  auto got = collect();
  ASSERT_TRUE(got) << got.error();
  const auto& r = *got;

  ASSERT_EQ(r.vpcs.size(), 2u);
  EXPECT_EQ(r.vpcs[0].cidr, "10.0.0.0/16");
  ASSERT_EQ(r.subnets.size(), 3u);
  ASSERT_EQ(r.ports.size(), 4u);
  EXPECT_EQ(r.ports[2].security_group_ids, (std::vector<std::string>{ids::sg1, ids::sg2}));
  ASSERT_EQ(r.security_groups.size(), 3u);
  EXPECT_EQ(r.security_groups[0].rules.size(), 3u);
  EXPECT_EQ(r.security_groups[0].rules[0].port_range_min, 443);
  // A rule that names no protocol keeps the field unset instead of getting a default text.
  EXPECT_FALSE(r.security_groups[0].rules[2].protocol);
  EXPECT_TRUE(r.security_groups[2].rules.empty());
  ASSERT_EQ(r.floating_ips.size(), 2u);
  EXPECT_FALSE(r.floating_ips[1].port_id);
  ASSERT_EQ(r.peerings.size(), 1u);
  EXPECT_EQ(r.peerings[0].local_vpc_id, ids::vpc1);
  EXPECT_EQ(r.peerings[0].peer_vpc_id, ids::vpc2);

  ASSERT_EQ(r.routing_tables.size(), 2u);
  // Looked up by id because the details of the two tables are fetched at the same time and the
  // list follows their completion.
  const auto* rt1 = find_by(r.routing_tables, &model::RoutingTable::id, ids::rt1);
  ASSERT_TRUE(rt1);
  EXPECT_EQ(rt1->vpc_id, ids::vpc1);
  EXPECT_EQ(rt1->subnet_ids, (std::vector<std::string>{ids::sub1, ids::sub2}));
  ASSERT_EQ(rt1->routes.size(), 2u);
  EXPECT_EQ(rt1->routes[1].gateway_type, "VPC_PEERING");
  EXPECT_TRUE(rt1->default_table);

  ASSERT_EQ(r.nat_gateways.size(), 1u);
  EXPECT_EQ(r.nat_gateways[0].floating_ip, "203.0.113.20");
  ASSERT_EQ(r.network_acls.size(), 1u);
  const auto& acl = r.network_acls[0];
  ASSERT_EQ(acl.rules.size(), 2u);
  EXPECT_EQ(acl.rules[0].id, "acl-rule-2");  // provider order, not `order`
  EXPECT_EQ(acl.rules[1].src_ip, "192.0.2.0/24");
  EXPECT_EQ(acl.rules[1].policy, "deny");
  ASSERT_EQ(acl.bindings.size(), 1u);
  EXPECT_EQ(acl.bindings[0].network_id, ids::sub1);
  ASSERT_EQ(r.transit_hubs.size(), 1u);
  ASSERT_EQ(r.transit_hubs[0].attachments.size(), 2u);
  EXPECT_EQ(r.transit_hubs[0].attachments[1].transithub_id, ids::hub1);
  ASSERT_EQ(r.internet_gateways.size(), 1u);
  EXPECT_EQ(r.internet_gateways[0].routingtable_id, ids::rt1);
  ASSERT_EQ(r.service_gateways.size(), 1u);
  ASSERT_EQ(r.colocation_gateways.size(), 1u);
  EXPECT_EQ(r.colocation_gateways[0].status, "ACTIVE");

  ASSERT_EQ(r.load_balancers.size(), 1u);
  EXPECT_EQ(r.load_balancers[0].listeners, (std::vector<std::string>{ids::listener1, ids::listener2}));
  ASSERT_EQ(r.lb_pools.size(), 1u);
  EXPECT_EQ(r.lb_pools[0].loadbalancer_id, ids::lb1);
  ASSERT_EQ(r.lb_members.size(), 2u);
  EXPECT_EQ(r.lb_members[0].pool_id, ids::pool1);
  EXPECT_EQ(r.lb_members[0].protocol_port, 8080);
  EXPECT_FALSE(r.lb_members[1].subnet_id);
  ASSERT_EQ(r.lb_listeners.size(), 2u);
  const auto* tls = find_by(r.lb_listeners, &model::LBListener::id, ids::listener1);
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->cert_name, "shop-cert");
  EXPECT_EQ(tls->cert_domain, "shop.example, api.example");
  EXPECT_EQ(tls->cert_expiry, "2026-03-27");  // the secret's expiration wins over notAfter
  const auto* plain = find_by(r.lb_listeners, &model::LBListener::id, ids::listener2);
  ASSERT_TRUE(plain);
  // A listener without a certificate gives an empty name, not a failure or a missing entry.
  EXPECT_EQ(plain->cert_name, "");

  ASSERT_EQ(r.instances.size(), 3u);
  EXPECT_EQ(r.instances[0].image_name, "Ubuntu Server 22.04");
  EXPECT_EQ(r.instances[0].os_version, "22.04");
  ASSERT_TRUE(r.instances[0].addresses.find("prod-web"));
  EXPECT_EQ(r.instances[0].addresses.find("prod-web")->size(), 2u);
  EXPECT_EQ(r.instances[1].os_distro, "rocky");
  EXPECT_EQ(r.instances[2].image_id, "");
  EXPECT_EQ(r.instances[2].image_name, "CentOS 7.9");  // from its boot volume

  // Collection by itself leaves these four lists empty, even when every provider route answers.
  for (const auto* empty : {&r.connectivity}) EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(r.external_access.empty());
  EXPECT_TRUE(r.orphans.empty());
  EXPECT_TRUE(r.vpn_gateways.empty());

  // Without failures there are exactly three texts: the start, the member stage and the end. The
  // end text carries the elapsed seconds, which vary from run to run, so just its start and its
  // end are compared.
  auto texts = h.recorded.texts(kEvent);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "리소스 병렬 수집 중...");
  EXPECT_EQ(texts[1], "LB Member 수집 중...");
  EXPECT_TRUE(texts[2].starts_with("전체 수집 완료 (") && texts[2].ends_with("s)")) << texts[2];

  // One lookup per image, one volume list, the limiter never exceeded.
  EXPECT_EQ(h.fake.count(h.hosts.image, "/v2/images/" + ids::img1), 1u);
  EXPECT_EQ(h.fake.count(h.hosts.block_storage, std::string("/v2/") + fx::kTenant + "/volumes/detail"), 1u);
  // The limiter has 6 permits. The peak shows that requests stayed within them, and the 6
  // available afterwards show that each permit was given back.
  EXPECT_LE(h.fake.peak_in_flight(), 6u);
  EXPECT_EQ(h.app.api_limiter->available(), 6u);
  EXPECT_TRUE(h.logs->matching(" WARN ").empty());
  // The session token must not reach the log at any level, so the search covers every recorded
  // line.
  for (const auto& line : h.logs->all()) EXPECT_EQ(line.find(fx::kToken), std::string::npos) << line;
}

// Catalogues may list the compute and image endpoints with their version segment.
TEST_F(Collection, VersionedEndpointsAreNotGivenASecondVersion) {
  // The node is taken out and put back under a new key, so the server list no longer exists at its
  // old path. A collector that still added its own version and tenant would find no such route and
  // fail.
  install([](peers::FakeProject& p) {
    auto servers = p.compute.extract(std::string("/v2/") + fx::kTenant + "/servers/detail");
    servers.key() = "/v2.1/servers/detail";
    p.compute.insert(std::move(servers));
  });
  // Both endpoints already end in a version. The collector has to add "/servers/detail" to the
  // first and "/images/" with the id to the second; doubling the version would ask for
  // "/v2/v2/images/..." and leave the counts below at zero.
  auto session = h.session();
  session.compute_endpoint = h.hosts.base(h.hosts.compute) + "/v2.1";
  session.image_endpoint = h.hosts.base(h.hosts.image) + "/v2";
  auto ctx = make_request_context(session, h.app, h.access);
  auto got = h.run(collect_instances(ctx));
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].image_name, "Ubuntu Server 22.04");
  EXPECT_EQ(h.fake.count(h.hosts.compute, "/v2.1/servers/detail"), 1u);
  EXPECT_EQ(h.fake.count(h.hosts.image, "/v2/images/" + ids::img1), 1u);
}

// Failures of these lists cost their own data and nothing else. The nine network lists report a
// skip text, while the three load-balancer lists come out empty without one.
TEST_F(Collection, OptionalFailuresLeaveEmptyListsWithSkipMessagesInOrder) {
  install();
  // The order matters: entry i is compared with progress text i + 1, so this table must follow the
  // order in which the collection reports its skips, not the order in which the answers arrive.
  const std::vector<std::pair<std::string, std::string>> optional = {
      {"/v2.0/floatingips", "Floating IP 수집 실패 (skip): "},
      {"/v2.0/peerings", "피어링 수집 실패 (skip): "},
      {"/v2.0/routingtables", "라우팅 테이블 수집 실패 (skip): "},
      {"/v2.0/natgateways", "NAT GW 수집 실패 (skip): "},
      {"/v2.0/acls", "Network ACL 수집 실패 (skip): "},
      {"/v2.0/gateways/transithubs", "Transit Hub 수집 실패 (skip): "},
      {"/v2.0/internetgateways", "Internet GW 수집 실패 (skip): "},
      {"/v2.0/gateways/servicegateways", "Service GW 수집 실패 (skip): "},
      {"/v2.0/gateways/colocationgateways", "Colocation GW 수집 실패 (skip): "},
  };
  // The 500 is scripted for three attempts, so a retry meets the same failure and not the
  // fixture's good answer.
  for (const auto& [target, _] : optional)
    h.fake.script(h.hosts.network, target, {failing(500, "boom"), failing(500, "boom"), failing(500, "boom")});
  // One 403 is enough here, because the request is not tried again after it.
  for (const char* target : {"/v2.0/lbaas/loadbalancers", "/v2.0/lbaas/pools", "/v2.0/lbaas/listeners"})
    h.fake.script(h.hosts.network, target, {failing(403)});

  auto got = collect();
  ASSERT_TRUE(got) << got.error();
  const auto& r = *got;
  EXPECT_TRUE(r.floating_ips.empty() && r.peerings.empty() && r.routing_tables.empty() && r.nat_gateways.empty() &&
              r.network_acls.empty() && r.transit_hubs.empty() && r.internet_gateways.empty() &&
              r.service_gateways.empty() && r.colocation_gateways.empty());
  EXPECT_TRUE(r.load_balancers.empty() && r.lb_pools.empty() && r.lb_listeners.empty() && r.lb_members.empty());
  EXPECT_EQ(r.instances.size(), 3u);

  auto texts = h.recorded.texts(kEvent);
  // Nine skip texts plus the start, the member stage and the end make 12. An added text for a
  // load-balancer list would break this count.
  ASSERT_EQ(texts.size(), optional.size() + 3);
  EXPECT_EQ(texts.front(), "리소스 병렬 수집 중...");
  for (std::size_t i = 0; i < optional.size(); ++i) {
    // For i = 0 this is text 1: the floating-IP prefix, then the status with its phrase, the full
    // URL and the body "boom".
    EXPECT_EQ(texts[i + 1], optional[i].second + "API 오류 [500 Internal Server Error] " + net(optional[i].first) +
                                " boom");
  }
  EXPECT_EQ(texts[optional.size() + 1], "LB Member 수집 중...");
  EXPECT_TRUE(texts.back().starts_with("전체 수집 완료 ("));
  // No pool answered, so no member was asked for.
  EXPECT_EQ(h.fake.count(h.hosts.network, "/v2.0/lbaas/pools/" + ids::pool1 + "/members"), 0u);
}

// Three requests fail at once, and the error returned is the subnet list's 404. Servers answer 401
// and floating IPs 400 so that each failure would be recognisable by its text if it were reported
// instead.
TEST_F(Collection, FirstRequiredFailureEndsTheCollection) {
  install();
  h.fake.script(h.hosts.network, "/v2.0/vpcsubnets", {failing(404)});
  h.fake.script(h.hosts.compute, std::string("/v2/") + fx::kTenant + "/servers/detail", {failing(401)});
  h.fake.script(h.hosts.network, "/v2.0/floatingips", {failing(400)});
  auto got = collect();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "API 오류 [404 Not Found] " + net("/v2.0/vpcsubnets"));
  // The start text stands alone: once the collection has failed, neither the skip text of the
  // floating IPs nor the member stage is reported.
  EXPECT_EQ(h.recorded.texts(kEvent), (std::vector<std::string>{"리소스 병렬 수집 중..."}));
}

// A detail request adds to an entry that its list already supplied. When the detail fails or
// cannot be asked for, the entry stays with what the list said about it.
TEST_F(Collection, FailedDetailsKeepTheirSummariesAndAreNotLogged) {
  install([](peers::FakeProject& p) {
    // The ids ".." and "." are complete path segments with a meaning of their own in a URL, which
    // is why they stand for ids that must not be put into a path.
    p.network["/v2.0/routingtables"]["routingtables"].push_back({{"id", ".."}, {"name", "dots"}, {"vpc_id", "v"}});
    p.network["/v2.0/lbaas/pools"]["pools"].push_back({{"id", "."}, {"name", "dot-pool"}});
    // Without this route the provider answers as an endpoint that lacks the peering API. That case
    // gives an empty list and one INFO line, not a skip text.
    p.network.erase("/v2.0/peerings");
  });
  h.fake.script(h.hosts.network, "/v2.0/routingtables/" + ids::rt1, {failing(404)});
  h.fake.script(h.hosts.network, "/v2.0/acl_rules", {failing(403)});
  auto got = collect();
  ASSERT_TRUE(got) << got.error();
  const auto& r = *got;

  // Two tables from the fixture and the added one. The failed detail of the first does not remove
  // it from the list.
  ASSERT_EQ(r.routing_tables.size(), 3u);
  const auto* rt1 = find_by(r.routing_tables, &model::RoutingTable::id, ids::rt1);
  ASSERT_TRUE(rt1);
  EXPECT_EQ(rt1->name, "prod-rt");
  EXPECT_EQ(rt1->vpc_id, ids::vpc1);
  EXPECT_EQ(rt1->gateway_id, ids::igw1);
  EXPECT_TRUE(rt1->default_table);
  // Routes and subnets come from the detail alone, so they are empty here, while name, VPC,
  // gateway and the default flag above were already in the list.
  EXPECT_TRUE(rt1->routes.empty() && rt1->subnet_ids.empty());
  const auto* dots = find_by(r.routing_tables, &model::RoutingTable::id, std::string(".."));
  ASSERT_TRUE(dots);
  EXPECT_EQ(dots->name, "dots");
  // A dot segment would name the collection itself: never requested.
  EXPECT_EQ(h.fake.count(h.hosts.network, "/v2.0/routingtables/.."), 0u);
  EXPECT_EQ(h.fake.count(h.hosts.network, "/v2.0/routingtables/"), 0u);
  // Both pools are kept, but the two members belong to the fixture's pool, since the pool named
  // "." is never asked for its members.
  EXPECT_EQ(r.lb_pools.size(), 2u);
  EXPECT_EQ(r.lb_members.size(), 2u);
  EXPECT_EQ(h.fake.count(h.hosts.network, "/v2.0/lbaas/pools/./members"), 0u);

  // Rules and bindings are fetched by separate requests. Losing the rules must not lose the ACL or
  // its binding; the next test covers the opposite case.
  ASSERT_EQ(r.network_acls.size(), 1u);
  EXPECT_TRUE(r.network_acls[0].rules.empty());
  EXPECT_EQ(r.network_acls[0].bindings.size(), 1u);
  EXPECT_TRUE(r.peerings.empty());

  // The results and progress texts are as for a missing detail, and the failures leave
  // no line in the network collectors' log.
  EXPECT_EQ(h.recorded.texts(kEvent).size(), 3u);
  // The peering notice is the one line allowed from this log source, so a line about a failed
  // detail would fail the loop.
  for (const auto& line : h.logs->matching("tidewell_lib::collector::network]"))
    EXPECT_NE(line.find("Peering API is not available"), std::string::npos) << line;
  auto peering = h.logs->matching(
      "Peering API is not available on this endpoint; skipping direct peering collection: " + net("/v2.0/peerings"));
  ASSERT_EQ(peering.size(), 1u);
  EXPECT_NE(peering[0].find(" INFO tidewell_lib::collector::network]"), std::string::npos);
}

// Runs the single collector, so a line from the network log source can come only from this call.
// The ACL keeps its two rules and gets an empty binding list.
TEST_F(Collection, FailedBindingListLeavesTheRulesAndIsNotLogged) {
  install();
  h.fake.script(h.hosts.network, "/v2.0/acl_bindings", {failing(403)});
  auto ctx = h.context();
  auto got = h.run(collect_network_acls(ctx));
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].rules.size(), 2u);
  EXPECT_TRUE((*got)[0].bindings.empty());
  EXPECT_TRUE(h.logs->matching("tidewell_lib::collector::network]").empty());
}

// A server error is not the same as a missing peering API: with 500 on all three attempts the
// collector itself fails, whereas a route that does not exist gives an empty list.
TEST_F(Collection, PeeringServerErrorFailsItsCollector) {
  install();
  h.fake.script(h.hosts.network, "/v2.0/peerings", {failing(500), failing(500), failing(500)});
  auto ctx = h.context();
  auto got = h.run(collect_peerings(ctx));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("API 오류 [500 Internal Server Error] " + net("/v2.0/peerings"))) << got.error();
}

// Where lists come out in completion order, the order follows the answers' delays.
TEST_F(Collection, FollowUpListsComeOutInCompletionOrder) {
  // The added table and pool get no delay, so they finish first although they stand last in their
  // lists. The order of the results then shows completion order, not list order.
  install([](peers::FakeProject& p) {
    json& tables = p.network["/v2.0/routingtables"]["routingtables"];
    tables.push_back({{"id", "rt-third"}, {"name", "third"}});
    // This detail has no id. The id expected in the result therefore has to come from the list
    // entry.
    p.network["/v2.0/routingtables/rt-third"] = {{"routingtable", {{"name", "third"}}}};
    p.network["/v2.0/lbaas/pools"]["pools"].push_back({{"id", "pool-b"}});
    p.network["/v2.0/lbaas/pools/pool-b/members"] = {{"members", json::array({{{"id", "mb"}}})}};
  });
  using namespace std::chrono_literals;
  // The requests go out together but may reach the provider far apart on a loaded
  // machine: the delays differ by more than any such gap.
  h.fake.script(h.hosts.network, "/v2.0/routingtables/" + ids::rt1, {delayed(1500ms)});
  // The three table details answer after 0, 1500 and 3000 ms, which gives the expected order
  // rt-third, rt1, rt2.
  h.fake.script(h.hosts.network, "/v2.0/routingtables/" + ids::rt2, {delayed(3000ms)});
  h.fake.script(h.hosts.network, "/v2.0/lbaas/pools/" + ids::pool1 + "/members", {delayed(1500ms)});
  auto ctx = h.context();
  auto tables = h.run(collect_routing_tables(ctx));
  ASSERT_TRUE(tables) << tables.error();
  ASSERT_EQ(tables->size(), 3u);
  EXPECT_EQ((*tables)[0].id, "rt-third");
  EXPECT_EQ((*tables)[1].id, ids::rt1);
  EXPECT_EQ((*tables)[2].id, ids::rt2);

  auto pools = h.run(collect_pools(ctx));
  // Members are requested for the pools passed in, and each gets the id of the pool it was asked
  // for. The result is one member of pool-b followed by the two of the delayed pool.
  auto members = h.run(collect_members(ctx, pools));
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].id, "mb");
  EXPECT_EQ(members[0].pool_id, "pool-b");
  EXPECT_EQ(members[1].pool_id, ids::pool1);
  EXPECT_EQ(members[2].pool_id, ids::pool1);
}

// The fan-out bounds of the follow-up requests, seen with a limiter wide enough not to
// hide them: every follow-up is held at the provider, so what arrives is exactly what
// the collector has in flight.
TEST_F(Collection, FollowUpsFanOutWithinTheirBounds) {
  struct Case {
    std::string name;
    std::size_t items;
    // Largest number of follow-ups in flight at once. It must be smaller than `items`, because the
    // test releases one request and expects another to take its place.
    std::size_t bound;
    std::function<void(peers::FakeProject&, int)> add;  // adds item i
    std::function<std::string(int)> follow_up;          // the held target of item i
    std::function<std::size_t(CloudHarness&, const RequestContext&)> run;  // items collected
  } cases[] = {
      {"routing-table details", 20, 8,
       [](peers::FakeProject& p, int i) {
         p.network["/v2.0/routingtables"]["routingtables"].push_back({{"id", "rt-" + std::to_string(i)}});
         p.network["/v2.0/routingtables/rt-" + std::to_string(i)] = {{"routingtable", json::object()}};
       },
       [](int i) { return "/v2.0/routingtables/rt-" + std::to_string(i); },
       [](CloudHarness& hh, const RequestContext& c) { return hh.run(collect_routing_tables(c))->size(); }},
      {"pool members", 20, 8,
       [](peers::FakeProject& p, int i) {
         // Only the member routes are added. The pools themselves are built in `run`, because
         // `collect_members` takes them as an argument.
         p.network["/v2.0/lbaas/pools/pool-" + std::to_string(i) + "/members"] = {
             {"members", json::array({{{"id", "m" + std::to_string(i)}}})}};
       },
       [](int i) { return "/v2.0/lbaas/pools/pool-" + std::to_string(i) + "/members"; },
       [](CloudHarness& hh, const RequestContext& c) {
         std::vector<model::LBPool> pools(20);
         for (int i = 0; i < 20; ++i) pools[static_cast<std::size_t>(i)].id = "pool-" + std::to_string(i);
         return hh.run(collect_members(c, pools)).size();
       }},
      {"transit-hub attachments", 10, 8,
       [](peers::FakeProject& p, int i) {
         p.network["/v2.0/gateways/transithubs"]["transithubs"].push_back({{"id", "hub-" + std::to_string(i)}});
         // The attachment answer is an empty object, so the hub has no attachments but still
         // counts as one collected item.
         p.network["/v2.0/gateways/transithub_attachments?transithub_id=hub-" + std::to_string(i)] = json::object();
       },
       [](int i) { return "/v2.0/gateways/transithub_attachments?transithub_id=hub-" + std::to_string(i); },
       [](CloudHarness& hh, const RequestContext& c) { return hh.run(collect_transit_hubs(c))->size(); }},
      {"image lookups", 12, 8,
       [](peers::FakeProject& p, int i) {
         // Each server names an image of its own. Images are looked up once per id, so a shared
         // image would give fewer than the 12 lookups this case needs.
         const std::string id = "img-" + std::to_string(i);
         p.compute[std::string("/v2/") + fx::kTenant + "/servers/detail"]["servers"].push_back(
             {{"id", "srv-" + std::to_string(i)}, {"image", {{"id", id}}}});
         p.image["/v2/images/" + id] = {{"name", id}};
       },
       [](int i) { return "/v2/images/img-" + std::to_string(i); },
       [](CloudHarness& hh, const RequestContext& c) { return hh.run(collect_instances(c))->size(); }},
      {"certificate lookups", 13, 6,
       [](peers::FakeProject& p, int i) {
         // The reference is a placeholder here, because this function has no access to the harness
         // and so cannot know the key-manager host. The loop after the `add` calls replaces it.
         p.network["/v2.0/lbaas/listeners"]["listeners"].push_back(
             {{"id", "l-" + std::to_string(i)}, {"default_tls_container_ref", "CONTAINER-" + std::to_string(i)}});
         p.key_manager["/v1/containers/c-" + std::to_string(i)] = {{"name", "c-" + std::to_string(i)}};
       },
       [](int i) { return "/v1/containers/c-" + std::to_string(i); },
       [](CloudHarness& hh, const RequestContext& c) { return hh.run(collect_listeners_with_certs(c)).size(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Request counts and the peak belong to one provider, so a new harness per case starts them
    // from zero.
    CloudHarness fresh;
    auto sp = peers::standard_project(fresh.hosts, fresh.fake.pki());
    // These lists are emptied so that the follow-ups come from the case's own items alone. Entries
    // left from the standard project would cause requests that are not held and would change the
    // number of collected items.
    sp.network["/v2.0/routingtables"] = {{"routingtables", json::array()}};
    sp.network["/v2.0/gateways/transithubs"] = {{"transithubs", json::array()}};
    sp.network["/v2.0/lbaas/listeners"] = {{"listeners", json::array()}};
    sp.compute[std::string("/v2/") + fx::kTenant + "/servers/detail"] = {{"servers", json::array()}};
    for (int i = 0; i < static_cast<int>(c.items); ++i) c.add(sp, i);
    // Listener references name the fake's key-manager host, known only now.
    for (auto& l : sp.network["/v2.0/lbaas/listeners"]["listeners"]) {
      std::string ref = l["default_tls_container_ref"];
      // "CONTAINER-" has 10 characters, so `substr(10)` leaves the number: "CONTAINER-12" becomes
      // the key-manager URL ending in "/v1/containers/c-12".
      if (ref.starts_with("CONTAINER-"))
        l["default_tls_container_ref"] =
            fresh.hosts.base(fresh.hosts.key_manager) + "/v1/containers/c-" + ref.substr(10);
    }
    peers::install_project(fresh.fake, fresh.hosts, sp);
    // The host is chosen by the case's name, so renaming one of these two cases here or in the
    // table alone would make the test watch the wrong host.
    const std::string host = c.name == "image lookups"         ? fresh.hosts.image
                             : c.name == "certificate lookups" ? fresh.hosts.key_manager
                                                               : fresh.hosts.network;
    for (int i = 0; i < static_cast<int>(c.items); ++i) fresh.fake.script(host, c.follow_up(i), {held()});

    auto ctx = fresh.context();
    // The usual limiter lets 6 requests through, which would hide a bound of 8. With 100 permits
    // the collector's own bound is what stops further requests.
    ctx.limiter = std::make_shared<core::AsyncSemaphore>(100);
    // The collector runs on another thread because its call blocks while requests are held, and
    // this thread has to observe and release them.
    auto done = std::async(std::launch::async, [&] { return c.run(fresh, ctx); });
    ASSERT_TRUE(eventually([&] { return fresh.fake.held() == c.bound; }));
    auto arrived = [&] {
      std::size_t n = 0;
      for (int i = 0; i < static_cast<int>(c.items); ++i) n += fresh.fake.count(host, c.follow_up(i));
      return n;
    };
    // With a bound of 8 and 20 items, 8 requests have arrived and 12 have not been sent.
    EXPECT_EQ(arrived(), c.bound);
    fresh.fake.release_held(1);
    // One released answer makes room for exactly one more request: 9 have arrived and 8 are held
    // again. A collector working in fixed batches would wait for the whole batch and fail here.
    ASSERT_TRUE(eventually([&] { return arrived() == c.bound + 1 && fresh.fake.held() == c.bound; }));
    while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) fresh.fake.release_held(100);
    // Fetching the result also ends the background run, so the counts that follow are final.
    EXPECT_EQ(done.get(), c.items);
    EXPECT_EQ(arrived(), c.items);
    EXPECT_LE(fresh.fake.peak_in_flight(), c.bound);
  }
}
