// The production engine against the reference engine on seeded random projects: every
// list and every check must be byte-identical in compact form, at every thread count.
#include "project_fixture.h"
#include "random_project.h"

namespace halvane::analyzer::testing {
namespace {

string pairs_text(const vector<ConnCheckResult>& v) { return compact(v); }

// Both engines' lists go through the same writer, so a difference in the text can only come from
// the lists themselves.
string access_text(const vector<model::ExternalAccess>& v) {
  string out;
  model::CompactObject obj(out);
  model::write_external_access_entry(obj, v);
  obj.close();
  return out;
}

string orphans_text(const vector<model::OrphanResource>& v) {
  string out;
  model::CompactObject obj(out);
  model::write_orphans_entry(obj, v);
  obj.close();
  return out;
}

// Failures are compared too, message included. The prefix keeps an error from ever equalling a
// successful answer, which is a JSON array.
string check_text(const core::Result<vector<ConnCheckResult>>& r) { return r.ok() ? compact(*r) : "error: " + r.error(); }

// Checks one generated project completely. A failed ASSERT leaves only this function, so the
// caller's loop still goes on to the next seed; the trace names the seed and scale needed to
// reproduce it.
void expect_same(std::uint64_t seed, int scale) {
  SCOPED_TRACE("seed " + std::to_string(seed) + " scale " + std::to_string(scale));
  auto project = random_project(seed, scale);
  const auto& a = project.analysis;
  string expected_pairs = pairs_text(reference::analyze_all_pairs(a));
  // The reference text is computed once, and each thread count must reproduce it. This also pins
  // the order of the pairs, which must not depend on how the work was split.
  for (unsigned threads : {1u, 2u, 8u}) {
    ASSERT_EQ(pairs_text(analyze_all_pairs(a, threads)), expected_pairs) << "threads " << threads;
  }
  auto full = reference::analyze_all_pairs(a);
  // The verdict-only variant must give the same statuses in the same order as the full results.
  // Sizes are asserted first because the loop indexes both lists.
  auto verdicts = analyze_all_pair_verdicts(a, 2);
  ASSERT_EQ(verdicts.size(), full.size());
  for (std::size_t i = 0; i < full.size(); ++i) ASSERT_EQ(verdicts[i], full[i].status) << "pair " << i;
  ASSERT_EQ(access_text(analyze_external_access(a)), access_text(reference::analyze_external_access(a)));
  ASSERT_EQ(orphans_text(find_orphan_resources(a)), orphans_text(reference::find_orphan_resources(a)));
  for (const auto& q : project.queries) {
    SCOPED_TRACE("check '" + q.source + "' → '" + q.target + "'");
    ASSERT_EQ(check_text(check_reachability(a, {q.source, q.target, q.protocol, q.port})),
              check_text(reference::check_reachability(a, q.source, q.target, {q.protocol, q.port})));
  }
}

// 400 small projects in 16 shards, so CTest spreads them over its workers.
class SmallProjects : public ::testing::TestWithParam<int> {};

// Shard n covers seeds 25n to 25n+24, so shard 0 runs 0–24 and shard 15 runs 375–399, without gaps
// or overlaps. The factor must equal the loop bound to keep it so.
TEST_P(SmallProjects, ProductionMatchesReference) {
  for (int k = 0; k < 25; ++k) expect_same(static_cast<std::uint64_t>(GetParam()) * 25 + static_cast<std::uint64_t>(k), 1);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SmallProjects, ::testing::Range(0, 16));

// Fewer, larger projects: many rows over several workers.
class LargerProjects : public ::testing::TestWithParam<int> {};

// Seeds run from 100000 to 100011, clear of those used by the small projects.
TEST_P(LargerProjects, ProductionMatchesReference) {
  for (int k = 0; k < 3; ++k) expect_same(100000 + static_cast<std::uint64_t>(GetParam()) * 3 + static_cast<std::uint64_t>(k), 8);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LargerProjects, ::testing::Range(0, 4));

}  // namespace
}  // namespace halvane::analyzer::testing
