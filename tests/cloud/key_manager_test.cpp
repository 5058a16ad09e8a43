// Key-manager requests and certificate reading: candidate URLs, where the token may
// go, the certificate lookup of a listener and the certificate texts it reads.

#include "cloud_harness.h"

#include "cloud/certificate.h"
#include "cloud/key_manager.h"
#include "cloud/loadbalancer_collectors.h"

#include <gtest/gtest.h>

using namespace halvane;
using namespace halvane::cloud;
using namespace halvane::cloud::testing;
using nlohmann::json;
namespace fx = halvane::peers::fixture;
namespace ids = halvane::peers::fixture::ids;

namespace {

// Each test gets a fresh instance, so routes, request counts, logs and permits start anew. A test
// calls install() before it looks anything up; until then the fake has no project to serve.
class KeyManager : public ::testing::Test {
 protected:
  // The tweak runs after the standard project is built and before it is installed, so what it adds
  // is part of what the fake serves. An empty std::function is skipped, since calling one throws.
  void install(const std::function<void(peers::FakeProject&)>& tweak = {}) {
    fake_project = peers::standard_project(h.hosts, h.fake.pki());
    if (tweak) tweak(fake_project);
    peers::install_project(h.fake, h.hosts, fake_project);
  }
  std::string km(const std::string& target = "") const { return h.hosts.base(h.hosts.key_manager) + target; }
  // Runs the coroutine to its end and returns the listener it hands back, so callers check only
  // the certificate fields. The name matters when a lookup fails: it is what the log line shows in
  // brackets.
  model::LBListener lookup(const std::string& ref, const std::string& name = "https-443") {
    model::LBListener l;
    l.id = ids::listener1;
    l.name = name;
    auto ctx = h.context();
    return h.run(lookup_listener_certificate(ctx, l, ref));
  }
  CloudHarness h;
  peers::FakeProject fake_project;
};

}  // namespace

TEST(KeyManagerUrls, CandidatesAndTrustedHosts) {
  ProviderConfig cfg;
  cfg.public_domain = "pub.vyr.test";
  cfg.gov_domain = "gov.vyr.test";
  AuthSession s;
  s.region = "kr1";
  s.cloud_type = "public";
  s.key_manager_endpoint = "https://km.catalog.test:9311";
  // Built from the region, a fixed middle part and the domain of the cloud type: "kr1" +
  // "-api-key-manager." + "pub.vyr.test".
  const std::string regional = "https://kr1-api-key-manager.pub.vyr.test";
  struct Case {
    std::string url;
    // Order counts: the URL as given, then the same path and query on the session's endpoint, then
    // on the regional host. An empty URL gives no candidates, and text that does not parse as a
    // URL is returned alone because it has no path to carry over.
    std::vector<std::string> candidates;
  } cases[] = {
      {"https://kms.internal.test/v1/containers/abc?x=1",
       {"https://kms.internal.test/v1/containers/abc?x=1", "https://km.catalog.test:9311/v1/containers/abc?x=1",
        regional + "/v1/containers/abc?x=1"}},
      // Already on the session's endpoint: not requested twice.
      {"https://km.catalog.test:9311/v1/secrets/s1", {"https://km.catalog.test:9311/v1/secrets/s1", regional + "/v1/secrets/s1"}},
      {"", {}},
      {"not a url", {"not a url"}},
  };
  for (const auto& c : cases) EXPECT_EQ(key_manager_url_candidates(s, cfg, c.url), c.candidates) << c.url;

  AuthSession gov = s;
  // The upper-case spelling still has to select gov_domain instead of public_domain.
  gov.cloud_type = "GOV";
  EXPECT_EQ(regional_key_manager_host(gov, cfg), "https://kr1-api-key-manager.gov.vyr.test");

  // Trust compares scheme, whole host and port. An explicit ":443" equals the https default, so it
  // matches the regional host, while http, port 9312 or a host that merely begins with the trusted
  // name does not.
  struct Trust {
    std::string url;
    bool trusted;
  } trust[] = {
      {"https://km.catalog.test:9311/v1/containers/a", true},
      {regional + "/v1/containers/a", true},
      {regional + ":443/v1/containers/a", true},
      {"http://km.catalog.test:9311/v1/containers/a", false},
      {"https://km.catalog.test:9312/v1/containers/a", false},
      {"https://kms.internal.test/v1/containers/a", false},
      {"https://km.catalog.test.evil.example/v1/containers/a", false},
      {"garbage", false},
  };
  for (const auto& t : trust) EXPECT_EQ(is_trusted_key_manager_url(s, cfg, t.url), t.trusted) << t.url;
}

