/*
 * Runs identity_login against a fake provider and checks the session it returns, the log lines it
 * leaves and the requests that reached the fake. The fixture holds one harness and one fake
 * project; install builds the project for the harness's hosts, lets a test alter it and then
 * registers it, so it has to run before the login. Tests driven by a table build a new harness for
 * each row instead, so that log lines and request counts start from nothing. Several tests end by
 * searching the captured log for the secrets that were in play.
 */
#include "cloud_harness.h"

#include "cloud/identity_login.h"

#include <gtest/gtest.h>

using namespace halvane;
using namespace halvane::cloud;
using namespace halvane::cloud::testing;
using nlohmann::json;
namespace fx = halvane::peers::fixture;

namespace {

class SignIn : public ::testing::Test {
 protected:
  // The tweak runs between building and registering, so its edits are part of the project the fake
  // is given. An empty tweak is skipped because calling an empty std::function throws. The project
  // stays in the fixture, where no_secrets_logged later reads its OAuth token.
  void install(const std::function<void(peers::FakeProject&)>& tweak = {}) {
    fake_project = peers::standard_project(h.hosts, h.fake.pki());
    if (tweak) tweak(fake_project);
    peers::install_project(h.fake, h.hosts, fake_project);
  }
  // Without the key both optionals stay empty, and login then keeps to the name from the token
  // instead of asking the organisation service.
  SignInRequest request(bool with_key = true) const {
    SignInRequest r{fx::kTenant, fx::kUser, fx::kPassword, "kr1", "public", std::nullopt, std::nullopt};
    if (with_key) {
      r.access_key_id = fx::kAccessKey;
      r.secret_key = fx::kSecretKey;
    }
    return r;
  }
  // Needs an installed project with a non-empty oauth_token: find returns 0 for an empty string,
  // so each logged line would then count as a leak.
  void no_secrets_logged() {
    for (const auto& line : h.logs->all()) {
      for (const std::string& secret : {std::string(fx::kPassword), std::string(fx::kToken),
                                        std::string(fx::kSecretKey), fake_project.oauth_token})
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  // gtest builds a new fixture object for each TEST_F, so one test's log lines and requests never
  // add to the counts of another.
  CloudHarness h;
  peers::FakeProject fake_project;
};

}  // namespace

// The whole path with a key: token, catalog endpoints, OAuth, then the project list. The final
// name comes from the list entry whose iaasTenantId is the tenant, replacing the one in the token.
TEST_F(SignIn, FixtureProjectGetsTokenEndpointsAndOrganisationName) {
  install();
  auto s = h.run(identity_login(request(), h.access));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->token, fx::kToken);
  EXPECT_EQ(s->project_name, fx::kProjectName);
  EXPECT_EQ(s->tenant_id, fx::kTenant);
  EXPECT_EQ(s->region, "kr1");
  EXPECT_EQ(s->network_endpoint, h.hosts.base(h.hosts.network));
  // Compute is expected with its version and tenant path, while the other endpoints are compared
  // with a bare host.
  EXPECT_EQ(s->compute_endpoint, h.hosts.base(h.hosts.compute) + "/v2/" + fx::kTenant);
  EXPECT_EQ(s->image_endpoint, h.hosts.base(h.hosts.image));
  EXPECT_EQ(s->key_manager_endpoint, h.hosts.base(h.hosts.key_manager));
  EXPECT_EQ(s->block_storage_endpoint, h.hosts.base(h.hosts.block_storage));
  // A count of exactly one catches a step that was skipped as well as one that ran or logged
  // twice.
  EXPECT_EQ(h.logs->matching("[auth] VYR Access Key found, attempting Framework API").size(), 1u);
  EXPECT_EQ(h.logs->matching(std::string("[auth] matched by iaasTenantId: ") + fx::kProjectName).size(), 1u);
  EXPECT_EQ(h.logs->matching(std::string("[auth] final project_name=") + fx::kProjectName).size(), 1u);
  EXPECT_EQ(h.logs->matching("[auth] OAuth status=200 OK").size(), 1u);
  // Two listed projects mean the name had to be found by tenant id; the shortcut for a list with a
  // single entry cannot have supplied it.
  EXPECT_EQ(h.logs->matching("[auth] Framework API project count=2").size(), 1u);
  // The parentheses keep the OAuth status line above, which has none, out of this count.
  EXPECT_EQ(h.logs->matching("(status=200 OK)").size(), 1u);
  // The token request went out with the password in its JSON body and nothing else.
  auto seen = h.fake.requests();
  // Has to stop the test here, since front() on an empty list is undefined. The first request seen
  // is the one for the token.
  ASSERT_FALSE(seen.empty());
  json body = json::parse(seen.front().body);
  EXPECT_EQ(body["auth"]["tenantId"], fx::kTenant);
  EXPECT_EQ(body["auth"]["passwordCredentials"]["password"], fx::kPassword);
  EXPECT_EQ(*seen.front().header("content-type"), "application/json");
  no_secrets_logged();
}

// The description is used if it does not look like a code, otherwise the name, and the tenant id
// if both are empty. The project list is asked for only when the chosen text still looks like a
// code and both a group and an access key are present; if that yields nothing, the name from the
// token stays.
TEST_F(SignIn, ProjectNameRules) {
  const std::string T = fx::kTenant;
  std::string upper = T;
  // The cast to unsigned char is needed because toupper is undefined for negative char values. The
  // result is the tenant id in another case, used to show that ids are matched without regard to
  // case.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    // A nullptr here becomes a JSON null, which is how the row with the absent tenant is written.
    json tenant;
    bool with_key;
    json project_list;  // null: keep the fixture's
    // In the row that expects "Found", the first entry has the right id but a blank name, the
    // second has another id, and the third matches in upper case. A lone entry is taken even under
    // another id, so " Billing " gives "Billing", unless its name looks like a code, as the 16 hex
    // digits do.
    std::string expected;
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
    // Zero shows that the organisation lookup was never started, which the resulting name alone
    // could not prove.
    std::size_t oauth_requests;
  } cases[] = {
      {"plain name", {{"name", "web-prod"}, {"description", ""}, {"groupId", fx::kGroup}}, true, nullptr, "web-prod",
       {"[auth] resolved project_name=web-prod (from token)"}, {"skipping Framework API"}, 0},
      {"code-like name without group", {{"name", upper}, {"description", ""}}, false, nullptr, upper,
       {"[auth] no groupId, skipping Framework API",
        "looks_like_code(name)=true looks_like_code(desc)=true"}, {}, 0},
      {"code-like name without key", {{"name", upper}, {"groupId", fx::kGroup}}, false, nullptr, upper,
       {"[auth] no access key provided, skipping Framework API"}, {}, 0},
      {"description c_ code, name Shop", {{"name", "Shop"}, {"description", "c_a1-b2"}}, true, nullptr, "Shop", {}, {},
       0},
      {"description wins when not code", {{"name", "Shop"}, {"description", " Online Shop "}}, true, nullptr,
       "Online Shop", {}, {}, 0},
      {"both empty gives the tenant id", {{"name", ""}, {"description", ""}}, true, nullptr, T, {}, {}, 0},
      {"absent tenant gives the tenant id", nullptr, true, nullptr, T, {"[auth] raw tenant object: null"}, {}, 0},
      {"no match in two entries", {{"name", T}, {"groupId", fx::kGroup}}, true,
       {{"projectList", json::array({{{"iaasTenantId", "x"}, {"projectName", "A"}},
                                     {{"iaasTenantId", "y"}, {"projectName", "B"}}})}},
       T, {"[auth] no matching project name found from Framework API"}, {}, 1},
      {"single entry taken", {{"name", T}, {"groupId", fx::kGroup}}, true,
       {{"projectList", json::array({{{"iaasTenantId", "other"}, {"projectName", " Billing "}}})}}, "Billing",
       {"[auth] single project found: Billing"}, {}, 1},
      {"single code-like entry not taken", {{"name", T}, {"groupId", fx::kGroup}}, true,
       {{"projectList", json::array({{{"iaasTenantId", "other"}, {"projectName", "abcdef0123456789"}}})}}, T,
       {"[auth] no matching project name found from Framework API"}, {}, 1},
      {"matching entry with empty name passed over", {{"name", T}, {"groupId", fx::kGroup}}, true,
       {{"projectList", json::array({{{"iaasTenantId", T}, {"projectName", "  "}},
                                     {{"iaasTenantId", "zz"}, {"projectName", "Z"}},
                                     {{"iaasTenantId", upper}, {"projectName", "Found"}}})}},
       "Found", {"[auth] matched by iaasTenantId: Found", "[auth] project: iaasTenantId=zz name=Z"}, {}, 1},
      {"list not an array", {{"name", T}, {"groupId", fx::kGroup}}, true, {{"projectList", "none"}}, T,
       {"[auth] Framework API project count=0"}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Log lines and OAuth requests are compared as absolute counts, so a harness shared between
    // rows would carry over those of earlier rows.
    CloudHarness fresh;
    auto sp = peers::standard_project(fresh.hosts, fresh.fake.pki());
    sp.tenant = c.tenant;
    if (!c.project_list.is_null()) sp.project_list = c.project_list;
    peers::install_project(fresh.fake, fresh.hosts, sp);
    SignInRequest r{fx::kTenant, fx::kUser, fx::kPassword, "kr1", "public", std::nullopt, std::nullopt};
    if (c.with_key) {
      r.access_key_id = fx::kAccessKey;
      r.secret_key = fx::kSecretKey;
    }
    auto s = fresh.run(identity_login(r, fresh.access));
    // ASSERT leaves the whole test, so a failed login also ends the rows after it; going on would
    // read a session that does not exist.
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->project_name, c.expected);
    for (const auto& l : c.logged) EXPECT_EQ(fresh.logs->matching(l).size(), 1u) << l;
    for (const auto& l : c.not_logged) EXPECT_TRUE(fresh.logs->matching(l).empty()) << l;
    EXPECT_EQ(fresh.fake.count(fresh.hosts.oauth, "/oauth2/token/create"), c.oauth_requests);
  }
}

