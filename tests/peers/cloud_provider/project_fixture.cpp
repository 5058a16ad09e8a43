/*
 * Builds the fake cloud project that the tests read over HTTP, as JSON documents keyed by request
 * target together with the credentials that guard them. The server's port has to be known first,
 * because hosts_for puts it into a ProviderHosts and the catalog and secret URLs are made from
 * that. standard_project then returns a small project whose documents refer to one another by id,
 * and large_project generates similar documents in loops sized by LargeCounts. install_project
 * copies the finished project and registers a handler per target. A client posts the credentials,
 * gets a token and the service catalog, and sends the token as X-Auth-Token on its later calls,
 * while the OAuth token opens only the project list.
 */
#include "peers/cloud_provider/project_fixture.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

namespace halvane::peers {

using nlohmann::json;

namespace {

// Encodes to padded base64 without line breaks, for the Basic header that the OAuth route expects.
std::string b64(const std::string& in) {
  // Each started group of 3 input bytes becomes 4 characters, so 4 bytes need 4 * ((4 + 2) / 3) =
  // 8. EVP_EncodeBlock also writes a closing NUL after them, which lands on the string's own
  // terminator and needs no extra room.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  // The returned length leaves out the NUL. Empty input gives 0 and so an empty string.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Leaves content_type at the default of Reply, application/json. The payload route does not use
// this helper for its successful answer, since it sends raw text under another type.
Reply json_reply(int status, const json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

// The answer to a wrong login on the token route and to a missing or wrong X-Auth-Token on the
// other routes. The OAuth and project list routes build their own 401 bodies in a different shape.
Reply unauthorized() {
  return json_reply(401, {{"error",
                           {{"message", "The request you have made requires authentication."},
                            {"code", 401},
                            {"title", "Unauthorized"}}}});
}

bool accepts(const SeenRequest& r, const Payload& p) {
  const std::string* accept = r.header("accept");
  if (!accept) return true;
  if (accept->find("*/*") != std::string::npos) return true;
  for (const auto& a : p.accepts)
    if (accept->find(a) != std::string::npos) return true;
  return false;
}

// Readable UUID-shaped ids: kind number and serial in the last groups.
std::string uid(int kind, int n) {
  // Both numbers are printed in hexadecimal, the kind in the first group and the serial in the
  // last: uid(4, 2) gives 5a000004-7e1a-4c2b-9d3e-000000000002. The text is 36 characters long, so
  // 40 bytes hold it with its NUL. Equal arguments give equal ids, which lets separate documents
  // refer to the same object without sharing a variable.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-7e1a-4c2b-9d3e-%012x", 0x5a000000 + kind, n);
  return buf;
}

}  // namespace

// The result has no trailing slash, so callers append a path that starts with one. The port is
// written out even if it is the https default, because the server listens on an ephemeral port.
std::string ProviderHosts::base(const std::string& host) const { return "https://" + host + ":" + std::to_string(port); }

// The list is written by hand: a host added to ProviderHosts must be added here too, or code that
// walks this list will miss it.
std::vector<std::string> ProviderHosts::all() const {
  return {identity, oauth, organization, network, compute, image, block_storage, key_manager};
}

// Identity, OAuth and organization hosts are shared by all regions and carry no region prefix; the
// other five start with it. The region is used exactly as given, so "kr1" and "example.test" yield
// "kr1-api-network.example.test".
ProviderHosts hosts_for(std::uint16_t port, const std::string& domain, const std::string& region) {
  ProviderHosts h;
  h.port = port;
  h.identity = "api-identity." + domain;
  h.oauth = "oauth." + domain;
  h.organization = "organization." + domain;
  h.network = region + "-api-network." + domain;
  h.compute = region + "-api-compute." + domain;
  h.image = region + "-api-image." + domain;
  h.block_storage = region + "-api-block-storage." + domain;
  h.key_manager = region + "-api-key-manager." + domain;
  return h;
}

// The catalog that the token answer carries, from which a client learns where each service lives.
// Block storage has no entry, although install_project serves documents on that host, so the host
// can't be found through the catalog.
json standard_catalog(const ProviderHosts& h, const std::string& tenant, const std::string& region) {
  auto entry = [&](const std::string& type, const std::string& name, const std::string& url) {
    return json{{"type", type},
                {"name", name},
                {"endpoints", json::array({{{"region", region}, {"publicURL", url}, {"id", "ep-" + type}}})}};
  };
  // The URLs end in different ways: identity and network include a version, compute includes
  // version and tenant, the key manager has only a slash and image has nothing after the port. A
  // client has to cope with each form when it joins a path to them.
  json cat = json::array();
  cat.push_back(entry("identity", "keystone", h.base(h.identity) + "/v2.0/"));
  cat.push_back(entry("network", "neutron", h.base(h.network) + "/v2.0/"));
  cat.push_back(entry("compute", "nova", h.base(h.compute) + "/v2/" + tenant + "/"));
  cat.push_back(entry("image", "glance", h.base(h.image)));
  cat.push_back(entry("key-manager", "barbican", h.base(h.key_manager) + "/"));
  return cat;
}

// Registers the routes of one project. Targets are fixed at this moment, so later changes to the
// caller's FakeProject have no effect on what is served.
void install_project(FakeProvider& fake, const ProviderHosts& h, const FakeProject& fake_project) {
  // The handlers run on the server's threads and may outlive the caller's object, so they share
  // ownership of one copy. It is const, which lets them read it at the same time without a lock.
  auto s = std::make_shared<const FakeProject>(fake_project);

  // Parsing with exceptions turned off turns malformed JSON into a discarded value. That is not an
  // object, so auth stays null and the request ends in a 401 like any wrong login.
  fake.route("POST", h.identity, "/v2.0/tokens", [s](const SeenRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    const json* auth = body.is_object() && body.contains("auth") ? &body["auth"] : nullptr;
    // The order of the tests matters. auth points to a const value, where [] can't insert a
    // missing key, so contains must confirm passwordCredentials before the two lookups into it.
    // The tenant has to match as well as name and password.
    bool ok = auth && auth->value("tenantId", "") == s->tenant_id && auth->contains("passwordCredentials") &&
              (*auth)["passwordCredentials"].value("username", "") == s->username &&
              (*auth)["passwordCredentials"].value("password", "") == s->password;
    if (!ok) return unauthorized();
    return json_reply(200, {{"access",
                             {{"token", {{"id", s->token}, {"expires", "2031-01-01T00:00:00Z"}, {"tenant", s->tenant}}},
                              {"serviceCatalog", s->service_catalog},
                              {"user", {{"id", "u-0001"}, {"name", s->username}}}}}});
  });

  // The client authenticates with Basic credentials made of key id, colon and secret. The form
  // body is compared as a whole, so an extra parameter such as a scope is refused with 401 too.
  fake.route("POST", h.oauth, "/oauth2/token/create", [s](const SeenRequest& r) {
    const std::string* auth = r.header("authorization");
    if (!auth || *auth != "Basic " + b64(s->access_key_id + ":" + s->secret_key) ||
        r.body != "grant_type=client_credentials")
      return json_reply(401, {{"error", "invalid_client"}});
    return json_reply(200, {{"access_token", s->oauth_token}, {"token_type", "Bearer"}, {"expires_in", 3600}});
  });

  // Takes the OAuth bearer token, in a header of its own, and not the identity token of the other
  // services. The group id is part of the target, so asking for another group finds no route and
  // gets 404.
  fake.route("GET", h.organization, "/v1/organizations/" + fake_project.group_id + "/projects", [s](const SeenRequest& r) {
    const std::string* auth = r.header("x-vyr-authorization");
    if (!auth || *auth != "Bearer " + s->oauth_token) return json_reply(401, {{"message", "invalid token"}});
    return json_reply(200, s->project_list);
  });

  // Registers a GET for each document on one host, all guarded by the identity token. The lambda
  // captures the locals by reference and is only used inside this function; the handlers it
  // creates hold their own copies.
  auto api = [&](const std::string& host, const std::map<std::string, json>& docs) {
    for (const auto& [target, doc] : docs) {
      // The document is serialized once here and not per request, which keeps the cost of
      // answering low for the big lists of large_project. The map key is the full target, so a
      // query string in it has to match exactly.
      fake.route("GET", host, target, [s, body = doc.dump()](const SeenRequest& r) {
        const std::string* token = r.header("x-auth-token");
        if (!token || *token != s->token) return unauthorized();
        Reply rep;
        rep.body = body;
        return rep;
      });
    }
  };
  api(h.network, fake_project.network);
  api(h.compute, fake_project.compute);
  api(h.image, fake_project.image);
  api(h.block_storage, fake_project.block_storage);
  api(h.key_manager, fake_project.key_manager);
  // Only servers with an entry in console_output get an action route. The same request for another
  // server finds no route and gets 404.
  for (const auto& [server, text] : fake_project.console_output) {
    fake.route("POST", h.compute, "/v2/" + fake_project.tenant_id + "/servers/" + server + "/action",
               [s, text](const SeenRequest& r) {
                 const std::string* token = r.header("x-auth-token");
                 if (!token || *token != s->token) return unauthorized();
                 json body = json::parse(r.body, nullptr, false);
                 // Other server actions would share this target and differ only in the body, so
                 // the body picks the action. Anything but an object under os-getConsoleOutput,
                 // including broken JSON, gets 400.
                 const json* action =
                     body.is_object() && body.contains("os-getConsoleOutput") ? &body["os-getConsoleOutput"] : nullptr;
                 if (!action || !action->is_object())
                   return json_reply(400, {{"badRequest", {{"code", 400}, {"message", "Invalid request body"}}}});
                 // The last `length` lines, as the compute service cuts them.
                 std::vector<std::string> lines;
                 // Cuts the text into lines that keep their newline, so joining them gives back
                 // the same bytes. A last piece without a newline counts as a line, and a final
                 // newline does not add an empty one: "a\nb\nc" becomes "a\n", "b\n" and "c".
                 std::size_t from = 0;
                 while (from < text.size()) {
                   auto nl = text.find('\n', from);
                   std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
                   lines.push_back(text.substr(from, end - from));
                   from = end;
                 }
                 // Without a length, or with one that is not an integer (null or a string), the
                 // whole text is returned. A length above the number of lines is capped to it, and
                 // 0 gives an empty output.
                 std::size_t keep = lines.size();
                 if (action->contains("length") && (*action)["length"].is_number_integer())
                   keep = std::min<std::size_t>(keep, (*action)["length"].get<std::size_t>());
                 std::string out;
                 // keep never exceeds the number of lines, so the unsigned subtraction can't wrap.
                 // For the console text of standard_project, which has 4 lines, a length of 2
                 // starts at index 2 and returns the blank line and the login prompt.
                 for (std::size_t i = lines.size() - keep; i < lines.size(); ++i) out += lines[i];
                 return json_reply(200, {{"output", out}});
               });
  }
  // Secret payloads are separate from the JSON documents because they are sent as raw text with
  // their own content type. The token is tested before the Accept header, so a request that fails
  // both gets 401, not 406.
  for (const auto& [target, payload] : fake_project.payloads) {
    fake.route("GET", h.key_manager, target, [s, payload](const SeenRequest& r) {
      const std::string* token = r.header("x-auth-token");
      if (!token || *token != s->token) return unauthorized();
      if (!accepts(r, payload))
        return json_reply(406, {{"code", 406}, {"title", "Not Acceptable"}, {"description", "Unsupported Accept"}});
      Reply rep;
      rep.body = payload.body;
      rep.content_type = payload.content_type;
      return rep;
    });
  }
}

namespace fixture::ids {
// Each kind of object has its own first argument, so ids of different kinds can't collide.
// large_project calls uid with the same kind numbers but starts at serial 0, so its second VPC has
// the id of vpc1. These strings are filled in during static initialization, so initializers of
// globals in other source files must not read them.
const std::string vpc1 = uid(1, 1);
const std::string vpc2 = uid(1, 2);
const std::string sub1 = uid(2, 1);
const std::string sub2 = uid(2, 2);
const std::string sub3 = uid(2, 3);
const std::string rt1 = uid(3, 1);
const std::string rt2 = uid(3, 2);
const std::string port1 = uid(4, 1);
const std::string port2 = uid(4, 2);
const std::string port3 = uid(4, 3);
const std::string port4 = uid(4, 4);
const std::string sg1 = uid(5, 1);
const std::string sg2 = uid(5, 2);
const std::string sg3 = uid(5, 3);
const std::string fip1 = uid(6, 1);
const std::string fip2 = uid(6, 2);
const std::string peer1 = uid(7, 1);
const std::string nat1 = uid(8, 1);
const std::string acl1 = uid(9, 1);
const std::string igw1 = uid(10, 1);
// Shares its kind with the internet gateways and is kept apart by the serial alone; 99 appears as
// 63 at the end of the id.
const std::string ext_net = uid(10, 99);
const std::string hub1 = uid(11, 1);
const std::string sgw1 = uid(12, 1);
const std::string cgw1 = uid(13, 1);
const std::string lb1 = uid(14, 1);
const std::string listener1 = uid(15, 1);
const std::string listener2 = uid(15, 2);
const std::string pool1 = uid(16, 1);
const std::string member1 = uid(17, 1);
const std::string member2 = uid(17, 2);
const std::string srv1 = uid(18, 1);
const std::string srv2 = uid(18, 2);
const std::string srv3 = uid(18, 3);
const std::string img1 = uid(19, 1);
const std::string img2 = uid(19, 2);
const std::string vol1 = uid(20, 1);
const std::string vol2 = uid(20, 2);
const std::string container1 = uid(21, 1);
const std::string secret1 = uid(22, 1);
const std::string secret_key1 = uid(22, 2);
}  // namespace fixture::ids

// Returns a project small enough to check by hand: two VPCs, three subnets and three servers.
// Addresses, ids and names recur across the documents, so changing one here usually means changing
// it in the lists that refer to it.
FakeProject standard_project(const ProviderHosts& h, const TestPki& pki) {
  using namespace fixture::ids;
  FakeProject p;
  p.tenant_id = fixture::kTenant;
  p.username = fixture::kUser;
  p.password = fixture::kPassword;
  p.token = fixture::kToken;
  p.tenant = {{"id", p.tenant_id}, {"name", p.tenant_id}, {"description", ""}, {"groupId", fixture::kGroup},
              {"enabled", true}};
  // The region is in upper case here and in lower case in large_project, so a client that compares
  // region names by exact case will match only one of the two catalogs.
  p.service_catalog = standard_catalog(h, p.tenant_id, "KR1");
  p.access_key_id = fixture::kAccessKey;
  p.secret_key = fixture::kSecretKey;
  p.oauth_token = "oauth-bearer-7f3a";
  p.group_id = fixture::kGroup;
  // The project carrying kProjectName comes second, with a space on each side of its name and a
  // tenant id in upper case. A client that takes the first entry, or compares names without
  // trimming, will not find it.
  p.project_list = {{"projectList",
                     json::array({{{"projectId", "prj-0002"}, {"projectName", "데이터 분석"}, {"iaasTenantId", "0000"}},
                                  {{"projectId", "prj-0001"},
                                   {"projectName", std::string(" ") + fixture::kProjectName + " "},
                                   {"iaasTenantId", "4F1C8E2A9B7D4E6F8A0B1C2D3E4F5A6B"}}})}};
  const std::string T = p.tenant_id;

  p.network["/v2.0/vpcs"] = {{"vpcs", json::array({{{"id", vpc1}, {"name", "prod-vpc"}, {"cidrv4", "10.0.0.0/16"},
                                                     {"state", "ACTIVE"}, {"tenant_id", T}},
                                                    {{"id", vpc2}, {"name", "shared-vpc"}, {"cidrv4", "10.1.0.0/16"},
                                                     {"state", "ACTIVE"}, {"tenant_id", T}}})}};
  p.network["/v2.0/vpcsubnets"] = {
      {"vpcsubnets", json::array({{{"id", sub1}, {"vpc_id", vpc1}, {"name", "prod-web"}, {"cidr", "10.0.1.0/24"},
                                   {"gateway", "10.0.1.1"}, {"tenant_id", T}, {"state", "ACTIVE"}},
                                  {{"id", sub2}, {"vpc_id", vpc1}, {"name", "prod-db"}, {"cidr", "10.0.2.0/24"},
                                   {"gateway", "10.0.2.1"}, {"tenant_id", T}, {"state", "ACTIVE"}},
                                  {{"id", sub3}, {"vpc_id", vpc2}, {"name", "shared-app"}, {"cidr", "10.1.1.0/24"},
                                   {"gateway", "10.1.1.1"}, {"tenant_id", T}, {"state", "ACTIVE"}}})}};
  // The list gives each table's VPC and gateway but no subnets or routes; those appear only in the
  // documents per table below, so a client must fetch each table by id.
  p.network["/v2.0/routingtables"] = {
      {"routingtables", json::array({{{"id", rt1}, {"name", "prod-rt"}, {"vpc_id", vpc1}, {"default_table", true},
                                      {"gateway_id", igw1}, {"tenant_id", T}},
                                     {{"id", rt2}, {"name", "shared-rt"}, {"vpc_id", vpc2}, {"default_table", true},
                                      {"gateway_id", ""}, {"tenant_id", T}}})}};
  p.network["/v2.0/routingtables/" + rt1] = {
      {"routingtable",
       {{"id", rt1},
        {"name", "prod-rt"},
        {"vpcs", json::array({vpc1})},
        {"subnets", json::array({sub1, sub2})},
        {"routes", json::array({{{"cidr", "0.0.0.0/0"}, {"gateway", igw1}, {"gateway_type", "IGW"}},
                                {{"cidr", "10.1.0.0/16"}, {"gateway", peer1}, {"gateway_type", "VPC_PEERING"}}})},
        {"default_table", true},
        {"gateway_id", igw1}}}};
  // A private counterpart to rt1: the default route leaves through nat1 and gateway_id is an empty
  // string, not null or absent.
  p.network["/v2.0/routingtables/" + rt2] = {
      {"routingtable",
       {{"id", rt2},
        {"name", "shared-rt"},
        {"vpc_id", vpc2},
        {"subnets", json::array({sub3})},
        {"routes", json::array({{{"cidr", "0.0.0.0/0"}, {"gateway", nat1}, {"gateway_type", "NATGW"}}})},
        {"default_table", true},
        {"gateway_id", ""}}}};
  // net fills both network_id and the subnet_id of the fixed address, so a port's network is given
  // by its subnet id. groups must arrive as a JSON array; a braced list of strings at the call
  // converts to one.
  auto port = [&](const std::string& id, const std::string& net, const std::string& dev, const std::string& owner,
                  const std::string& mac, const std::string& ip, json groups) {
    return json{{"id", id},
                {"network_id", net},
                {"device_id", dev},
                {"device_owner", owner},
                {"mac_address", mac},
                {"fixed_ips", json::array({{{"subnet_id", net}, {"ip_address", ip}}})},
                {"security_groups", groups},
                {"status", "ACTIVE"},
                {"tenant_id", T}};
  };
  // port1 to port3 belong to one server each, and port3 is in two security groups. port4 has an
  // empty device, owner and group list, which covers an address reserved without a server.
  p.network["/v2.0/ports"] = {
      {"ports", json::array({port(port1, sub1, srv1, "compute:kr-pub-a", "fa:16:3e:00:00:01", "10.0.1.10", {sg1}),
                             port(port2, sub2, srv2, "compute:kr-pub-a", "fa:16:3e:00:00:02", "10.0.2.10", {sg2}),
                             port(port3, sub3, srv3, "compute:kr-pub-b", "fa:16:3e:00:00:03", "10.1.1.10",
                                  {sg1, sg2}),
                             port(port4, sub1, "", "", "fa:16:3e:00:00:04", "10.0.1.99", json::array())})}};
  // A field that does not apply is passed as nullptr and appears as JSON null; the key itself
  // stays in the rule.
  auto rule = [](const std::string& id, const std::string& dir, json proto, json min, json max, json prefix,
                 json group) {
    return json{{"id", id},           {"direction", dir},          {"protocol", proto},
                {"port_range_min", min}, {"port_range_max", max}, {"remote_ip_prefix", prefix},
                {"remote_group_id", group}, {"ethertype", "IPv4"}};
  };
  p.network["/v2.0/security-groups"] = {
      {"security_groups",
       json::array({{{"id", sg1},
                     {"name", "web-sg"},
                     {"description", "web tier"},
                     {"security_group_rules",
                      json::array({rule("r-101", "ingress", "tcp", 443, 443, "0.0.0.0/0", nullptr),
                                   rule("r-102", "ingress", "tcp", 22, 22, "10.0.0.0/16", nullptr),
                                   rule("r-103", "egress", nullptr, nullptr, nullptr, nullptr, nullptr)})},
                     {"tenant_id", T}},
                    {{"id", sg2},
                     {"name", "db-sg"},
                     {"description", ""},
                     {"security_group_rules",
                      json::array({rule("r-201", "ingress", "tcp", 5432, 5432, nullptr, sg1),
                                   rule("r-202", "egress", nullptr, nullptr, nullptr, "0.0.0.0/0", nullptr)})},
                     {"tenant_id", T}},
                    {{"id", sg3}, {"name", "default"}, {"description", "Default security group"}, {"tenant_id", T}}})}};
  // fip1 points to port1 and its fixed address. fip2 is allocated but unassigned, so its port and
  // fixed address are null.
  p.network["/v2.0/floatingips"] = {
      {"floatingips", json::array({{{"id", fip1}, {"floating_ip_address", "203.0.113.10"}, {"port_id", port1},
                                    {"fixed_ip_address", "10.0.1.10"}, {"status", "ACTIVE"}, {"tenant_id", T}},
                                   {{"id", fip2}, {"floating_ip_address", "203.0.113.11"}, {"port_id", nullptr},
                                    {"fixed_ip_address", nullptr}, {"status", "DOWN"}, {"tenant_id", T}}})}};
  p.network["/v2.0/peerings"] = {
      {"peerings", json::array({{{"id", peer1},
                                 {"name", "prod-to-shared"},
                                 {"local_vpc_info", {{"vpc_id", vpc1}, {"tenant_id", T}}},
                                 {"remote_vpc_info", {{"vpc_id", vpc2}, {"tenant_id", T}}},
                                 {"state", "ACTIVE"},
                                 {"tenant_id", T}}})}};
  p.network["/v2.0/natgateways"] = {
      {"natgateways", json::array({{{"id", nat1}, {"name", "shared-nat"}, {"vpc_id", vpc2}, {"subnet_id", sub3},
                                    {"floating_ip_address", "203.0.113.20"}, {"status", "ACTIVE"}}})}};
  p.network["/v2.0/acls"] = {
      {"acls", json::array({{{"id", acl1}, {"name", "prod-acl"}, {"tenant_id", T}, {"description", ""}}})}};
  // The rule with order 2 is listed before the one with order 1, so evaluation order must come
  // from the field, not the position. The rules also name their addresses differently, src_ip and
  // dst_ip against src_cidr and dst_cidr, and the deny rule has a null protocol and no port range.
  p.network["/v2.0/acl_rules"] = {
      {"acl_rules", json::array({{{"id", "acl-rule-2"}, {"acl_id", acl1}, {"protocol", "tcp"},
                                  {"src_ip", "0.0.0.0/0"}, {"dst_ip", "10.0.1.0/24"}, {"dst_port_range_min", 443},
                                  {"dst_port_range_max", 443}, {"policy", "allow"}, {"order", 2}},
                                 {{"id", "acl-rule-1"}, {"acl_id", acl1}, {"protocol", nullptr},
                                  {"src_cidr", "192.0.2.0/24"}, {"dst_cidr", "0.0.0.0/0"}, {"policy", "deny"},
                                  {"order", 1}}})}};
  // Ties the ACL to sub1; as in the ports, network_id holds a subnet id. The other subnets have no
  // binding.
  p.network["/v2.0/acl_bindings"] = {
      {"acl_bindings", json::array({{{"acl_id", acl1}, {"network_id", sub1}, {"id", "acl-bind-1"}}})}};
  p.network["/v2.0/internetgateways"] = {
      {"internetgateways", json::array({{{"id", igw1}, {"name", "prod-igw"}, {"external_network_id", ext_net},
                                         {"routingtable_id", rt1}, {"state", "ACTIVE"}, {"tenant_id", T}}})}};
  p.network["/v2.0/gateways/transithubs"] = {
      {"transithubs", json::array({{{"id", hub1}, {"name", "core-hub"}, {"tenant_id", T}, {"state", "ACTIVE"}}})}};
  // The query is part of the key, so the request has to carry exactly this one parameter. An added
  // page size or a different filter would get 404.
  p.network["/v2.0/gateways/transithub_attachments?transithub_id=" + hub1] = {
      {"transithub_attachments",
       json::array({{{"id", "tha-1"}, {"transithub_id", hub1}, {"resource_id", vpc1}, {"subnet_id", sub1}},
                    {{"id", "tha-2"}, {"transithub_id", hub1}, {"resource_id", vpc2}, {"subnet_id", sub3}}})}};
  p.network["/v2.0/gateways/servicegateways"] = {
      {"servicegateways", json::array({{{"id", sgw1}, {"name", "obj-storage-gw"}, {"vpc_id", vpc1},
                                        {"subnet_id", sub2}, {"state", "ACTIVE"}, {"tenant_id", T}}})}};
  p.network["/v2.0/gateways/colocationgateways"] = {
      {"colocationgateways",
       json::array({{{"id", cgw1}, {"name", "idc-link"}, {"vpc_id", vpc2}, {"status", "ACTIVE"}, {"tenant_id", T}}})}};

  // Container and secret references are absolute URLs, so they are built on the key manager's base
  // with the live port. Their paths must equal the key_manager keys near the end, or following a
  // reference gets 404.
  const std::string km = h.base(h.key_manager);
  p.network["/v2.0/lbaas/loadbalancers"] = {
      {"loadbalancers", json::array({{{"id", lb1},
                                      {"name", "web-lb"},
                                      {"vip_address", "10.0.1.50"},
                                      {"vip_subnet_id", sub1},
                                      {"provisioning_status", "ACTIVE"},
                                      {"operating_status", "ONLINE"},
                                      {"listeners", json::array({{{"id", listener1}}, {{"id", listener2}}})},
                                      {"pools", json::array({{{"id", pool1}}})}}})}};
  // Only listener1 terminates TLS and has a container reference; for the plain HTTP listener the
  // key is present with null.
  p.network["/v2.0/lbaas/listeners"] = {
      {"listeners", json::array({{{"id", listener1},
                                  {"name", "https-443"},
                                  {"protocol", "TERMINATED_HTTPS"},
                                  {"protocol_port", 443},
                                  {"loadbalancers", json::array({{{"id", lb1}}})},
                                  {"default_pool_id", pool1},
                                  {"operating_status", "ONLINE"},
                                  {"default_tls_container_ref", km + "/v1/containers/" + container1}},
                                 {{"id", listener2},
                                  {"name", "http-80"},
                                  {"protocol", "HTTP"},
                                  {"protocol_port", 80},
                                  {"loadbalancers", json::array({{{"id", lb1}}})},
                                  {"default_pool_id", pool1},
                                  {"operating_status", "ONLINE"},
                                  {"default_tls_container_ref", nullptr}}})}};
  // Both listeners name pool1 as their default pool, but the pool names only listener1. The link
  // to listener2 is visible only from the listener's side.
  p.network["/v2.0/lbaas/pools"] = {
      {"pools", json::array({{{"id", pool1},
                              {"name", "web-pool"},
                              {"protocol", "HTTP"},
                              {"lb_algorithm", "ROUND_ROBIN"},
                              {"loadbalancers", json::array({{{"id", lb1}}})},
                              {"listeners", json::array({{{"id", listener1}}})},
                              {"operating_status", "ONLINE"}}})}};
  // member1 has the address of port1. member2 has that of port3, in the other VPC, and its subnet
  // is null, so it can be tied to a server only by address.
  p.network["/v2.0/lbaas/pools/" + pool1 + "/members"] = {
      {"members", json::array({{{"id", member1}, {"address", "10.0.1.10"}, {"protocol_port", 8080},
                                {"subnet_id", sub1}, {"operating_status", "ONLINE"}, {"weight", 1}},
                               {{"id", member2}, {"address", "10.1.1.10"}, {"protocol_port", 8080},
                                {"subnet_id", nullptr}, {"operating_status", "ONLINE"}, {"weight", 1}}})}};

  // addresses is keyed by the subnet's name, not its id, so net must repeat a name from the
  // vpcsubnets document. image is passed as JSON because it can be an object or a string.
  auto server = [&](const std::string& id, const std::string& name, const std::string& net, const std::string& ip,
                    json image) {
    return json{{"id", id},
                {"name", name},
                {"status", "ACTIVE"},
                {"addresses", {{net, json::array({{{"addr", ip}, {"version", 4}, {"OS-EXT-IPS:type", "fixed"},
                                                   {"OS-EXT-IPS-MAC:mac_addr", "fa:16:3e:00:00:01"}}})}}},
                {"tenant_id", T},
                {"image", image},
                {"flavor", {{"id", "m2.c2m4"}}}};
  };
  // srv3 has an empty string as image, as the compute API reports a server booted from a volume.
  // Its operating system is found through vol1, the boot volume attached to it.
  json servers = json::array({server(srv1, "web-1", "prod-web", "10.0.1.10", {{"id", img1}}),
                              server(srv2, "db-1", "prod-db", "10.0.2.10", {{"id", img2}}),
                              server(srv3, "app-1", "shared-app", "10.1.1.10", "")});
  // Adds the address of fip1 under the same subnet key, so web-1 lists a fixed and a floating
  // address. It has to happen before the array is copied into the list document and into the
  // documents per server.
  servers[0]["addresses"]["prod-web"].push_back({{"addr", "203.0.113.10"}, {"version", 4}, {"OS-EXT-IPS:type", "floating"}});
  p.compute["/v2/" + T + "/servers/detail"] = {{"servers", servers}};
  // The two images carry the same facts in different places: img1 has os_distro and os_version at
  // the top level, img2 has them inside metadata.
  p.image["/v2/images/" + img1] = {{"id", img1}, {"name", "Ubuntu Server 22.04"}, {"os_distro", "ubuntu"},
                                   {"os_version", "22.04"}, {"status", "active"}};
  p.image["/v2/images/" + img2] = {{"id", img2},
                                   {"name", "Rocky Linux 9"},
                                   {"metadata", {{"os_distro", "rocky"}, {"os_version", "9.3"}}},
                                   {"status", "active"}};
  // bootable is a string, "true" or "false", not a JSON boolean. Only vol1 has image metadata, and
  // its server_id links that metadata to srv3.
  p.block_storage["/v2/" + T + "/volumes/detail"] = {
      {"volumes", json::array({{{"id", vol1},
                                {"bootable", "true"},
                                {"volume_image_metadata",
                                 {{"image_name", "CentOS 7.9"}, {"os_distro", "centos"}, {"os_version", "7.9"}}},
                                {"attachments", json::array({{{"server_id", srv3}, {"device", "/dev/vda"}}})}},
                               {{"id", vol2}, {"bootable", "false"},
                                {"attachments", json::array({{{"server_id", srv1}, {"device", "/dev/vdb"}}})}}})}};

  // One server at a time, with the members the list leaves out here.
  const std::pair<const char*, const char*> zones[] = {{"kr-pub-a", "web-key"}, {"kr-pub-a", "db-key"},
                                                       {"kr-pub-b", ""}};
  // zones is read by the same index as servers, so its rows must follow that order and a new
  // server needs a new row. The zones agree with the device_owner values of the ports.
  for (std::size_t i = 0; i < servers.size(); ++i) {
    json one = servers[i];
    // The day is a zero followed by i + 1, so the first server gets 2026-01-01. This gives valid
    // dates for up to nine servers.
    one["created"] = "2026-01-0" + std::to_string(i + 1) + "T09:00:00Z";
    one["updated"] = "2026-02-0" + std::to_string(i + 1) + "T10:30:00Z";
    // An empty key name in the table becomes JSON null, which is the case for srv3. Both branches
    // are wrapped in json because a conditional expression needs one common type.
    one["key_name"] = zones[i].second[0] ? json(zones[i].second) : json(nullptr);
    one["OS-EXT-AZ:availability_zone"] = zones[i].first;
    p.compute["/v2/" + T + "/servers/" + one["id"].get<std::string>()] = {{"server", one}};
  }
  p.compute["/v2/" + T + "/flavors/m2.c2m4"] = {
      {"flavor", {{"id", "m2.c2m4"}, {"name", "m2.c2m4"}, {"vcpus", 2}, {"ram", 4096}, {"disk", 50},
                  {"OS-FLV-EXT-DATA:ephemeral", 0}}}};
  // An attachment's id is the volume's id, so id and volumeId are equal.
  auto attachment = [](const std::string& server, const std::string& volume, const std::string& device) {
    return json{{"id", volume}, {"serverId", server}, {"volumeId", volume}, {"device", device}};
  };
  p.compute["/v2/" + T + "/servers/" + srv1 + "/os-volume_attachments"] = {
      {"volumeAttachments", json::array({attachment(srv1, vol2, "/dev/vdb")})}};
  // db-1 has no volumes, yet its target must exist: an empty array says there are none, while a
  // missing entry would answer 404.
  p.compute["/v2/" + T + "/servers/" + srv2 + "/os-volume_attachments"] = {{"volumeAttachments", json::array()}};
  p.compute["/v2/" + T + "/servers/" + srv3 + "/os-volume_attachments"] = {
      {"volumeAttachments", json::array({attachment(srv3, vol1, "/dev/vda")})}};
  // Name, status, size and type of a volume appear only in its own document. The fields shared
  // with the list above are repeated and have to stay equal to it.
  p.block_storage["/v2/" + T + "/volumes/" + vol1] = {
      {"volume", {{"id", vol1}, {"name", "app-1-root"}, {"status", "in-use"}, {"size", 50},
                  {"volume_type", "General HDD"}, {"bootable", "true"},
                  {"volume_image_metadata",
                   {{"image_name", "CentOS 7.9"}, {"os_distro", "centos"}, {"os_version", "7.9"}}},
                  {"attachments", json::array({{{"server_id", srv3}, {"device", "/dev/vda"}}})}}}};
  p.block_storage["/v2/" + T + "/volumes/" + vol2] = {
      {"volume", {{"id", vol2}, {"name", "web-1-data"}, {"status", "in-use"}, {"size", 100},
                  {"volume_type", "General SSD"}, {"bootable", "false"},
                  {"attachments", json::array({{{"server_id", srv1}, {"device", "/dev/vdb"}}})}}}};
  // Four lines, one of them empty, and the last without a newline, so the line cutting in
  // install_project meets both cases.
  p.console_output[srv1] = "[    0.000000] Linux version 5.15.0-91-generic\nUbuntu 22.04.3 LTS web-1 ttyS0\n\nweb-1 login: ";

  // The private key is listed before the certificate, so a client has to choose by name. No
  // document or payload exists for secret_key1, and following that reference gets 404.
  p.key_manager["/v1/containers/" + container1] = {
      {"name", "shop-cert"},
      {"type", "certificate"},
      {"container_ref", km + "/v1/containers/" + container1},
      {"secret_refs", json::array({{{"name", "private_key"}, {"secret_ref", km + "/v1/secrets/" + secret_key1}},
                                   {{"name", "certificate"}, {"secret_ref", km + "/v1/secrets/" + secret1}}})}};
  // The expiration in this metadata differs from the date string passed to issue_pem for the
  // payload below, so a test can tell which of the two a client reported.
  p.key_manager["/v1/secrets/" + secret1] = {{"name", "shop-cert"},
                                             {"expiration", "2026-03-27T09:00:00+00:00"},
                                             {"secret_ref", km + "/v1/secrets/" + secret1},
                                             {"content_types", {{"default", "text/plain"}}}};
  // The fields are, in order, the body, its content type and the types a request may accept. An
  // Accept header naming only application/json gets 406 here.
  p.payloads["/v1/secrets/" + secret1 + "/payload"] = {
      pki.issue_pem({{"shop.example", "api.example"}, {"shop.example"}, "20270101000000Z"}), "text/plain",
      {"text/plain"}};
  return p;
}

// Generates a project for load measurements. LargeCounts sets most sizes, while VPCs and subnets
// stay at 20 each and load balancers at 100. OAuth data, volumes, flavors, console output and
// documents per server are not filled in, so it suits only clients that do without them.
FakeProject large_project(const ProviderHosts& h, const TestPki& pki, const LargeCounts& c) {
  FakeProject p;
  p.tenant_id = fixture::kTenant;
  p.username = fixture::kUser;
  p.password = fixture::kPassword;
  p.token = fixture::kToken;
  p.tenant = {{"id", p.tenant_id}, {"name", "bench-project"}, {"description", ""}};
  p.service_catalog = standard_catalog(h, p.tenant_id, "kr1");
  const std::string T = p.tenant_id;
  const std::string km = h.base(h.key_manager);

  json vpcs = json::array(), subnets = json::array();
  for (int i = 0; i < 20; ++i) {
    vpcs.push_back({{"id", uid(1, i)}, {"name", "vpc-" + std::to_string(i)}, {"cidrv4", "10." + std::to_string(i) + ".0.0/16"},
                    {"state", "ACTIVE"}, {"tenant_id", T}});
    subnets.push_back({{"id", uid(2, i)}, {"vpc_id", uid(1, i)}, {"name", "subnet-" + std::to_string(i)},
                       {"cidr", "10." + std::to_string(i) + ".1.0/24"}, {"gateway", "10." + std::to_string(i) + ".1.1"},
                       {"tenant_id", T}});
  }
  p.network["/v2.0/vpcs"] = {{"vpcs", vpcs}};
  p.network["/v2.0/vpcsubnets"] = {{"vpcsubnets", subnets}};

  json tables = json::array();
  // Each table adds a document of its own, so a client makes one more request per table. Table 23
  // falls on VPC 3 and subnet 3 and is not a default table; the first 20 are the defaults, one per
  // VPC.
  for (int i = 0; i < c.tables; ++i) {
    tables.push_back({{"id", uid(3, i)}, {"name", "rt-" + std::to_string(i)}, {"vpc_id", uid(1, i % 20)}});
    p.network["/v2.0/routingtables/" + uid(3, i)] = {
        {"routingtable",
         {{"id", uid(3, i)},
          {"name", "rt-" + std::to_string(i)},
          {"vpcs", json::array({uid(1, i % 20)})},
          {"subnets", json::array({uid(2, i % 20)})},
          {"routes", json::array({{{"cidr", "0.0.0.0/0"}, {"gateway", uid(10, 1)}, {"gateway_type", "IGW"}}})},
          {"default_table", i < 20}}}};
  }
  p.network["/v2.0/routingtables"] = {{"routingtables", tables}};

  json ports = json::array();
  // The first c.servers ports belong to one server each and the rest are DHCP ports without a
  // device. With fewer ports than servers, the last servers have none. All ports share one MAC and
  // one IP address, so only ids can tell them apart.
  for (int i = 0; i < c.ports; ++i) {
    ports.push_back({{"id", uid(4, i)},
                     {"network_id", uid(2, i % 20)},
                     {"device_id", i < c.servers ? uid(18, i) : ""},
                     {"device_owner", i < c.servers ? "compute:kr-pub-a" : "network:dhcp"},
                     {"mac_address", "fa:16:3e:00:00:00"},
                     {"fixed_ips", json::array({{{"subnet_id", uid(2, i % 20)}, {"ip_address", "10.0.0.1"}}})},
                     {"security_groups", json::array({uid(5, i % std::max(1, c.groups))})}});
  }
  p.network["/v2.0/ports"] = {{"ports", ports}};

  json groups = json::array();
  for (int g = 0; g < c.groups; ++g) {
    json rules = json::array();
    // The serial g * 100 + r keeps rule ids unique across groups only up to 100 rules per group.
    // Rule 5 of group 2 gets 205, while rule 100 of group 0 would get the id of rule 0 of group 1.
    for (int r = 0; r < c.rules; ++r)
      rules.push_back({{"id", uid(50, g * 100 + r)}, {"direction", r % 2 ? "egress" : "ingress"}, {"protocol", "tcp"},
                       {"port_range_min", 1000 + r}, {"port_range_max", 1000 + r},
                       {"remote_ip_prefix", "0.0.0.0/0"}, {"remote_group_id", nullptr}});
    groups.push_back({{"id", uid(5, g)}, {"name", "sg-" + std::to_string(g)}, {"description", ""},
                      {"security_group_rules", rules}, {"tenant_id", T}});
  }
  p.network["/v2.0/security-groups"] = {{"security_groups", groups}};
  // These lists are asked for like any other and would answer 404 without an entry. Each answers
  // with an empty object, without even the list's key, so a reader must take a missing key as an
  // empty list.
  for (const char* empty : {"/v2.0/floatingips", "/v2.0/peerings", "/v2.0/natgateways", "/v2.0/acls",
                            "/v2.0/acl_rules", "/v2.0/acl_bindings", "/v2.0/internetgateways",
                            "/v2.0/gateways/transithubs", "/v2.0/gateways/servicegateways",
                            "/v2.0/gateways/colocationgateways"})
    p.network[empty] = json::object();

  json lbs = json::array(), pools = json::array(), listeners = json::array();
  // Each pool adds a members document with two members numbered 2 * i and 2 * i + 1, so pool 3
  // owns members 6 and 7 and no number repeats. Pools are spread over the 100 load balancers
  // created below by i % 100.
  for (int i = 0; i < c.pools; ++i) {
    pools.push_back({{"id", uid(16, i)}, {"name", "pool-" + std::to_string(i)}, {"protocol", "HTTP"},
                     {"lb_algorithm", "ROUND_ROBIN"}, {"loadbalancers", json::array({{{"id", uid(14, i % 100)}}})},
                     {"listeners", json::array()}, {"operating_status", "ONLINE"}});
    p.network["/v2.0/lbaas/pools/" + uid(16, i) + "/members"] = {
        {"members", json::array({{{"id", uid(17, 2 * i)}, {"address", "10.0.1.10"}, {"protocol_port", 8080},
                                  {"subnet_id", uid(2, 0)}, {"operating_status", "ONLINE"}},
                                 {{"id", uid(17, 2 * i + 1)}, {"address", "10.0.1.11"}, {"protocol_port", 8080},
                                  {"subnet_id", uid(2, 0)}, {"operating_status", "ONLINE"}}})}};
  }
  // The listener and pool arrays stay empty here, so load balancers are linked only by the
  // references that listeners and pools hold.
  for (int i = 0; i < 100; ++i)
    lbs.push_back({{"id", uid(14, i)}, {"name", "lb-" + std::to_string(i)}, {"vip_address", "10.0.1.50"},
                   {"vip_subnet_id", uid(2, 0)}, {"provisioning_status", "ACTIVE"}, {"operating_status", "ONLINE"},
                   {"listeners", json::array()}, {"pools", json::array()}});
  // Issued once outside the loop and shared by every secret, so building the project costs one
  // certificate however many listeners it has.
  const std::string pem = pki.issue_pem({{"bench.example"}, {}, "20300101000000Z"});
  // Each listener has its own container and secret, so a client has to fetch a container, a secret
  // and a payload per listener even though the certificate is the same. The maximum with 1 avoids
  // a division by zero when there are no pools.
  for (int i = 0; i < c.listeners; ++i) {
    std::string container = uid(21, i), secret = uid(22, i);
    listeners.push_back({{"id", uid(15, i)}, {"name", "tls-" + std::to_string(i)}, {"protocol", "TERMINATED_HTTPS"},
                         {"protocol_port", 443}, {"loadbalancers", json::array({{{"id", uid(14, i % 100)}}})},
                         {"default_pool_id", uid(16, i % std::max(1, c.pools))}, {"operating_status", "ONLINE"},
                         {"default_tls_container_ref", km + "/v1/containers/" + container}});
    p.key_manager["/v1/containers/" + container] = {
        {"name", "cert-" + std::to_string(i)},
        {"secret_refs", json::array({{{"name", "certificate"}, {"secret_ref", km + "/v1/secrets/" + secret}}})}};
    p.key_manager["/v1/secrets/" + secret] = {{"expiration", "2030-01-01T00:00:00+00:00"}};
    p.payloads["/v1/secrets/" + secret + "/payload"] = {pem, "text/plain", {"text/plain"}};
  }
  p.network["/v2.0/lbaas/loadbalancers"] = {{"loadbalancers", lbs}};
  p.network["/v2.0/lbaas/pools"] = {{"pools", pools}};
  p.network["/v2.0/lbaas/listeners"] = {{"listeners", listeners}};

  json servers = json::array();
  // Server i uses the id that port i gives as device_id, and its subnet name follows the same i %
  // 20 as that port's subnet id. Images are shared in turn: with 3 images, server 7 uses image 1.
  for (int i = 0; i < c.servers; ++i)
    servers.push_back({{"id", uid(18, i)}, {"name", "vm-" + std::to_string(i)}, {"status", "ACTIVE"},
                       {"addresses", {{"subnet-" + std::to_string(i % 20),
                                       json::array({{{"addr", "10.0.1.10"}, {"version", 4}, {"OS-EXT-IPS:type", "fixed"}}})}}},
                       {"tenant_id", T}, {"image", {{"id", uid(19, i % std::max(1, c.images))}}}});
  p.compute["/v2/" + T + "/servers/detail"] = {{"servers", servers}};
  // One document per image and no list, so images are fetched by the id found in a server. With a
  // count of 0, servers still refer to image 0, which then gets 404.
  for (int i = 0; i < c.images; ++i)
    p.image["/v2/images/" + uid(19, i)] = {{"id", uid(19, i)}, {"name", "image-" + std::to_string(i)},
                                           {"os_distro", "ubuntu"}, {"os_version", "22.04"}};
  return p;
}

}  // namespace halvane::peers
