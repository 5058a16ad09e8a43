// Saved results: file names from the metadata, the listing and its groups, paths from
// the front end reduced to a name inside the results folder, and the current analysis
// saved and loaded through the commands.

#include "store/saved_results.h"

#include "model/record_json.h"
#include "records_support.h"
#include "support/file_size_limit.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace halvane::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Members not set here keep the model's own defaults. The timestamp is taken as plain text.
model::CheckMetadata metadata(std::string cloud, std::string region, std::string tenant, std::string timestamp) {
  model::CheckMetadata m;
  m.cloud_type = std::move(cloud);
  m.region = std::move(region);
  m.tenant_id = std::move(tenant);
  m.timestamp = std::move(timestamp);
  return m;
}

// A saved result as the program writes it, with one VPC to tell analyses apart.
std::string result_text(const model::CheckMetadata& m, const std::string& vpc_name = "vpc") {
  // The empty braces give an analysis without resources, so the VPC added next is its only one.
  model::SavedResult saved{m, {}};
  saved.result.vpcs.push_back(model::VPC{"v1", vpc_name, "10.0.0.0/16", "ACTIVE", ""});
  return model::saved_result_to_pretty_json(saved);
}

// The same with metadata members left out.
std::string result_text_without(const model::CheckMetadata& m, std::initializer_list<const char*> members) {
  // Goes through parsed JSON, since the model's writer puts out every member. The keys come back
  // sorted, so readers must find them by name.
  json j = json::parse(result_text(m));
  for (const char* k : members) j["metadata"].erase(k);
  return j.dump(2);
}

class SavedResults : public ::testing::Test {
 protected:
  halvane::testing::TempHome home;
  halvane::testing::StoreCommands commands;
  // Names the folder without creating it, so a test that plants nothing starts with none.
  fs::path results() const { return home.data_dir() / "results"; }
  void plant(const std::string& name, const std::string& text) { halvane::testing::write_file(results() / name, text); }
};

