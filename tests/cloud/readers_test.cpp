// The reading rules of every collector, as tables of provider documents.

#include "cloud/compute_collectors.h"
#include "cloud/gateway_collectors.h"
#include "cloud/loadbalancer_collectors.h"
#include "cloud/network_collectors.h"

#include <gtest/gtest.h>

using namespace halvane;
using namespace halvane::cloud;
using nlohmann::json;

TEST(Readers, ListShapesWithoutAnArrayGiveEmptyLists) {
  // Covers a missing key, a null, an empty list, an object in place of the list, and documents
  // that are not objects at all. None of them may throw.
  for (const char* text : {"{}", R"({"ports":null})", "[]", R"({"ports":[]})", R"({"ports":{}})", "null", "3"}) {
    json doc = json::parse(text);
    EXPECT_TRUE(read_ports(doc).empty()) << text;
  }
  EXPECT_TRUE(read_load_balancers(json::parse(R"({"loadbalancers":null})")).empty());
  EXPECT_TRUE(read_service_gateways(json::parse("{}")).empty());
  EXPECT_TRUE(read_service_gateways(json::parse(R"({"servicegateways":null})")).empty());
}

TEST(Readers, PortsKeepEveryItemAndOnlyStringGroupIds) {
  auto ports = read_ports(json::parse(R"({"ports":[
    {"id":"p1","network_id":"n1","device_id":"d1","device_owner":"compute:a","mac_address":"fa:16",
     "fixed_ips":[{"subnet_id":"s1","ip_address":"10.0.0.5"},"10.0.0.6"],"security_groups":["a",5,{"id":"x"},"b"]},
    "not an object", 7,
    {"id":"p1"}]})"));
  // The string and the number each become a default port instead of being dropped, so results keep
  // the positions of the document. The repeated "p1" is kept too; readers do not merge by id.
  ASSERT_EQ(ports.size(), 4u);
  // Group ids follow the opposite rule to ports: 5 and the object are left out, and no blank entry
  // takes their place.
  EXPECT_EQ(ports[0].security_group_ids, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(ports[0].fixed_ips.size(), 2u);
  EXPECT_EQ(ports[0].fixed_ips[0], (model::FixedIP{"s1", "10.0.0.5"}));
  // An address given as a bare string is not read as an address. It still takes its place in the
  // list, with both fields empty.
  EXPECT_EQ(ports[0].fixed_ips[1], (model::FixedIP{"", ""}));
  EXPECT_EQ(ports[1], model::Port{});
  EXPECT_EQ(ports[2], model::Port{});
  EXPECT_EQ(ports[3].id, "p1");
}

TEST(Readers, SecurityGroupRuleNumbersAndOptionalTexts) {
  struct Case {
    std::string value;
    // Only JSON integers count. Quoted numbers, fractions and "1e1", which parses as floating
    // point, give no value. Larger integers keep their low 32 bits: 4294967318 is 2^32 + 22, hence
    // 22.
    std::optional<std::int32_t> expected;
  } cases[] = {{"22", 22}, {"\"22\"", std::nullopt}, {"22.5", std::nullopt}, {"-1", -1}, {"null", std::nullopt},
               {"4294967318", 22}, {"1e1", std::nullopt}};
  for (const auto& c : cases) {
    // The value is spliced in unquoted, so a case chooses its JSON type by its own text: 22 is a
    // number and "22" with quotes a string.
    auto groups = read_security_groups(json::parse(
        R"({"security_groups":[{"id":"g","security_group_rules":[{"id":"r","port_range_min":)" + c.value +
        R"(,"protocol":"","remote_ip_prefix":null}]}]})"));
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].rules.size(), 1u);
    EXPECT_EQ(groups[0].rules[0].port_range_min, c.expected) << c.value;
    // An empty string is a value and stays distinct from null or a missing key, which both give
    // nullopt. Code that tests only for presence will therefore see the empty protocol.
    EXPECT_EQ(groups[0].rules[0].protocol, std::optional<std::string>(""));
    EXPECT_EQ(groups[0].rules[0].remote_ip_prefix, std::nullopt);
    EXPECT_EQ(groups[0].rules[0].port_range_max, std::nullopt);
  }
  auto no_rules = read_security_groups(json::parse(R"({"security_groups":[{"id":"g"}]})"));
  EXPECT_TRUE(no_rules.at(0).rules.empty());
  auto fips = read_floating_ips(json::parse(R"({"floatingips":[{"id":"a","port_id":null},{"id":"b","port_id":""}]})"));
  // The same distinction for floating IPs: null means no port, while "" is kept as given.
  EXPECT_EQ(fips.at(0).port_id, std::nullopt);
  EXPECT_EQ(fips.at(1).port_id, std::optional<std::string>(""));
}