TEST(CertificateText, SummariesOfFixtures) {
  peers::TestPki pki({"localhost"});
  // Certificates are issued from three parts: alternative names, common names and the end of
  // validity. The common name counts only when there are no alternative names, which is why
  // "ignored.example" must not show up. Two-digit years split at 50: "49..." reads as 2049 and
  // "50..." as 1950.
  struct Case {
    std::string name;
    std::string text;
    std::string names;
    std::string expiry;
  } cases[] = {
      {"SAN list in order, duplicates dropped",
       pki.issue_pem({{"shop.example", "api.example", "shop.example"}, {"ignored.example"}, "20270315000000Z"}),
       "shop.example, api.example", "2027-03-15"},
      {"common name only", pki.issue_pem({{}, {"portal.example"}, "491231235959Z"}), "portal.example", "2049-12-31"},
      {"UTCTime of the last century", pki.issue_pem({{"old.example"}, {}, "500101000000Z"}), "old.example",
       "1950-01-01"},
      {"GeneralizedTime beyond 2049", pki.issue_pem({{"far.example"}, {}, "20600229120000Z"}), "far.example",
       "2060-02-29"},
      {"PEM among other text",
       "subject=...\r\n" + pki.issue_pem({{"a.example"}, {}, "20300101000000Z"}) + "trailer\n", "a.example",
       "2030-01-01"},
      {"raw DER is no PEM", pki.issue_der({{"der.example"}, {}, "20300101000000Z"}), "", ""},
      {"no certificate", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n", "", ""},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Text without a readable certificate is not an error here: both fields come back empty, and
    // callers have to test for that.
    auto s = read_certificate_summary(c.text);
    EXPECT_EQ(s.names, c.names);
    EXPECT_EQ(s.expiry, c.expiry);
  }
}

TEST_F(KeyManager, FixtureListenerGetsNameDomainsAndExpiry) {
  install();
  auto l = lookup(km("/v1/containers/" + ids::container1));
  EXPECT_EQ(l.cert_name, "shop-cert");
  EXPECT_EQ(l.cert_domain, "shop.example, api.example");
  EXPECT_EQ(l.cert_expiry, "2026-03-27");
  // "application/pkix-cert" is refused by this secret (406), "text/plain" answers.
  auto seen = h.fake.requests();
  std::vector<std::string> accepts;
  // A request without the header is recorded as an empty string, so it shows up as a mismatch in
  // the comparison instead of dereferencing a null pointer.
  for (const auto& r : seen)
    if (r.target.ends_with("/payload")) accepts.push_back(r.header("accept") ? *r.header("accept") : "");
  EXPECT_EQ(accepts, (std::vector<std::string>{"application/pkix-cert", "text/plain"}));
  for (const auto& r : seen) {
    // ASSERT and not EXPECT, because the next line dereferences the header.
    ASSERT_TRUE(r.header("x-auth-token"));
    EXPECT_EQ(*r.header("x-auth-token"), fx::kToken);
  }
}

TEST_F(KeyManager, PayloadFormsAndExpiryFromTheCertificate) {
  // The route handlers below capture these strings by reference and run during the lookups, so the
  // strings have to stay alive until the last lookup has returned.
  const std::string pem = h.fake.pki().issue_pem({{"pay.example", "www.pay.example"}, {}, "20281130000000Z"});
  const std::string der = h.fake.pki().issue_der({{"der.example"}, {}, "20281130000000Z"});
  install([&](peers::FakeProject& p) {
    // The entry named "Certificate" stands first but must be passed over: the name is matched with
    // its case. The right reference already ends in "/payload/", which tests that the suffix is
    // not added again.
    p.key_manager["/v1/containers/c-json"] = {
        {"name", ""},
        {"secret_refs", json::array({{{"name", "Certificate"}, {"secret_ref", km("/v1/secrets/wrong")}},
                                     {{"name", "certificate"}, {"secret_ref", km("/v1/secrets/s-json/payload/")}}})}};
    // This reference has no "/payload" suffix, so the lookup has to add it to reach the route
    // below.
    p.key_manager["/v1/containers/c-der"] = {
        {"name", "der-cert"}, {"secret_refs", json::array({{{"name", "certificate"}, {"secret_ref", km("/v1/secrets/s-der")}}})}};
  });
  // The secret answers its payload as JSON holding the PEM.
  h.fake.route("GET", h.hosts.key_manager, "/v1/secrets/s-json/payload", [&](const peers::SeenRequest&) {
    peers::Reply r;
    r.body = json{{"payload", pem}}.dump();
    return r;
  });
  // A DER answer to "application/pkix-cert", PEM text to "text/plain".
  h.fake.route("GET", h.hosts.key_manager, "/v1/secrets/s-der/payload", [&](const peers::SeenRequest& req) {
    peers::Reply r;
    const std::string* accept = req.header("accept");
    if (accept && *accept == "application/pkix-cert") {
      r.body = der;
      r.content_type = "application/pkix-cert";
    } else {
      r.body = h.fake.pki().issue_pem({{"der.example"}, {}, "20281130000000Z"});
      r.content_type = "text/plain";
    }
    return r;
  });

  auto l = lookup(km("/v1/containers/c-json"));
  // No metadata answered, so the date is the certificate's; an empty container name
  // takes the first host name.
  EXPECT_EQ(l.cert_domain, "pay.example, www.pay.example");
  EXPECT_EQ(l.cert_name, "pay.example");
  EXPECT_EQ(l.cert_expiry, "2028-11-30");
  // "/payload/" is requested without its slash and without a second "/payload".
  EXPECT_EQ(h.fake.count(h.hosts.key_manager, "/v1/secrets/s-json/payload/payload"), 0u);
  EXPECT_EQ(h.fake.count(h.hosts.key_manager, "/v1/secrets/wrong"), 0u);

  auto d = lookup(km("/v1/containers/c-der"));
  EXPECT_EQ(d.cert_name, "der-cert");
  EXPECT_EQ(d.cert_domain, "der.example");
  EXPECT_EQ(d.cert_expiry, "2028-11-30");
  // Two requests, because the DER answer to the first yields no names; the lookup then asks again
  // for text and reads the PEM.
  EXPECT_EQ(h.fake.count(h.hosts.key_manager, "/v1/secrets/s-der/payload"), 2u);
}

TEST_F(KeyManager, TokenGoesOnlyToTrustedHosts) {
  install();
  // Anything on the internal host would receive the token.
  for (const std::string& target : {"/v1/containers/" + ids::container1, "/v1/secrets/" + ids::secret1})
    h.fake.route("GET", "kms.internal.test", target, [](const peers::SeenRequest&) { return peers::Reply{}; });
  // Carries the fake's port, so that a request to this host could reach the routes above and be
  // counted.
  const std::string internal = "https://kms.internal.test:" + std::to_string(h.fake.port());
  auto l = lookup(internal + "/v1/containers/" + ids::container1);
  // The rebuilt candidates on the key-manager host are what answered.
  EXPECT_EQ(l.cert_name, "shop-cert");
  EXPECT_EQ(l.cert_domain, "shop.example, api.example");
  EXPECT_EQ(h.fake.count("kms.internal.test", "/v1/containers/" + ids::container1), 0u);

  auto ctx = h.context();
  // Right host and port but plain http, so this URL itself is not trusted and must not get the
  // token.
  auto plain = h.run(key_manager_get_json(ctx, "http://" + h.hosts.key_manager + ":" + std::to_string(h.fake.port()) +
                                                   "/v1/containers/" + ids::container1));
  ASSERT_TRUE(plain) << plain.error();  // the https candidate on the same path answered
  auto seen = h.fake.requests();
  // Covers the whole test so far, secrets as well as containers, where the count above looks at
  // one path.
  for (const auto& r : seen) EXPECT_NE(r.host, "kms.internal.test");

  auto refused = h.run(key_manager_get_json(ctx, internal + "/v1/containers/none"));
  ASSERT_FALSE(refused);
  // The message lists each candidate as URL, arrow and reason, joined by " | ". The refused host
  // appears with its own reason instead of an HTTP status. Only the start is compared, as the text
  // after the 404 is not fixed here.
  EXPECT_TRUE(refused.error().starts_with("Key Manager JSON request failed: " + internal +
                                          "/v1/containers/none -> " + std::string(kUntrustedKeyManagerHost) + " | " +
                                          km("/v1/containers/none") + " -> 404 Not Found "))
      << refused.error();
}

TEST_F(KeyManager, ContainerThatNoCandidateAnswersIsLoggedOnce) {
  install();
  auto l = lookup(km("/v1/containers/0123456789abcdef"), "edge-443");
  // With no container to name the certificate, the first eight characters of the id stand in:
  // "0123456789abcdef" becomes "01234567".
  EXPECT_EQ(l.cert_name, "ref:01234567");
  EXPECT_EQ(l.cert_domain, "");
  EXPECT_EQ(l.cert_expiry, "");
  auto warned = h.logs->matching("certificate fetch failed [edge-443]: container lookup failed: ");
  // One warning for the whole lookup, however many URLs were tried; the separate failures are
  // joined inside it.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find(" WARN tidewell_lib::collector::loadbalancer]"), std::string::npos);
  // The three container URLs each failed with their own message.
  std::size_t failures = 0;
  // Stepping p by one moves past the start of the last match, without which find would return the
  // same position for ever.
  for (std::size_t p = 0; (p = warned[0].find("Key Manager JSON request failed: ", p)) != std::string::npos; ++p)
    ++failures;
  EXPECT_EQ(failures, 3u);

  // The fallback name counts characters, not bytes.
  const std::string internal = "https://kms.internal.test:" + std::to_string(h.fake.port());
  auto k = lookup(internal + "/v1/containers/가나다라마바사아자차");
  // The id has ten syllables of three UTF-8 bytes each. Eight are kept, which is 24 bytes; a cut
  // after eight bytes would split the third syllable.
  EXPECT_EQ(k.cert_name, "ref:가나다라마바사아");
}

TEST_F(KeyManager, PermitIsReturnedOnceTheHeadArrives) {
  install();
  // The checks below must fall inside this limit, counted from the request's start,
  // even on a loaded machine; the call then ends on it.
  h.access.timings.key_manager = std::chrono::milliseconds(8000);
  peers::Fault stall;
  stall.stall = true;
  h.fake.script(h.hosts.key_manager, "/v1/containers/" + ids::container1, {stall});
  auto ctx = h.context();
  // Started on the harness's executor with a future, so the test thread can watch the permits
  // while the request is still open.
  auto call = asio::co_spawn(h.rt.executor(),
                             optional_of(key_manager_get_json(ctx, km("/v1/containers/" + ids::container1))),
                             asio::use_future);
  // The body is still owed while the permit is already back.
  ASSERT_TRUE(eventually([&] {
    // Six free permits alone would also be true before the request began, so the check also needs
    // the request to have arrived and to be still in flight.
    return h.fake.in_flight() == 1 && h.fake.count(h.hosts.key_manager, "/v1/containers/" + ids::container1) == 1 &&
           h.app.api_limiter->available() == 6;
  }));
  // A zero wait only polls. The timeout status proves that the permit did not come back merely
  // because the call had ended.
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Well above the 8-second limit, so a call that never ends fails the test instead of blocking
  // it.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto got = *call.get();
  ASSERT_FALSE(got);
  // Running out of time inside the body is reported as a parse error of the incomplete JSON, not
  // as a failed request.
  EXPECT_NE(got.error().find(" -> json parse error: "), std::string::npos) << got.error();
}
