// AnalysisSnapshot and AnalysisView: lists taken over without a copy, shared between
// snapshots, and written exactly as the plain result they hold.

#include "model/analysis_snapshot.h"
#include "model/record_json.h"

#include <gtest/gtest.h>

#include <string>

namespace halvane::model::testing {
namespace {

// Fills six lists and leaves the others empty, so both kinds are exercised. The quotes in
// `details` make the writers escape, and the two equal connectivity entries must both survive.
AnalysisResult sample() {
  AnalysisResult r;
  r.vpcs = {{"vpc-1", "main", "10.0.0.0/16", "ACTIVE", "t1"}};
  r.subnets = {{"sub-1", "vpc-1", "web", "10.0.1.0/24", "10.0.1.1", "t1"}};
  r.instances = {{"vm-1", "web-1", "ACTIVE", AddressMap{{"net", {{"10.0.1.10", 4, "fixed"}}}}, "t1", "", "", "", ""}};
  r.peerings = {{"pcx-1", "to-b", "vpc-1", "vpc-2", "ACTIVE", "t1"}};
  ConnCheckResult c;
  c.source_instance = "web-1";
  c.target_instance = "db-1";
  c.details = {"step \"1\""};
  r.connectivity = {c, c};
  r.orphans = {{"Floating IP", "fip-1", "detail", ""}};
  return r;
}

// Takes a view, so a snapshot and a plain result go through the same writer. The object must be
// closed before `out` is a complete text.
std::string compact(const AnalysisView& v) {
  std::string out;
  CompactObject obj(out);
  write_result_entry(obj, v);
  obj.close();
  return out;
}

TEST(AnalysisSnapshot, TakesTheListsOfAResultWithoutCopyingThem) {
  AnalysisResult r = sample();
  const AnalysisResult expected = r;
  // Addresses are noted before the move: a moved vector keeps its buffer, so equal addresses
  // afterwards prove that no element was copied.
  const ConnCheckResult* pairs = r.connectivity.data();
  const Instance* instances = r.instances.data();

  AnalysisSnapshot s(std::move(r));
  EXPECT_EQ(s.connectivity->data(), pairs);
  EXPECT_EQ(s.instances->data(), instances);
  EXPECT_TRUE(r == AnalysisResult{}) << "the result is left empty";
  EXPECT_EQ(s, expected);
  EXPECT_TRUE(s.to_result() == expected);
  // A list the result did not fill is the one shared empty list.
  EXPECT_EQ(s.lb_pools, no_records<LBPool>());
  EXPECT_EQ(AnalysisSnapshot().vpn_gateways, no_records<VPNGateway>());
}

TEST(AnalysisSnapshot, ACopyWithOneListReplacedSharesEveryOther) {
  const AnalysisSnapshot base(sample());
  AnalysisSnapshot next = base;
  next.peerings = share_list(std::vector<Peering>{{"pcx-2", "", "", "", "", ""}});

  // The members themselves are compared here, not the records behind them; the replaced list is
  // read through `*` below.
  EXPECT_EQ(next.connectivity, base.connectivity);
  EXPECT_EQ(next.instances, base.instances);
  EXPECT_EQ(next.vpcs, base.vpcs);
  EXPECT_NE(next.peerings, base.peerings);
  EXPECT_EQ(base.peerings->front().id, "pcx-1") << "the snapshot it came from is unchanged";
  EXPECT_FALSE(next == base);
  AnalysisResult expected = sample();
  expected.peerings = *next.peerings;
  EXPECT_EQ(next, expected);
}

TEST(AnalysisView, ASnapshotWritesTheTextsOfItsResult) {
  const AnalysisResult r = sample();
  // The inner copy leaves `r` intact for the comparisons. Braces are needed, as parentheses would
  // declare a function named `s`.
  const AnalysisSnapshot s{AnalysisResult(r)};
  EXPECT_EQ(compact(s), compact(r));

  CheckMetadata m;
  m.tenant_id = "t1";
  m.region = "kr1";
  m.cloud_type = "public";
  m.timestamp = "2026-01-01T00:00:00+00:00";
  // The reference text: both overloads below must match it byte for byte, and reading it back must
  // give `r` again.
  const std::string whole = saved_result_to_pretty_json(SavedResult{m, r});
  EXPECT_EQ(saved_result_to_pretty_json(m, s), whole);
  EXPECT_EQ(saved_result_to_pretty_json(m, r), whole);
  auto back = parse_saved_result(whole);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(back->result == r);
}

}  // namespace
}  // namespace halvane::model::testing