// The fake expects another secret than the one request() sends, so OAuth answers 401. Sign-in must
// still succeed, because the organisation lookup only improves the name, and the tenant id from
// the token is kept.
TEST_F(SignIn, OrganisationFailuresKeepTheTokenName) {
  install([](peers::FakeProject& p) { p.secret_key = "rotated"; });
  auto s = h.run(identity_login(request(), h.access));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->project_name, fx::kTenant);
  auto failed = h.logs->matching("[auth] OAuth failed: {\"error\":\"invalid_client\"}");
  ASSERT_EQ(failed.size(), 1u);
  // The failure is logged as a warning, in keeping with a login that goes on.
  EXPECT_NE(failed[0].find(" WARN tidewell_lib::auth]"), std::string::npos);
  EXPECT_EQ(h.logs->matching("[auth] OAuth status=401 Unauthorized").size(), 1u);
  // Without an OAuth token the project list must not be requested at all.
  EXPECT_EQ(h.fake.count(h.hosts.organization, std::string("/v1/organizations/") + fx::kGroup + "/projects"), 0u);
  no_secrets_logged();
}

TEST_F(SignIn, CatalogRules) {
  const std::string T = fx::kTenant;
  // A null region leaves the key out of the entry, while an empty string is sent as an empty
  // region; the catalog below uses both forms.
  auto ep = [](json region, std::string url) {
    json e = {{"publicURL", url}};
    if (!region.is_null()) e["region"] = region;
    return e;
  };
  const std::string net = "https://net.pub.vyr.test:9696";
  // Regions are compared without case, so KR1 serves kr1 and kr2 is passed over. Of the two usable
  // compute entries the later one, without a region, is expected. Types must be strings in the
  // exact case, so "Image" and 7 are ignored. An empty region is accepted for key-manager.
  json catalog = json::array({
      {{"type", "network"}, {"endpoints", json::array({ep("kr2", "https://wrong.example/"), ep("KR1", net + "/v2.0/")})}},
      {{"type", "compute"},
       {"endpoints", json::array({ep("kr1", "https://c1.example/v2/" + T + "/"), ep(nullptr, "https://c2.example/v2/" + T + "/")})}},
      {{"type", "Image"}, {"endpoints", json::array({ep("kr1", "https://ignored.example")})}},
      {{"type", 7}, {"endpoints", json::array({ep("kr1", "https://ignored.example")})}},
      {{"type", "key-manager"}, {"endpoints", json::array({ep("", "https://km.example:9311///")})}},
  });
  // Capturing the local catalog by reference works because install calls the tweak before it
  // returns.
  install([&](peers::FakeProject& p) {
    p.service_catalog = catalog;
    p.tenant = {{"name", "web-prod"}};
  });
  auto s = h.run(identity_login(request(false), h.access));
  ASSERT_TRUE(s) << s.error();
  // The version path and its slash are cut from the network URL, leaving scheme, host and port.
  EXPECT_EQ(s->network_endpoint, net);
  EXPECT_EQ(s->compute_endpoint, "https://c2.example/v2/" + T);
  // No catalog entry counted for image, so its URL is built from region and domain.
  EXPECT_EQ(s->image_endpoint, "https://kr1-api-image." + h.access.provider.public_domain);
  EXPECT_EQ(s->key_manager_endpoint, "https://km.example:9311");
}