TEST(SavedResultNames, PartsAreSanitisedAndLowered) {
  // Cloud and region are trimmed and lowered, while the tenant keeps its case. Characters that are
  // not allowed become underscores, outer underscores are cut off, and an empty rest becomes
  // "tenant". In the last case the first 80 characters are 79 underscores and an a; the b falls to
  // the limit, and trimming leaves "a".
  struct Case {
    std::string cloud, region, tenant, expected;
  } cases[] = {
      {"Public", " KR1", "Abc/def", "public_kr1_Abc_def.json"},
      {"", "kr1", "t", "tenant_kr1_t.json"},
      {"gov", "kr1", "테넌트", "gov_kr1_tenant.json"},
      {"gov", "kr-2", "a.b_c-d", "gov_kr-2_a.b_c-d.json"},
      {"public", "kr1", std::string(100, 'x'), "public_kr1_" + std::string(80, 'x') + ".json"},
      // The limit counts input characters: the 81st is dropped even after underscores.
      {"public", "kr1", std::string(79, '_') + "ab", "public_kr1_a.json"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(result_file_name(metadata(c.cloud, c.region, c.tenant, "t")), c.expected) << c.tenant;
  // Both Korean letters turn into underscores at the ends and are trimmed away, leaving the a.
  EXPECT_EQ(sanitize_file_name_part("한a글"), "a");
  EXPECT_EQ(sanitize_file_name_part("___"), "tenant");
}

TEST_F(SavedResults, WithoutAFolderListsAreEmptyAndNothingIsCreated) {
  EXPECT_EQ(commands.call("list_saved_checks").text, "[]");
  EXPECT_EQ(commands.call("get_tenant_groups").text, "{}");
  EXPECT_FALSE(fs::exists(results()));
  // Unlike the listings, a delete creates the results folder. A file that is not there gives the
  // answer false, not an error.
  auto deleted = commands.call("delete_saved_result", {{"filepath", "public_kr1_t.json"}});
  ASSERT_TRUE(deleted.ok) << deleted.text;
  EXPECT_EQ(deleted.value, false);
  EXPECT_TRUE(fs::is_directory(results()));
}

TEST_F(SavedResults, ListingIsNewestFirstAndPassesOverWhatIsNoResult) {
  plant("old.json", result_text(metadata("public", "kr1", "a", "2025-12-31T10:00:00+00:00")));
  plant("new.json", result_text(metadata("public", "kr1", "b", "2026-01-02T10:00:00+00:00")));
  plant("bad.json", "{ not json");
  // This file and upper.JSON carry the newest stamps, so either would head the list if its
  // extension were accepted.
  plant("other.txt", result_text(metadata("public", "kr1", "c", "2027-01-01T00:00:00+00:00")));
  plant("upper.JSON", result_text(metadata("public", "kr1", "d", "2027-01-01T00:00:00+00:00")));
  // The timestamp is required: without it the file is passed over, while the three members left
  // out of defaults.json are filled in.
  plant("no-stamp.json", result_text_without(metadata("public", "kr1", "e", "2028-01-01T00:00:00+00:00"), {"timestamp"}));
  plant("defaults.json", result_text_without(metadata("public", "kr1", "f", "2026-01-01T00:00:00+00:00"),
                                             {"project_name", "app_version", "console_url"}));
  // A folder whose name ends in .json must not be taken for a result.
  fs::create_directories(results() / "dir.json");

  auto listed = commands.call("list_saved_checks");
  ASSERT_TRUE(listed.ok) << listed.text;
  std::vector<std::string> tenants;
  for (const auto& e : listed.value) tenants.push_back(e["metadata"]["tenant_id"]);
  // By timestamp: b is of 2 January 2026, f of 1 January, and a of 31 December 2025.
  EXPECT_EQ(tenants, (std::vector<std::string>{"b", "f", "a"}));
  const json& defaults = listed.value[1];
  EXPECT_EQ(defaults["filepath"], (results() / "defaults.json").string());
  EXPECT_EQ(defaults["metadata"]["project_name"], "");
  EXPECT_EQ(defaults["metadata"]["app_version"], "2.0");
  // Members in declaration order, the entry holding no part of the analysis.
  EXPECT_EQ(defaults.dump(),
            json::parse(R"({"filepath":")" + (results() / "defaults.json").string() +
                        R"(","metadata":{"tenant_id":"f","project_name":"","region":"kr1","cloud_type":"public",)"
                        R"("timestamp":"2026-01-01T00:00:00+00:00","console_url":"","app_version":"2.0"}})")
                .dump());
}

TEST_F(SavedResults, GroupsAreTrimmedAndLoweredButKeepTheTenantsCase) {
  // All three parts lose their outer spaces, and cloud and region are lowered too, so this file
  // gets the key public:kr1:T1 and joins 2.json. The t1 of 3.json stays a group of its own.
  plant("1.json", result_text(metadata(" PUBLIC ", "KR1", " T1 ", "2026-01-03T00:00:00+00:00")));
  plant("2.json", result_text(metadata("public", "kr1", "T1", "2026-01-02T00:00:00+00:00")));
  plant("3.json", result_text(metadata("public", "kr1", "t1", "2026-01-01T00:00:00+00:00")));
  auto groups = commands.call("get_tenant_groups");
  ASSERT_TRUE(groups.ok) << groups.text;
  // Checked before the lookups below, because operator[] on a json that is not const adds a
  // missing key as null and would change the count.
  ASSERT_EQ(groups.value.size(), 2u);
  ASSERT_EQ(groups.value["public:kr1:T1"].size(), 2u);
  // Within a group the newest result comes first: 3 January before 2 January.
  EXPECT_EQ(groups.value["public:kr1:T1"][0]["filepath"], (results() / "1.json").string());
  EXPECT_EQ(groups.value["public:kr1:T1"][1]["filepath"], (results() / "2.json").string());
  EXPECT_EQ(groups.value["public:kr1:t1"].size(), 1u);
}

TEST_F(SavedResults, OnlyTheFileNameOfAPathCountsAndLinksOutAreRefused) {
  plant("x.json", result_text(metadata("public", "kr1", "x", "2026-01-01T00:00:00+00:00")));
  const fs::path outside = home.data_dir() / "outside.json";
  halvane::testing::write_file(outside, result_text(metadata("public", "kr1", "secret", "2026-01-01T00:00:00+00:00")));
  // The link's own name is a valid result name inside the folder, so only resolving it shows that
  // it leads outside.
  fs::create_symlink(outside, results() / "link.json");

  // The last part after a slash or backslash is looked up in the results folder, so the first
  // three paths all mean x.json there. A path without such a part, like "/" or "a/..", is invalid,
  // and the extension must be .json in lower case.
  struct Case {
    std::string filepath;
    std::string expected;  // "" for success
  } cases[] = {
      {"C:\\elsewhere\\x.json", ""},
      {"/etc/../x.json", ""},
      {"../../x.json", ""},
      {"x.JSON", std::string(kInvalidResultExtensionText)},
      {"x", std::string(kInvalidResultExtensionText)},
      {"", std::string(kInvalidResultPathText)},
      {"/", std::string(kInvalidResultPathText)},
      {"a/..", std::string(kInvalidResultPathText)},
      {"link.json", std::string(kResultOutsideFolderText)},
  };
  for (const auto& c : cases) {
    for (const std::string command : {"load_saved_result", "delete_saved_result"}) {
      // Deleting here would remove x.json, which the following cases still load; the successful
      // delete comes after the loop.
      if (c.expected.empty() && command == "delete_saved_result") continue;
      auto r = commands.call(command, {{"filepath", c.filepath}});
      if (c.expected.empty()) {
        ASSERT_TRUE(r.ok) << c.filepath << ": " << r.text;
        EXPECT_EQ(r.value["metadata"]["tenant_id"], "x");
      } else {
        EXPECT_FALSE(r.ok) << command << " " << c.filepath;
        EXPECT_EQ(r.message(), c.expected) << command << " " << c.filepath;
      }
    }
  }
  // The refused delete must not have reached the file behind the link.
  EXPECT_TRUE(fs::exists(outside));
  auto deleted = commands.call("delete_saved_result", {{"filepath", "C:\\elsewhere\\x.json"}});
  ASSERT_TRUE(deleted.ok) << deleted.text;
  EXPECT_EQ(deleted.value, true);
  EXPECT_FALSE(fs::exists(results() / "x.json"));
}

TEST_F(SavedResults, BadFilesFailTheLoadAndLeaveTheCurrentAnalysis) {
  plant("bad.json", "{\"metadata\":{}}");
  // The bytes ff and fe never occur in UTF-8, so this load fails while the text is read, before
  // any JSON parsing.
  plant("latin1.json", "\xff\xfe");
  auto before = std::make_shared<const model::AnalysisSnapshot>();
  commands.current->set_analysis(before);
  auto bad = commands.call("load_saved_result", {{"filepath", "bad.json"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.message().find("missing field `tenant_id`"), std::string::npos) << bad.message();
  EXPECT_EQ(commands.call("load_saved_result", {{"filepath", "latin1.json"}}).message(),
            "stream did not contain valid UTF-8");
  EXPECT_FALSE(commands.call("load_saved_result", {{"filepath", "missing.json"}}).ok);
  // Compares pointers, so even replacing the analysis with an equal one would be noticed.
  EXPECT_EQ(commands.current->analysis(), before);
}

// A large result goes to its file in many pieces; the file is the whole indented text,
// and a write that fails part way (a full disk, stood in for by a file size limit)
// leaves the earlier file as it was, with no temporary file beside it.
TEST_F(SavedResults, ALargeResultIsSavedWholeOrNotAtAll) {
  const auto m = metadata("public", "kr1", "big", "2026-01-01T00:00:00+00:00");
  model::SavedResult big{m, {}};
  // Quotes that need escaping and letters of several bytes make the written text differ in length
  // from the stored strings, and some can fall on the boundary between two pieces.
  big.result.vpcs.assign(40'000, model::VPC{"vpc-id", "이름 \"quoted\"", "10.0.0.0/16", "ACTIVE", "t"});
  const std::string whole = model::saved_result_to_pretty_json(big);
  // Makes sure the text spans more than three pieces; otherwise the limit of two pieces below
  // might not interrupt the write.
  ASSERT_GT(whole.size(), 3 * model::kSavedTextPiece);

  auto path = save_result_file(m, big.result);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(halvane::testing::read_file(*path), whole);

  // The metadata is the same, so the second save aims at the same file name and would replace the
  // first result.
  model::SavedResult bigger = big;
  bigger.result.vpcs.resize(80'000, big.result.vpcs.front());
  // Starts as a success, so the failure checked below can only come from the save.
  core::Result<std::string> failed = std::string();
  {
    // Two pieces fit under the limit, so the write fails after it has begun and not at the start.
    // The block ends the limit before the file is read back.
    halvane::testing::FileSizeLimit limit(2 * model::kSavedTextPiece);
    ASSERT_TRUE(limit.set());
    failed = save_result_file(m, bigger.result);
  }
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "File too large");
  EXPECT_EQ(halvane::testing::read_file(*path), whole);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(results())) names.push_back(e.path().filename().string());
  // Lists the whole folder, so a leftover temporary file would show under whatever name it had.
  EXPECT_EQ(names, std::vector<std::string>{"public_kr1_big.json"});
}

TEST_F(SavedResults, TheCurrentAnalysisIsSavedUnderTheSessionsTenant) {
  // With neither a session nor an analysis the missing session is reported; the missing analysis
  // is named once somebody is signed in.
  EXPECT_EQ(commands.call("save_current_analysis").message(), std::string(kNoSessionText));
  commands.current->set_signed_in_project(model::SignedInProject{"Tenant/1", "prod", "KR1", "Public"});
  EXPECT_EQ(commands.call("save_current_analysis").message(), std::string(kNoAnalysisText));

  // Loading a file of another tenant makes it the current analysis ...
  plant("other.json", result_text(metadata("gov", "kr2", "other", "2026-01-01T00:00:00+00:00"), "loaded-vpc"));
  auto loaded = commands.call("load_saved_result", {{"filepath", "other.json"}});
  ASSERT_TRUE(loaded.ok) << loaded.text;
  EXPECT_EQ(loaded.value["result"]["vpcs"][0]["name"], "loaded-vpc");
  ASSERT_TRUE(commands.current->analysis());

  // ... which is saved under the session's tenant, region and cloud type.
  auto saved = commands.call("save_current_analysis");
  ASSERT_TRUE(saved.ok) << saved.text;
  // The command answers with the resolved path, so the folder is resolved here too, in case the
  // temporary home lies behind a link. The name holds the lowered and cleaned parts, whereas the
  // metadata below keeps the slash in the tenant.
  const fs::path file = fs::canonical(results()) / "public_kr1_Tenant_1.json";
  EXPECT_EQ(saved.value["filepath"], file.string());
  const json& m = saved.value["metadata"];
  EXPECT_EQ(m["tenant_id"], "Tenant/1");
  EXPECT_EQ(m["project_name"], "prod");
  EXPECT_EQ(m["console_url"], "");
  EXPECT_EQ(m["app_version"], "2.0");
  const std::string stamp = m["timestamp"];
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
  // Index 10 comes right after the ten characters of a date such as 2026-01-01.
  EXPECT_EQ(stamp[10], 'T') << stamp;
  auto reread = model::parse_saved_result(halvane::testing::read_file(file));
  ASSERT_TRUE(reread) << reread.error();
  // The one VPC came from the loaded file: saving replaces the metadata with the session's and
  // keeps the analysis.
  ASSERT_EQ(reread->result.vpcs.size(), 1u);

  // Deleting the file leaves the analysis in memory; saving writes it again.
  ASSERT_EQ(commands.call("delete_saved_result", {{"filepath", file.string()}}).value, true);
  ASSERT_TRUE(commands.call("save_current_analysis").ok);
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace halvane::store