TEST(Readers, RoutingTableDetailElseSummary) {
  // Each field falls back to this summary on its own, so one result can mix values from both
  // documents.
  json summary = {{"id", "rt"}, {"name", "from-summary"}, {"vpc_id", "v-s"}, {"default_table", true}, {"gateway_id", "g-s"}};
  struct Case {
    std::string name;
    json detail;
    // Positional: id, name, VPC, subnets, routes, default flag, gateway. Of several VPCs the first
    // is taken, "v-d" before "v-x". A detail value of the wrong type counts as absent, so the
    // string "false" leaves the summary's true in place, whereas a real false replaces it. An
    // empty subnets array is a valid answer and stops the search for subnet_ids.
    model::RoutingTable expected;
  } cases[] = {
      {"failed detail keeps the summary", nullptr, {"rt", "from-summary", "v-s", {}, {}, true, "g-s"}},
      {"vpcs array wins over vpc_id",
       {{"vpcs", {"v-d", "v-x"}}, {"vpc_id", "v-other"}, {"name", "d"}, {"routes", {{{"cidr", "0.0.0.0/0"}, {"gateway", "igw"}}}}},
       {"rt", "d", "v-d", {}, {{"0.0.0.0/0", "igw", ""}}, true, "g-s"}},
      {"vpcs starting with an object falls back to vpc_id",
       {{"vpcs", {{{"id", "v-o"}}}}, {"vpc_id", "v-d"}},
       {"rt", "from-summary", "v-d", {}, {}, true, "g-s"}},
      {"an empty subnets array wins over subnet_ids",
       {{"subnets", json::array()}, {"subnet_ids", {"s1"}}},
       {"rt", "from-summary", "v-s", {}, {}, true, "g-s"}},
      {"subnet_ids when subnets is absent; non-strings left out",
       {{"subnet_ids", {"s1", 2, {{"id", "s3"}}, "s4"}}},
       {"rt", "from-summary", "v-s", {"s1", "s4"}, {}, true, "g-s"}},
      {"default_table as a string falls back",
       {{"default_table", "false"}, {"gateway_id", 5}},
       {"rt", "from-summary", "v-s", {}, {}, true, "g-s"}},
      {"detail booleans win", {{"default_table", false}}, {"rt", "from-summary", "v-s", {}, {}, false, "g-s"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_routing_table(summary, c.detail), c.expected) << c.name;
  // The summary's id is used even when the detail names another.
  EXPECT_EQ(read_routing_table({{"name", 3}}, {{"id", "other"}}), model::RoutingTable{});
}

TEST(Readers, VpcsPeeringsSubnetsNat) {
  auto vpcs = read_vpcs(json::parse(R"({"vpcs":[{"id":"v","cidr":"10.0.0.0/16"}]})"));
  // A key named "cidr" does not fill the field of that name.
  EXPECT_EQ(vpcs.at(0).cidr, "");
  auto peerings = read_peerings(json::parse(
      R"({"peerings":[{"id":"p","local_vpc_info":{"vpc_id":5},"state":"ACTIVE"},{"id":"q","local_vpc_info":{"vpc_id":"a"},"remote_vpc_info":{"vpc_id":"b"}}]})"));
  // A numeric id and a missing remote_vpc_info both end as an empty string, so one malformed side
  // does not lose the peering.
  EXPECT_EQ(peerings.at(0).local_vpc_id, "");
  EXPECT_EQ(peerings.at(0).peer_vpc_id, "");
  EXPECT_EQ(peerings.at(1), (model::Peering{"q", "", "a", "b", "", ""}));
  auto nats = read_nat_gateways(json::parse(R"({"natgateways":[{"id":"n","floating_ip_address":"203.0.113.9"},{"id":"m"}]})"));
  EXPECT_EQ(nats.at(0).floating_ip, "203.0.113.9");
  EXPECT_EQ(nats.at(1).floating_ip, "");
}

TEST(Readers, NetworkAclJoin) {
  // Two ACLs share the id "a1" and one has a blank id, to fix which of them receives the rules and
  // bindings.
  json acls = json::parse(R"({"acls":[{"id":"a1","name":"first"},{"id":"a1","name":"second"},{"id":"","name":"blank"},{"id":"a2"}]})");
  json rules = json::parse(R"({"acl_rules":[
    {"id":"r3","acl_id":"a1","order":3,"src_ip":null,"src_cidr":"192.0.2.0/24","dst_ip":"","dst_cidr":"10.0.0.0/8"},
    {"id":"r1","acl_id":"a1","order":2.5,"policy":null},
    {"id":"r2","acl_id":"a1","order":"2","policy":""},
    {"id":"rx","order":1},
    {"id":"ry","acl_id":""},
    {"id":"rz","acl_id":"gone"},
    {"id":"r4","acl_id":"a2","order":-3,"dst_port_range_max":"443","dst_port_range_min":443,"protocol":null}]})");
  json bindings = json::parse(R"({"acl_bindings":[{"acl_id":"a1","network_id":"s1"},{"acl_id":5,"network_id":"s2"},{"acl_id":"a2"}]})");
  auto out = join_network_acls(acls, rules, bindings);
  // All four ACLs survive, duplicates and blank ids included. Three rules vanish: "rx" has no
  // acl_id, "ry" has a blank one and "rz" names an unknown ACL. None may land on the blank ACL.
  ASSERT_EQ(out.size(), 4u);
  ASSERT_EQ(out[0].rules.size(), 3u);
  // Rules keep document order and are not sorted by their order field: "r3" with 3 comes before
  // "r1" and "r2", which both read as 0.
  EXPECT_EQ(out[0].rules[0].id, "r3");
  EXPECT_EQ(out[0].rules[1].id, "r1");
  EXPECT_EQ(out[0].rules[2].id, "r2");
  // A null src_ip falls back to src_cidr. The empty dst_ip is a string, so it is kept and dst_cidr
  // is not consulted.
  EXPECT_EQ(out[0].rules[0].src_ip, "192.0.2.0/24");
  EXPECT_EQ(out[0].rules[0].dst_ip, "");
  EXPECT_EQ(out[0].rules[0].order, 3);
  // A missing or null policy reads as "allow"; an empty string stays empty.
  EXPECT_EQ(out[0].rules[0].policy, "allow");
  // Neither 2.5 nor the string "2" is an integer, so both orders become 0.
  EXPECT_EQ(out[0].rules[1].order, 0);
  EXPECT_EQ(out[0].rules[1].policy, "allow");
  EXPECT_EQ(out[0].rules[2].order, 0);
  EXPECT_EQ(out[0].rules[2].policy, "");
  // The binding whose acl_id is the number 5 is dropped.
  EXPECT_EQ(out[0].bindings, (std::vector<model::ACLBinding>{{"a1", "s1"}}));
  // Of two ACLs with the same id the first takes the rules and bindings, and the later one stays
  // empty.
  EXPECT_TRUE(out[1].rules.empty());
  EXPECT_TRUE(out[1].bindings.empty());
  EXPECT_EQ(out[1].name, "second");
  EXPECT_TRUE(out[2].rules.empty());
  ASSERT_EQ(out[3].rules.size(), 1u);
  EXPECT_EQ(out[3].rules[0].order, -3);
  EXPECT_EQ(out[3].rules[0].dst_port_max, std::nullopt);
  EXPECT_EQ(out[3].rules[0].dst_port_min, 443);
  EXPECT_EQ(out[3].rules[0].protocol, std::nullopt);
  // A binding needs a matching acl_id but no network, so this one is kept with an empty network
  // id.
  EXPECT_EQ(out[3].bindings, (std::vector<model::ACLBinding>{{"a2", ""}}));

  // Null documents for rules and bindings are accepted and leave both lists empty.
  auto without = join_network_acls(acls, nullptr, nullptr);
  for (const auto& acl : without) {
    EXPECT_TRUE(acl.rules.empty());
    EXPECT_TRUE(acl.bindings.empty());
  }
}