TEST_F(SignIn, FallbacksWithoutCatalog) {
  struct Case {
    std::string cloud_type, region;
    // True when the table knows the pair. KR1 is not known, since here, unlike in the catalog,
    // case matters.
    bool regional;
  } cases[] = {
      {"public", "kr1", true},
      {"gov", "kr2", true},
      {"gov", "kr3", false},
      {"public", "KR1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cloud_type + " " + c.region);
    CloudHarness fresh;
    // The hosts are made for this row's domain and region, as the harness's default ones would not
    // fit the gov rows or the other regions.
    auto hosts = peers::hosts_for(fresh.fake.port(), c.cloud_type == "gov" ? kGovDomain : kPublicDomain, c.region);
    auto sp = peers::standard_project(hosts, fresh.fake.pki());
    sp.service_catalog = nullptr;
    sp.tenant = {{"name", "web-prod"}};
    peers::install_project(fresh.fake, hosts, sp);
    SignInRequest r{fx::kTenant, fx::kUser, fx::kPassword, c.region, c.cloud_type, std::nullopt, std::nullopt};
    auto s = fresh.run(identity_login(r, fresh.access));
    ASSERT_TRUE(s) << s.error();
    // The domains carry the port of this case's own provider.
    const std::string d =
        c.cloud_type == "gov" ? fresh.access.provider.gov_domain : fresh.access.provider.public_domain;
    EXPECT_EQ(s->region, c.region);
    EXPECT_EQ(s->network_endpoint, c.regional ? "https://" + c.region + "-api-network." + d : "");
    EXPECT_EQ(s->compute_endpoint, c.regional ? "https://" + c.region + "-api-compute." + d : "");
    EXPECT_EQ(s->block_storage_endpoint, "https://" + c.region + "-api-block-storage." + d);
    EXPECT_EQ(s->image_endpoint, "https://" + c.region + "-api-image." + d);
    EXPECT_EQ(s->key_manager_endpoint, "https://" + c.region + "-api-key-manager." + d);
  }
}

// Only the exact text "gov" selects the gov domain. "GOV" is kept in the session as given, signs
// in at the public service, finds no regional network and gets its image URL under the public
// domain.
TEST_F(SignIn, UpperCaseGovUsesThePublicIdentityService) {
  install([](peers::FakeProject& p) { p.tenant = {{"name", "web-prod"}}; p.service_catalog = nullptr; });
  SignInRequest r{fx::kTenant, fx::kUser, fx::kPassword, "kr1", "GOV", std::nullopt, std::nullopt};
  auto s = h.run(identity_login(r, h.access));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->cloud_type, "GOV");
  EXPECT_EQ(s->network_endpoint, "");
  EXPECT_EQ(s->image_endpoint, "https://kr1-api-image." + h.access.provider.public_domain);
}

