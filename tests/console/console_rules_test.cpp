// The console area's reading rules: which hosts may see the console cookies, how the
// console base, organisation, app key and peering records are read from the console's
// answers, and which saved result file a tenant id may name.

#include "console/console_commands.h"
#include "console/peering_collector.h"
#include "console/peering_sync.h"
#include "model/record_json.h"

#include "console/console_harness.h"

#include <gtest/gtest.h>

namespace halvane::console::testing {
namespace {

using nlohmann::json;

// The expected hosts in the tests below, vyrcloud.com and gov-vyrcloud.com, come from the member
// defaults of ProviderConfig, so changing those defaults changes what these cases must expect.
cloud::ProviderConfig production() { return cloud::ProviderConfig{}; }

// A match has to end on a label boundary: "evilvyrcloud.com" ends with the right letters but has
// no dot before them, so a bare suffix comparison would let it through. A leading dot, as cookie
// domains often carry, is accepted, but a dot with nothing behind it is refused like the empty
// string.
TEST(HostRules, CookieDomainsUnderTheConsoleDomainOnly) {
  struct Case {
    std::string domain;
    bool allowed;
  } cases[] = {
      {"console.vyrcloud.com", true}, {".vyrcloud.com", true},        {"vyrcloud.com", true},
      {"api.gov-vyrcloud.com", true}, {"evilvyrcloud.com", false},    {"vyrcloud.com.evil.test", false},
      {"", false},                     {".", false},                    {"example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cookie_domain_allowed(c.domain, production()), c.allowed) << c.domain;
}

TEST(HostRules, CollectorTalksOnlyToHttpsProviderHosts) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://kr1-api-network.vyrcloud.com", true},
      {"https://kr1-api-network.gov-vyrcloud.com/iaas-console/x", true},
      {"https://console.vyrcloud.com", true},
      {"http://kr1-api-network.vyrcloud.com", false},
      {"https://kr1-api-network.vyrcloud.com.evil.test", false},
      {"https://attacker@kr1-api-network.vyrcloud.com", false},
      {"https://evil.test/?vyrcloud.com", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(provider_https_host_allowed(c.url, production()), c.allowed) << c.url;
  // A domain set with a port (the tests' peers) matches that port only.
  cloud::ProviderConfig cfg;
  cfg.public_domain = "pub.vyr.test:8443";
  EXPECT_TRUE(provider_https_host_allowed("https://kr1-api-network.pub.vyr.test:8443", cfg));
  EXPECT_FALSE(provider_https_host_allowed("https://kr1-api-network.pub.vyr.test:9999", cfg));
}

// The page address wins whenever it is on a provider host, even if the configured URL names the
// other cloud, as in the first case. A blank or foreign page is not an error by itself: the
// configured URL is tried next, with its trailing slashes removed and under the same host check.
// Only when both fail does the error text come back.
TEST(ConsoleBase, PageOriginElseTheTrimmedConsoleUrl) {
  auto cfg = production();
  struct Case {
    std::string page, console_url, expected;
  } cases[] = {
      {"https://console.vyrcloud.com/org/A/project/B", "https://console.gov-vyrcloud.com", "https://console.vyrcloud.com"},
      {"about:blank", "https://console.vyrcloud.com///", "https://console.vyrcloud.com"},
      {"https://evil.test/org/A", "https://console.vyrcloud.com/", "https://console.vyrcloud.com"},
      {"", "", std::string(kNoConsoleDomainText)},
      {"about:blank", "https://evil.test", std::string(kNoConsoleDomainText)},
  };
  for (const auto& c : cases) {
    auto r = console_base_url(c.page, c.console_url, cfg);
    // Success and failure share one expected string, so the error text is compared exactly, too.
    EXPECT_EQ(r.ok() ? *r : r.error(), c.expected) << c.page << " / " << c.console_url;
  }
}

TEST(ConsoleBase, OriginAndOrganisationFromTheAddress) {
  // The origin is searched for inside the text rather than expected at its start, and an explicit
  // port stays part of it. A scheme followed by an empty host gives no origin.
  EXPECT_EQ(first_origin("x https://h.test:1/a"), "https://h.test:1");
  EXPECT_EQ(first_origin("http://h.test"), "http://h.test");
  EXPECT_EQ(first_origin("https:///x"), std::nullopt);
  EXPECT_EQ(org_id_from_url("https://c.test/org/ABC/project/XYZ"), "ABC");
  // An empty organisation segment doesn't end the search: the first "/org/" here is followed
  // directly by a slash, so the next one supplies "D".
  EXPECT_EQ(org_id_from_url("https://c.test/org//org/D"), "D");
  EXPECT_EQ(org_id_from_url("https://c.test/project/XYZ"), std::nullopt);
}

// Vector equality also fixes the order of the regions, so reordering the list fails here even if
// the same hosts are present.
TEST(ConsoleBase, NetworkHostsByCloud) {
  auto cfg = production();
  EXPECT_EQ(network_api_hosts("https://console.vyrcloud.com", cfg),
            (std::vector<std::string>{"https://kr1-api-network.vyrcloud.com", "https://kr2-api-network.vyrcloud.com",
                                      "https://kr3-api-network.vyrcloud.com", "https://jp1-api-network.vyrcloud.com",
                                      "https://us1-api-network.vyrcloud.com"}));
  EXPECT_EQ(network_api_hosts("https://console.gov-vyrcloud.com", cfg),
            (std::vector<std::string>{"https://kr1-api-network.gov-vyrcloud.com",
                                      "https://kr2-api-network.gov-vyrcloud.com"}));
  // Five public hosts and two government ones make seven, and the last entry shows that the
  // government hosts close the list.
  EXPECT_EQ(peering_api_bases(cfg).size(), 7u);
  EXPECT_EQ(peering_api_bases(cfg).back(), "https://kr2-api-network.gov-vyrcloud.com");
}

// The expected records are positional: id, name, local VPC, peer VPC, status, tenant. In the first
// record "peeringId" is the number 7, so it is passed over and "id" supplies "p-1"; keys that are
// absent leave empty strings. In the second, both "localVpc.vpcId" and "vpcId" are strings and the
// earlier choice, "L", wins, as "S" wins over "T".
TEST(ConsoleAnswers, PeeringRecordTakesTheFirstStringOfEachKeyList) {
  auto p = peering_from_console(json::parse(
      R"({"peeringId":7,"id":"p-1","localVpcId":"v-1","peerVpc":{"vpcId":"v-2"},"status":"ACTIVE"})"));
  EXPECT_EQ(p, (model::Peering{"p-1", "", "v-1", "v-2", "ACTIVE", ""}));
  auto q = peering_from_console(json::parse(
      R"({"peeringId":"P","peeringName":"n","localVpc":{"vpcId":"L"},"vpcId":"X","remoteVpcId":"R",
          "peeringStatus":"S","state":"T","tenantId":"TT"})"));
  EXPECT_EQ(q, (model::Peering{"P", "n", "L", "R", "S", "TT"}));
  // An answer that isn't an object yields an empty record instead of an exception.
  EXPECT_EQ(peering_from_console(json(5)), model::Peering{});
}

// A match by product id beats a match by name even when the named product is listed first, so the
// first case gives "byid". Names are compared without regard to case, but "Infra" alone is too
// short to match. A matching product whose app key isn't a string gives no key.
TEST(ConsoleAnswers, InfrastructureProductChoice) {
  struct Case {
    const char* products;
    std::optional<std::string> key;
  } cases[] = {
      {R"({"products":[{"productName":"Infrastructure Service","appKey":"named"},{"productId":"IYNgjNOp","appKey":"byid"}]})", "byid"},
      {R"({"products":[{"productName":"INFRASTRUCTURE","appKey":"caps"}]})", "caps"},
      {R"({"products":[{"productName":"인프라 서비스","appKey":"ko"}]})", "ko"},
      {R"({"products":[{"productName":"Infra","appKey":"short"}]})", std::nullopt},
      {R"({"products":[{"productId":"IYNgjNOp","appKey":5}]})", std::nullopt},
      {R"({"products":[]})", std::nullopt},
      {R"({"items":[]})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(infra_app_key(json::parse(c.products)), c.key) << c.products;
}

TEST(ConsoleAnswers, ApiHostFromTheFirstIaasFrameOnAProviderHost) {
  auto cfg = production();
  // The console page comes first in the array but has no iaas-console path, so it is skipped, and
  // only the origin of the second frame is returned.
  EXPECT_EQ(api_host_from_frames(R"(["https://console.vyrcloud.com/home",
      "https://kr2-api-network.vyrcloud.com/iaas-console/index.html"])", cfg),
            "https://kr2-api-network.vyrcloud.com");
  EXPECT_EQ(api_host_from_frames(R"(["https://evil.test/iaas-console/x"])", cfg), std::nullopt);
  EXPECT_EQ(api_host_from_frames(R"(["http://kr2-api-network.vyrcloud.com/iaas-console/x"])", cfg), std::nullopt);
  EXPECT_EQ(api_host_from_frames("not json", cfg), std::nullopt);
}

// Comparing the dumped text fixes the key order as well as the values. That order isn't
// alphabetical, so the entry needs a JSON type that keeps insertion order, which plain
// nlohmann::json doesn't. The numeric state 5 becomes an empty string, and the keys are present
// even for a non-object.
TEST(ConsoleAnswers, PeeringEntryOfTheEdgeCommand) {
  EXPECT_EQ(peering_entry(json::parse(R"({"id":"p1","state":5})")).dump(),
            R"({"peering_id":"p1","name":"","local_vpc_id":"","peer_vpc_id":"","peer_tenant_id":"","state":""})");
  EXPECT_EQ(peering_entry(json(3)).dump(),
            R"({"peering_id":"","name":"","local_vpc_id":"","peer_vpc_id":"","peer_tenant_id":"","state":""})");
  EXPECT_EQ(cookie_header_value({{"a", "1"}, {"b", "2"}}), "a=1; b=2");
  EXPECT_EQ(cookie_header_value({}), "");
}

TEST(SavedResultFile, OnlyPlainTenantNamesInsideTheResultsFolder) {
  std::filesystem::path dir = "/data/results";
  EXPECT_EQ(tenant_result_file(dir, "t-1"), dir / "t-1.json");
  // The explicit length 3 keeps the embedded NUL in the last name; built from the bare literal,
  // the string would stop at "a", which is a plain name.
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("../x"), std::string("a/b"),
                          std::string("a\\b"), std::string("a\0b", 3)})
    EXPECT_EQ(tenant_result_file(dir, bad), std::nullopt) << bad;
}

// The metadata and the VPC are there so that an update that drops anything besides the peerings
// changes the text.
std::string saved_file_text(const std::vector<model::Peering>& peerings) {
  model::SavedResult s;
  s.metadata.tenant_id = "T1";
  s.metadata.project_name = "Alpha";
  s.result.peerings = peerings;
  s.result.vpcs.push_back(model::VPC{"v-1", "main", "10.0.0.0/16", "ACTIVE", "T1"});
  return model::saved_result_to_pretty_json(s);
}

TEST(SavedResultFile, PeeringsAreReplacedAndEverythingElseKept) {
  halvane::testing::TempHome home;
  auto file = home.path() / "results" / "T1.json";
  halvane::testing::write_file(file, saved_file_text({model::Peering{"old", "", "", "", "", ""}}));
  std::vector<model::Peering> fresh = {{"p-1", "n", "v-1", "v-2", "ACTIVE", "T1"}};
  update_saved_peerings(file, fresh);
  // The whole file is compared, so the update must write the same pretty-printed form as the
  // model's own serialiser.
  EXPECT_EQ(halvane::testing::read_file(file), saved_file_text(fresh));
}

TEST(SavedResultFile, NotASavedResultOrALinkIsLeftAlone) {
  halvane::testing::TempHome home;
  auto file = home.path() / "results" / "T1.json";
  // This is valid JSON, so parsing alone can't be what decides whether a file is updated.
  halvane::testing::write_file(file, "{\"not\":\"a result\"}");
  update_saved_peerings(file, {});
  EXPECT_EQ(halvane::testing::read_file(file), "{\"not\":\"a result\"}");

  // The link's target is a proper saved result, which leaves the link itself as the only reason to
  // refuse. The new peering list isn't empty, so writing through the link would alter the target.
  auto outside = home.path() / "outside.json";
  halvane::testing::write_file(outside, saved_file_text({}));
  auto link = home.path() / "results" / "T2.json";
  std::filesystem::create_symlink(outside, link);
  update_saved_peerings(link, {model::Peering{"p", "", "", "", "", ""}});
  EXPECT_EQ(halvane::testing::read_file(outside), saved_file_text({}));
  // Replacing the link with a regular file would leave the target intact, so that outcome needs
  // its own check.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

}  // namespace
}  // namespace halvane::console::testing