TEST(Readers, InstancesAddressesAndImageFacts) {
  auto servers = read_instances(json::parse(R"({"servers":[
    {"id":"s1","addresses":{"net-a":[{"addr":"10.0.0.1","version":6},{"addr":"10.0.0.2"},{"version":"6"},{"version":6.0}],
                            "net-b":{"addr":"x"}},"image":{"id":"img-1"}},
    {"id":"s2","image":""},
    "junk"]})"));
  ASSERT_EQ(servers.size(), 3u);
  const auto* a = servers[0].addresses.find("net-a");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 4u);
  EXPECT_EQ((*a)[0].version, 6);
  // Version 4 is the default for a missing version and also for "6" and 6.0, since neither is a
  // JSON integer.
  EXPECT_EQ((*a)[1].version, 4);
  EXPECT_EQ((*a)[2].version, 4);
  EXPECT_EQ((*a)[3].version, 4);
  const auto* b = servers[0].addresses.find("net-b");
  // The network must be present with an empty list: an object in place of the address array loses
  // the addresses, not the network's name.
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->empty());
  EXPECT_EQ(servers[0].image_id, "img-1");
  EXPECT_EQ(servers[1].image_id, "");
  EXPECT_EQ(servers[2], model::Instance{});

  struct Case {
    std::string doc;
    // An "image" object is unwrapped first; an "image" of another type is ignored and the outer
    // document is read. A metadata key, even null, keeps the top-level os_distro from being used.
    // Without a non-empty string name there are no facts at all.
    std::optional<ImageFacts> facts;
  } cases[] = {
      {R"({"name":"Ubuntu","os_distro":"ubuntu","os_version":"22.04"})", ImageFacts{"Ubuntu", "ubuntu", "22.04"}},
      {R"({"image":{"name":"Wrapped","metadata":{"os_distro":"rocky","os_version":"9"}}})", ImageFacts{"Wrapped", "rocky", "9"}},
      {R"({"name":"NoMeta","metadata":null,"os_distro":"ignored"})", ImageFacts{"NoMeta", "", ""}},
      {R"({"name":"","os_distro":"ubuntu"})", std::nullopt},
      {R"({"name":5})", std::nullopt},
      {R"({"image":"x","name":"Outer"})", ImageFacts{"Outer", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_image_os_info(json::parse(c.doc)), c.facts) << c.doc;

  auto boots = read_boot_volumes(json::parse(R"({"volumes":[
    {"bootable":true,"volume_image_metadata":{"image_name":"A"},"attachments":[{"server_id":"s"}]},
    {"bootable":"True","volume_image_metadata":{"image_name":"B"},"attachments":[{"server_id":"s"}]},
    {"bootable":"true","volume_image_metadata":{"image_name":""},"attachments":[{"server_id":"s"}]},
    {"bootable":"true","volume_image_metadata":{"image_name":"C","os_distro":"centos"},"attachments":[{"server_id":"s"},{"server_id":""},{"server_id":"t"}]},
    {"bootable":"true","volume_image_metadata":{"image_name":"D"},"attachments":[{"server_id":"s"}]}]})"));
  // Only the exact string "true" marks a boot volume, so the boolean and "True" are skipped, as is
  // the volume with an empty image name. The fourth volume gives one entry for "s" and one for
  // "t", its blank server id being dropped, and the fifth gives another for "s".
  ASSERT_EQ(boots.size(), 3u);
  EXPECT_EQ(boots[0].first, "s");
  EXPECT_EQ(boots[0].second, (ImageFacts{"C", "centos", ""}));
  EXPECT_EQ(boots[1].first, "t");
  // A server with two boot volumes appears twice, in document order; the reader leaves the choice
  // between them to its caller.
  EXPECT_EQ(boots[2].second.image_name, "D");
}

