/*
 * Registers routes on the fake provider that together play one sign-in session, with the replies
 * depending only on the request and fixed constants. The session value handed out at login is what
 * has_session looks for later, and the app key found in a products reply is what the peering
 * routes expect, either as a path segment or as the x-auth-token header. A client therefore has to
 * go through login, then products, then peerings.
 */
#pragma once
// The provider's web console as the fake provider serves it to a real browser: a
// sign-in page whose button sets the session cookie and moves to the project page,
// the project page with its infrastructure frame on the kr2 network host, the
// console's own API (projects, products) and the network hosts' peering lists. Every
// API route answers 401 unless the request carries the session cookie.

#include "console/console_harness.h"

#include <nlohmann/json.hpp>

namespace halvane::console::testing {

inline constexpr const char* kSession = "sess-7f3a";
inline constexpr const char* kAppKey = "APPKEY-secret-91";

// The cookie is searched for anywhere in the header, because the browser also sends the "lang"
// cookie set by the sign-in page. A request without a cookie header counts as signed out.
inline bool has_session(const peers::SeenRequest& r) {
  const std::string* c = r.header("cookie");
  return c && c->find(std::string("QIAMSID=") + kSession) != std::string::npos;
}

// The content type stays at the default of Reply; html() builds on this and overrides it.
inline peers::Reply json_reply(int status, std::string body) {
  peers::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
inline peers::Reply html(std::string body) {
  auto r = json_reply(200, std::move(body));
  r.content_type = "text/html";
  return r;
}
inline peers::Reply unauthorised() { return json_reply(401, R"({"message":"login required"})"); }

// The port is read once here and becomes part of the frame's address. Handlers run after this
// function has returned, so the one that needs kr2 and port captures copies.
inline void install_console_site(peers::FakeProvider& fake) {
  const std::string port = std::to_string(fake.port());
  const std::string console = kConsoleHost;
  const std::string kr2 = std::string("kr2-api-network.") + kPublicDomain;
  fake.route("GET", console, "/", [](const peers::SeenRequest&) {
    // The move to the project page waits for the login reply, since by then the browser has stored
    // the session cookie; navigating earlier could meet the 401.
    return html(R"HTML(<html><body><button id="login" onclick="document.cookie='lang=ko; path=/'; fetch('/login',{method:'POST'}).then(()=>{location.href='/org/ORG1/project/PRJ1/'})">Sign in</button></body></html>)HTML");
  });
  fake.route("POST", console, "/login", [](const peers::SeenRequest&) {
    peers::Reply r{200, "{}", "application/json", {}};
    // HttpOnly hides the cookie from page scripts. Without a Domain attribute the browser returns
    // it to the console host only, so a client calling the peering routes on the kr2 host has to
    // attach it itself.
    r.headers.push_back({"Set-Cookie", std::string("QIAMSID=") + kSession + "; Path=/; Secure; HttpOnly"});
    return r;
  });
  fake.route("GET", console, "/org/ORG1/project/PRJ1/", [kr2, port](const peers::SeenRequest& r) {
    if (!has_session(r)) return unauthorised();
    return html("<html><body><h1>Project</h1><iframe src=\"https://" + kr2 + ":" + port +
                "/iaas-console/index.html\"></iframe></body></html>");
  });
  // No session is asked for here, because the browser doesn't send the console's host-only cookie
  // to this host.
  fake.route("GET", kr2, "/iaas-console/index.html", [](const peers::SeenRequest&) { return html("<p>network</p>"); });
  fake.route("GET", console, "/api/cab/v5.0/organizations/ORG1/projects?page=1&limit=1000",
             [](const peers::SeenRequest& r) {
               if (!has_session(r)) return unauthorised();
               return json_reply(200,
                                   R"({"projectList":[{"projectId":"PRJ1","projectName":"Alpha"},
                                                      {"projectId":"PRJ2","projectName":"Beta"}]})");
             });
  fake.route("GET", console, "/api/cab/v5.0/projects/PRJ1/products", [](const peers::SeenRequest& r) {
    if (!has_session(r)) return unauthorised();
    // The first product is a decoy: taking its key "x" would lead to a peerings path that isn't
    // the one registered below.
    return json_reply(200, std::string(R"({"products":[{"productId":"other","appKey":"x"},{"productId":"IYNgjNOp","appKey":")") +
                                 kAppKey + R"("}]})");
  });
  fake.route("GET", console, "/api/cab/v5.0/projects/PRJ2/products", [](const peers::SeenRequest& r) {
    if (!has_session(r)) return unauthorised();
    // The second project has no infrastructure product, so infra_app_key finds nothing for it.
    return json_reply(200, R"({"products":[{"productId":"storage","appKey":"y"}]})");
  });
  fake.route("GET", kr2, std::string("/iaas-console/v2.0/appkeys/") + kAppKey + "/peerings",
             [](const peers::SeenRequest& r) {
               if (!has_session(r)) return unauthorised();
               return json_reply(200, R"({"peeringList":[{"peeringId":"pc-1","peeringName":"to-shared",
                   "localVpc":{"vpcId":"vpc-a"},"peerVpc":{"vpcId":"vpc-b"},"peeringStatus":"ACTIVE","tenantId":"T1"}]})");
             });
  // The Edge command's own routes.
  fake.route("GET", console, "/api/v1/organizations/ORG1/projects/PRJ1/products", [](const peers::SeenRequest& r) {
    if (!has_session(r)) return unauthorised();
    // Both entries have the same product id, but the first key is the number 5, so the reader must
    // go on to the entry whose key is a string.
    return json_reply(200, std::string(R"({"products":[{"productId":"Infrastructure","appKey":5},{"productId":"Infrastructure","appKey":")") +
                                 kAppKey + R"("}]})");
  });
  fake.route("GET", kr2, "/v2.0/peerings?fields=id,name,local_vpc_id,peer_vpc_id,peer_tenant_id,state",
             [](const peers::SeenRequest& r) {
               const std::string* token = r.header("x-auth-token");
               // The token and the session cookie are both required; either one alone gets the
               // 401.
               if (!token || *token != kAppKey || !has_session(r)) return unauthorised();
               // The second peering has only an id and a numeric state, so peering_entry turns its
               // other fields, and the state, into empty strings.
               return json_reply(200, R"({"peerings":[{"id":"pc-1","name":"to-shared","local_vpc_id":"vpc-a",
                   "peer_vpc_id":"vpc-b","peer_tenant_id":"T9","state":"ACTIVE"},{"id":"pc-2","state":5}]})");
             });
}

}  // namespace halvane::console::testing
