// The project-wide lists: all pairs, internet access per instance, orphans.
#include "analyzer/scan_analysis.h"
#include "project_fixture.h"

namespace halvane::analyzer::testing {
namespace {

// Pairs follow list order: the outer position is the source and later positions are the targets,
// so B>A does not appear beside A>B.
TEST(AllPairs, EachUnorderedPairOnceEarlierInstanceAsSource) {
  for (const auto& e : engines()) {
    SCOPED_TRACE(e.name);
    auto a = one_vpc_two_instances();
    // Placed between A and B to show that an instance without an address is left out altogether,
    // not listed as unroutable, and that skipping it does not disturb the order of the others.
    // Three instances remain, which gives three pairs.
    a.instances.insert(a.instances.begin() + 1, instance("i-x", "X"));  // no port, no address
    a.ports.push_back(port("p-c", "i-c", "subnet-web-0001", "10.0.1.30"));
    a.instances.push_back(instance("i-c", "C"));
    auto pairs = e.all_pairs(a);
    vector<string> got;
    for (const auto& p : pairs) got.push_back(p.source_instance + ">" + p.target_instance);
    EXPECT_EQ(got, (vector<string>{"A>B", "A>C", "B>C"}));
    // The project-wide list asks for nothing specific, so a filter that blocks shows up in it as
    // PARTIAL.
    for (const auto& p : pairs) {
      EXPECT_FALSE(p.protocol.has_value());
      EXPECT_FALSE(p.port.has_value());
    }
  }
}

TEST(AllPairs, GapsAreVerdictsNotFailures) {
  for (const auto& e : engines()) {
    SCOPED_TRACE(e.name);
    auto a = one_vpc_two_instances();
    // An unresolved group on B blocks ingress from A, hence PARTIAL for A>B.
    a.ports[1].security_group_ids = {"sg-missing"};
    // Unlike an instance without any address, E is kept in the list: it has an address but no
    // port, and each pair with it becomes NO_ROUTE.
    a.instances.push_back(instance_with_address("i-e", "E", "net", "10.0.1.50"));
    auto pairs = e.all_pairs(a);
    vector<string> got;
    for (const auto& p : pairs) got.push_back(p.source_instance + ">" + p.target_instance + " " + status_name(p.status));
    EXPECT_EQ(got, (vector<string>{"A>B PARTIAL", "A>E NO_ROUTE", "B>E NO_ROUTE"}));
  }
}

// The two-instance project with forty more, a third of them in a subnet that is gone
// and half behind a missing security group: open, blocked and unroutable pairs.
AnalysisResult forty_more_instances() {
  auto a = one_vpc_two_instances();
  for (int i = 0; i < 40; ++i) {
    string n = std::to_string(i);
    a.ports.push_back(port("p-" + n, "i-" + n, i % 3 ? "subnet-web-0001" : "subnet-gone", "10.0.1." + std::to_string(100 + i),
                           {i % 2 ? "sg-open" : "sg-missing"}));
    a.instances.push_back(instance("i-" + n, "N" + n));
  }
  return a;
}

TEST(AllPairs, TheThreadCountChangesNothing) {
  auto a = forty_more_instances();
  // The single-threaded text is the baseline. Comparing the written form covers the order of the
  // pairs and the fields of each one at once.
  string one = compact(analyze_all_pairs(a, 1));
  // 64 threads are more than the 42 instances, so this also covers workers that may find nothing
  // to do.
  for (unsigned threads : {2u, 3u, 8u, 64u}) EXPECT_EQ(compact(analyze_all_pairs(a, threads)), one) << threads;
  EXPECT_EQ(compact(reference::analyze_all_pairs(a)), one);
  // The verdict-only form must match the full form position by position, as its entries carry no
  // instance names to match on.
  auto verdicts = analyze_all_pair_verdicts(a, 8);
  auto full = analyze_all_pairs(a, 1);
  ASSERT_EQ(verdicts.size(), full.size());
  for (std::size_t i = 0; i < full.size(); ++i) EXPECT_EQ(verdicts[i], full[i].status) << i;
}

// A large project's pairs are held for as long as it is the current analysis: their
// text lists keep no spare room, whichever thread wrote them and whatever pair it wrote
// before (a blocked pair with every list full, then an open one with few lines).
TEST(AllPairs, TextListsHoldNoSpareRoom) {
  auto a = forty_more_instances();
  for (unsigned threads : {1u, 3u}) {
    // The returned list is examined directly. Copying the pairs first could allocate fresh lists
    // of exact size and hide the spare room the test looks for.
    const auto pairs = analyze_all_pairs(a, threads);
    bool some_issues = false;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const auto& p = pairs[i];
      // A vector grown by repeated push_back usually has room left over, for example five lines in
      // space for eight where capacity doubles. Equality therefore requires the lists to be sized
      // exactly or trimmed.
      EXPECT_EQ(p.details.capacity(), p.details.size()) << threads << " threads, pair " << i;
      EXPECT_EQ(p.issues.capacity(), p.issues.size()) << threads << " threads, pair " << i;
      EXPECT_EQ(p.recommendations.capacity(), p.recommendations.size()) << threads << " threads, pair " << i;
      some_issues = some_issues || !p.issues.empty();
    }
    // Guards against an empty success: if no pair had issues, the check on that list would just
    // compare zero with zero.
    EXPECT_TRUE(some_issues);
  }
}

// One row for the internet access list: change edits a fresh base project and the remaining fields
// describe the expected entry of one instance.
struct AccessCase {
  string what;
  std::function<void(AnalysisResult&)> change;
  // Must be "A" or "B"; the test takes anything other than "A" to mean the second entry.
  string instance;
  optional<string> floating_ip, nat_gateway, internet_gateway;
  // Follows from the three values above: a floating IP gives IN/OUT whatever else is present, a
  // NAT or internet gateway without one gives OUT, and none of them gives NONE.
  string access;
};

const vector<AccessCase>& access_cases() {
  static const vector<AccessCase> cases = {
      {"nothing at all", [](AnalysisResult&) {}, "A", nullopt, nullopt, nullopt, "NONE"},
      {"a floating IP without gateways",
       [](AnalysisResult& a) { a.floating_ips.push_back(floating("fip-1", "203.0.113.10", "p-a", "10.0.1.10")); }, "A",
       "203.0.113.10", nullopt, nullopt, "IN/OUT"},
      {"the port's owner plays no part for the floating IP",
       [](AnalysisResult& a) {
         // A second port of A's device whose owner is not a compute one. It still counts when
         // floating IPs are matched.
         a.ports.push_back(port("p-lb", "i-a", "subnet-web-0001", "10.0.1.11", {}, "network:lb"));
         a.floating_ips.push_back(floating("fip-0", "203.0.113.8", nullopt, nullopt));
         // The order of the floating IPs decides, not that of the ports: fip-0 has no port and is
         // skipped, then fip-1 matches through p-lb and wins over fip-2, although p-a comes
         // earlier among the ports.
         a.floating_ips.push_back(floating("fip-1", "203.0.113.9", "p-lb", nullopt));
         a.floating_ips.push_back(floating("fip-2", "203.0.113.10", "p-a", nullopt));
       },
       "A", "203.0.113.9", nullopt, nullopt, "IN/OUT"},
      {"a floating IP on another device's port, or on no port",
       [](AnalysisResult& a) {
         a.floating_ips.push_back(floating("fip-1", "203.0.113.10", "p-b", nullopt));
         // An empty port id counts as unattached, just like an absent one, and an id that names no
         // port gives A nothing either.
         a.floating_ips.push_back(floating("fip-2", "203.0.113.11", "", nullopt));
         a.floating_ips.push_back(floating("fip-3", "203.0.113.12", "p-gone", nullopt));
       },
       "A", nullopt, nullopt, nullopt, "NONE"},
      {"a NAT gateway in the VPC",
       [](AnalysisResult& a) {
         a.nat_gateways.push_back({"nat-0", "other", "vpc-elsewhere", "", "198.51.100.1", ""});
         a.nat_gateways.push_back({"nat-1", "egress", "vpc-alpha-0001", "", "198.51.100.2", ""});
         a.nat_gateways.push_back({"nat-2", "second", "vpc-alpha-0001", "", "198.51.100.3", ""});
       },
       "B", nullopt, "egress (198.51.100.2)", nullopt, "OUT"},
      {"the first table with a gateway decides",
       [](AnalysisResult& a) {
         a.internet_gateways.push_back({"igw-1", "gw", "", "", "", ""});
         // An empty gateway id is passed over, so the search continues to the second table, whose
         // igw-1 resolves to the name 'gw'.
         a.routing_tables[0].gateway_id = "";
         a.routing_tables.push_back(table("rt-2", "two", "vpc-alpha-0001", {}, {}));
         a.routing_tables.back().gateway_id = "igw-1";
       },
       "A", nullopt, nullopt, "gw", "OUT"},
      {"a first gateway id that names nothing hides later real ones",
       [](AnalysisResult& a) {
         a.internet_gateways.push_back({"igw-1", "gw", "", "", "", ""});
         // In contrast to an empty id, a filled one ends the search even when no gateway has it.
         // The second table's valid igw-1 is then not consulted, and the result is NONE.
         a.routing_tables[0].gateway_id = "igw-gone";
         a.routing_tables.push_back(table("rt-2", "two", "vpc-alpha-0001", {}, {}));
         a.routing_tables.back().gateway_id = "igw-1";
       },
       "A", nullopt, nullopt, nullopt, "NONE"},
      {"floating IP, NAT and gateway together",
       [](AnalysisResult& a) {
         // The three lookups are independent and all are reported; the floating IP alone lifts the
         // result from OUT to IN/OUT.
         a.floating_ips.push_back(floating("fip-1", "203.0.113.10", "p-a", nullopt));
         a.nat_gateways.push_back({"nat-1", "egress", "vpc-alpha-0001", "", "198.51.100.2", ""});
         a.internet_gateways.push_back({"igw-1", "gw", "", "", "", ""});
         a.routing_tables[0].gateway_id = "igw-1";
       },
       "A", "203.0.113.10", "egress (198.51.100.2)", "gw", "IN/OUT"},
      {"a port that is not a compute port gives no subnet",
       [](AnalysisResult& a) {
         // The subnet, and through it the VPC, is taken from a compute port. With another owner
         // the VPC stays unknown, so nat-1 is not credited to A. The floating IP lookup has no
         // such condition.
         a.ports[0].device_owner = "network:router";
         a.nat_gateways.push_back({"nat-1", "egress", "vpc-alpha-0001", "", "198.51.100.2", ""});
       },
       "A", nullopt, nullopt, nullopt, "NONE"},
      {"a compute port in a missing subnet",
       [](AnalysisResult& a) {
         // The port qualifies this time, but its subnet id leads nowhere, so the VPC is again
         // unknown and the NAT gateway is not found.
         a.ports[0].fixed_ips[0].subnet_id = "subnet-gone";
         a.nat_gateways.push_back({"nat-1", "egress", "vpc-alpha-0001", "", "198.51.100.2", ""});
       },
       "A", nullopt, nullopt, nullopt, "NONE"},
  };
  return cases;
}

TEST(ExternalAccess, EveryInstanceInListOrderAsTheTableSays) {
  for (const auto& e : engines()) {
    for (const auto& c : access_cases()) {
      SCOPED_TRACE(e.name + ": " + c.what);
      auto a = one_vpc_two_instances();
      c.change(a);
      auto list = e.external_access(a);
      // Both instances are listed even when they have no access at all; the positions are used as
      // indexes below.
      ASSERT_EQ(list.size(), 2u);
      EXPECT_EQ(list[0].instance_name, "A");
      EXPECT_EQ(list[1].instance_id, "i-b");
      const auto& x = list[c.instance == "A" ? 0 : 1];
      EXPECT_EQ(x.floating_ip, c.floating_ip);
      EXPECT_EQ(x.nat_gateway, c.nat_gateway);
      EXPECT_EQ(x.internet_gateway, c.internet_gateway);
      EXPECT_EQ(x.internet_access, c.access);
    }
  }
}

TEST(Orphans, FloatingIpsThenPortsThenGroups) {
  for (const auto& e : engines()) {
    SCOPED_TRACE(e.name);
    auto a = one_vpc_two_instances();
    // Both groups are unused, but the exact name 'default' is exempt while 'Default' is reported,
    // so the comparison is case-sensitive.
    a.security_groups.push_back(group("sg-def", "default", {}));
    a.security_groups.push_back(group("sg-Def", "Default", {}));
    // Used by p-dhcp alone. That port is itself reported as an orphan, yet its reference still
    // counts as use, so this group is not listed.
    a.security_groups.push_back(group("sg-dhcp", "dhcp-only", {}));
    // An absent and an empty port id both make a floating IP an orphan, and the private address on
    // fip-2 does not save it. fip-3 names a port that does not exist and is not reported: the id
    // is not looked up.
    a.floating_ips.push_back(floating("fip-1", "203.0.113.1", nullopt, nullopt));
    a.floating_ips.push_back(floating("fip-2", "203.0.113.2", "", "10.0.1.10"));
    a.floating_ips.push_back(floating("fip-3", "203.0.113.3", "p-gone", nullopt));
    // A port needs both a device and an owner to escape the list. This one has an owner but no
    // device, and its owner is carried into sub_type.
    a.ports.push_back(port("p-dhcp", "", "subnet-web-0001", "10.0.1.2", {"sg-dhcp"}, "network:dhcp"));
    model::Port loose = port("p-loose", "", "subnet-web-0001", "10.0.1.3", {}, "");
    loose.fixed_ips.push_back({"subnet-web-0001", "10.0.1.4"});
    a.ports.push_back(loose);
    // The opposite half: a device but no owner. It is reported too, with 'unowned' in place of the
    // empty owner.
    a.ports.push_back(port("p-half", "i-q", "subnet-web-0001", "10.0.1.5", {}, ""));
    model::Port bare = port("p-bare", "", "", "", {}, "");
    // Removes the blank address put in by the helper. With no addresses the detail drops the
    // leading address part and its dash.
    bare.fixed_ips.clear();
    a.ports.push_back(bare);
    string out;
    {
      model::CompactObject obj(out);
      model::write_orphans_entry(obj, e.orphans(a));
      obj.close();
    }
    // Within each kind the order is that of the project's own lists, as the ports show: p-dhcp,
    // p-loose, p-half, p-bare.
    EXPECT_EQ(out,
              R"({"orphans":[)"
              R"({"resource_type":"Floating IP","resource_id":"fip-1","detail":"203.0.113.1 - 연결된 포트 없음","sub_type":""},)"
              R"({"resource_type":"Floating IP","resource_id":"fip-2","detail":"203.0.113.2 - 연결된 포트 없음","sub_type":""},)"
              R"({"resource_type":"Network Interface","resource_id":"p-dhcp","detail":"10.0.1.2 - 연결된 디바이스 없음","sub_type":"network:dhcp"},)"
              R"({"resource_type":"Network Interface","resource_id":"p-loose","detail":"10.0.1.3, 10.0.1.4 - 연결된 디바이스 없음","sub_type":"unowned"},)"
              R"({"resource_type":"Network Interface","resource_id":"p-half","detail":"10.0.1.5 - 연결된 디바이스 없음","sub_type":"unowned"},)"
              R"({"resource_type":"Network Interface","resource_id":"p-bare","detail":"연결된 디바이스 없음","sub_type":"unowned"},)"
              R"({"resource_type":"Security Group","resource_id":"sg-Def","detail":"Default - 사용되지 않음","sub_type":""}]})");
  }
}

TEST(ProjectAnalysis, TheEmptyResultWritesEveryListEmpty) {
  string out;
  {
    model::CompactObject obj(out);
    const auto empty = empty_analysis_result();
    model::write_result_entry(obj, empty);
    obj.close();
  }
  std::size_t lists = 0;
  // Counts the places where a key is followed by an empty list. The total has to be raised when
  // the result gains another list.
  for (std::size_t at = out.find(":[]"); at != string::npos; at = out.find(":[]", at + 1)) ++lists;
  EXPECT_EQ(lists, 25u) << out;
  // The count alone would not notice an additional list that holds objects; this does.
  EXPECT_EQ(out.find(":[{"), string::npos);
}

TEST(ProjectAnalysis, TheScanEntryFillsTheThreeListsLikeTheSingleAnalyses) {
  auto a = one_vpc_two_instances();
  a.floating_ips.push_back(floating("fip-1", "203.0.113.1", nullopt, nullopt));
  // A blank record that would show up in the comparison if the analysis appended to the list
  // instead of replacing it.
  a.connectivity.push_back({});  // stale lists are replaced
  // The expected values are taken before analyze_project, which overwrites the three lists in
  // place.
  auto expected_pairs = compact(analyze_all_pairs(a, 1));
  auto expected_access = analyze_external_access(a);
  auto expected_orphans = find_orphan_resources(a);
  // Run on four threads against a single-threaded expectation, so the thread count must not show
  // here either.
  analyze_project(a, 4);
  EXPECT_EQ(compact(a.connectivity), expected_pairs);
  EXPECT_EQ(a.external_access, expected_access);
  EXPECT_EQ(a.orphans, expected_orphans);

  auto scan = make_connectivity_analysis(2);
  // The interface is called on the project whose lists are already filled and must return the same
  // values, so earlier results in the input may not influence a new analysis.
  EXPECT_EQ(compact(scan->analyze_all_pairs(a)), expected_pairs);
  EXPECT_EQ(scan->analyze_external_access(a), expected_access);
  EXPECT_EQ(scan->find_orphan_resources(a), expected_orphans);
}

}  // namespace
}  // namespace halvane::analyzer::testing