TEST(Readers, LoadBalancerIdsPortsAndSubnets) {
  auto lbs = read_load_balancers(json::parse(
      R"({"loadbalancers":[{"id":"lb","listeners":[{"id":"a"},{"id":5},"plain",{"id":"b"}],"pools":{"id":"p"}}]})"));
  // Entries without a string id are left out, and pools given as an object count as no pools.
  EXPECT_EQ(lbs.at(0).listeners, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(lbs.at(0).pools.empty());
  auto pools = read_pools(json::parse(
      R"({"pools":[{"id":"p1","loadbalancers":[{"id":1},{"id":"x"}],"listeners":[]},{"id":"p2","loadbalancers":[{"id":"lb"}],"listeners":[{"id":"l"}]}]})"));
  // Only the first entry is looked at: its id is a number, so the result is empty and "x" is not
  // tried.
  EXPECT_EQ(pools.at(0).loadbalancer_id, "");
  EXPECT_EQ(pools.at(0).listener_id, "");
  EXPECT_EQ(pools.at(1).loadbalancer_id, "lb");
  EXPECT_EQ(pools.at(1).listener_id, "l");

  struct Case {
    std::string value;
    // Ports here are plain integers, with 0 for what cannot be read, even 80.0. 4294967377 is 2^32
    // + 81 and keeps its low 32 bits, 81, but 2^64 - 1 does not fit a signed 64-bit integer and
    // gives 0.
    std::int32_t port;
  } ports[] = {{"8080", 8080}, {"\"8080\"", 0}, {"80.5", 0}, {"80.0", 0}, {"-1", -1}, {"4294967377", 81},
               {"18446744073709551615", 0}};
  for (const auto& c : ports) {
    auto m = read_members(json::parse(R"({"members":[{"id":"m","protocol_port":)" + c.value + "}]}"), "pool-1");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].protocol_port, c.port) << c.value;
    // The pool id comes from the argument, as the member document does not name its pool.
    EXPECT_EQ(m[0].pool_id, "pool-1");
  }
  auto m = read_members(json::parse(R"({"members":[{"subnet_id":null},{},{"subnet_id":""},"x"]})"), "p");
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].subnet_id, std::nullopt);
  EXPECT_EQ(m[1].subnet_id, std::nullopt);
  EXPECT_EQ(m[2].subnet_id, std::optional<std::string>(""));
  // Even the entry that is not an object becomes a member and carries the pool id.
  EXPECT_EQ(m[3].pool_id, "p");

  auto listeners = read_listeners(json::parse(
      R"({"listeners":[{"id":"l","protocol_port":443,"loadbalancers":[{"id":"lb"}],"default_tls_container_ref":"https://km/v1/containers/c"},{"default_tls_container_ref":null}]})"));
  ASSERT_EQ(listeners.size(), 2u);
  EXPECT_EQ(listeners[0].listener.protocol_port, 443);
  EXPECT_EQ(listeners[0].listener.loadbalancer_id, "lb");
  // The reference is returned beside the listener, not inside it, ready to be passed on to the
  // certificate lookup. A null reference becomes an empty string.
  EXPECT_EQ(listeners[0].container_ref, "https://km/v1/containers/c");
  EXPECT_EQ(listeners[1].container_ref, "");
}

TEST(Readers, Gateways) {
  auto igws = read_internet_gateways(json::parse(R"({"internetgateways":[{"id":"i","routingtable_id":null,"state":"ACTIVE"}]})"));
  // Unlike a floating IP's port_id, a null routing table id becomes an empty string here.
  EXPECT_EQ(igws.at(0), (model::InternetGateway{"i", "", "", "", "ACTIVE", ""}));
  EXPECT_TRUE(read_internet_gateways(json::parse(R"({"internetgateways":[]})")).empty());
  auto colo = read_colocation_gateways(json::parse(R"({"colocationgateways":[{"id":"c","status":1},"x"]})"));
  EXPECT_EQ(colo.at(0).status, "");
  EXPECT_EQ(colo.at(1), model::ColocationGateway{});
  auto hub = read_transit_hub(json::parse(R"({"name":"h"})"),
                              json::parse(R"({"transithub_attachments":[{"id":"a","transithub_id":"other","resource_id":"v"}]})"));
  EXPECT_EQ(hub.id, "");
  ASSERT_EQ(hub.attachments.size(), 1u);
  // The attachment takes the id of the hub it was read with, not the "other" it names itself. This
  // hub has no id, so the field is empty.
  EXPECT_EQ(hub.attachments[0], (model::TransitHubAttachment{"a", "", "v", ""}));
  auto hub2 = read_transit_hub(json::parse(R"({"id":"th"})"),
                               json::parse(R"({"transithub_attachments":[{"id":"a","transithub_id":"other"}]})"));
  EXPECT_EQ(hub2.attachments.at(0).transithub_id, "th");
  // A hub whose attachments could not be fetched is still returned, with an empty list.
  EXPECT_TRUE(read_transit_hub(json::parse(R"({"id":"th"})"), nullptr).attachments.empty());
}