TEST_F(SignIn, Failures) {
  install();
  // Wrong password: the status text and the identity service's body.
  SignInRequest wrong = request();
  wrong.password = "wrong";
  auto s = h.run(identity_login(wrong, h.access));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(),
            "[401 Unauthorized] "
            R"({"error":{"code":401,"message":"The request you have made requires authentication.","title":"Unauthorized"}})");

  // A long multi-byte body is cut to 200 bytes at a character boundary.
  std::string body;
  for (int i = 0; i < 100; ++i) body += "가";
  // The handler refers to body, which must stay alive and unchanged until the gov login is over.
  // The route sits on the gov host, so the logins to the public host are not affected.
  h.fake.route("POST", h.gov_hosts.identity, "/v2.0/tokens", [&](const peers::SeenRequest&) {
    peers::Reply r;
    r.status = 401;
    r.body = body;
    r.content_type = "text/plain; charset=utf-8";
    return r;
  });
  SignInRequest gov = request();
  gov.cloud_type = "gov";
  s = h.run(identity_login(gov, h.access));
  ASSERT_FALSE(s);
  std::string expected_body;
  // 66 characters take 198 bytes. A 67th would end at byte 201, past the limit of 200, so it is
  // dropped whole.
  for (int i = 0; i < 66; ++i) expected_body += "가";
  EXPECT_EQ(s.error(), "[401 Unauthorized] " + expected_body);

  // Transport failure: the client's own error text; a body that is not JSON: the reader's.
  peers::Fault reset;
  // A reset connection yields no HTTP status, so the error must not carry the bracketed status
  // prefix that the two refusals above have.
  reset.reset = true;
  h.fake.script(h.hosts.identity, "/v2.0/tokens", {reset});
  s = h.run(identity_login(request(), h.access));
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().empty());
  EXPECT_EQ(s.error().find('['), std::string::npos) << s.error();
  peers::Fault garbage;
  // Status 200 takes this reply past the status check, so the login fails only when the body is
  // parsed.
  garbage.status = 200;
  garbage.body = "<html>";
  h.fake.script(h.hosts.identity, "/v2.0/tokens", {garbage});
  s = h.run(identity_login(request(), h.access));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("parse error"), std::string::npos) << s.error();
  no_secrets_logged();
}
