#pragma once
// A collected project as the provider serves it: every document in the provider's own
// shapes, keyed by the request target that answers it, installed on a FakeProvider.
//
// The identity route checks tenant, user and password (401 with the identity
// service's JSON error otherwise) and issues `token` with a service catalog; the OAuth
// route checks Basic credentials; the organisation route checks the Bearer token; every
// API route answers 401 unless "X-Auth-Token" carries `token`. Key-manager payloads
// answer 406 unless the Accept header names one of their content types or */*.

#include "peers/cloud_provider/fake_provider.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace halvane::peers {

// Host names (no port) of one region's services on one domain.
struct ProviderHosts {
  std::uint16_t port = 0;
  std::string identity;
  std::string oauth;
  std::string organization;
  std::string network;
  std::string compute;
  std::string image;
  std::string block_storage;
  std::string key_manager;

  // "https://<host>:<port>"
  std::string base(const std::string& host) const;
  std::vector<std::string> all() const;
};

// "<region>-<label>.<domain>" names with the default labels of the application's
// provider settings.
ProviderHosts hosts_for(std::uint16_t port, const std::string& domain, const std::string& region = "kr1");

struct Payload {
  std::string body;
  std::string content_type;          // as answered
  std::vector<std::string> accepts;  // Accept values it answers besides */*
};

struct FakeProject {
  std::string tenant_id;
  std::string username;
  std::string password;
  std::string region = "kr1";
  std::string token;
  nlohmann::json tenant;           // the token's "tenant" object
  nlohmann::json service_catalog;  // "serviceCatalog"
  std::string access_key_id;
  std::string secret_key;
  std::string oauth_token;
  std::string group_id;
  nlohmann::json project_list;  // the organisation answer

  std::map<std::string, nlohmann::json> network;  // target -> document
  std::map<std::string, nlohmann::json> compute;
  std::map<std::string, nlohmann::json> image;
  std::map<std::string, nlohmann::json> block_storage;
  std::map<std::string, nlohmann::json> key_manager;
  std::map<std::string, Payload> payloads;  // key-manager targets
  // Console text per server id, answered by the compute action "os-getConsoleOutput"
  // (POST /v2/<tenant>/servers/<id>/action) as its last "length" lines.
  std::map<std::string, std::string> console_output;
};

// The catalog of a project whose services all live on `hosts`.
nlohmann::json standard_catalog(const ProviderHosts& hosts, const std::string& tenant_id,
                                const std::string& region);

// Registers every route of `fake_project` on `fake`.
void install_project(FakeProvider& fake, const ProviderHosts& hosts, const FakeProject& fake_project);

// The reference project: two VPCs and every kind of resource, one TLS listener whose
// certificate (SAN shop.example, api.example) sits in the key manager, three servers
// (one booted from a volume) with their single-server documents, flavor, volume
// attachments, volumes and console output, and a tenant whose name is its id, so the
// display name comes from the organisation ("웹 서비스 운영").
namespace fixture {
inline constexpr const char* kTenant = "4f1c8e2a9b7d4e6f8a0b1c2d3e4f5a6b";
inline constexpr const char* kUser = "ops@example.com";
inline constexpr const char* kPassword = "correct horse battery staple";
inline constexpr const char* kToken = "gAAAAABm-test-token-4f1c8e2a";
inline constexpr const char* kAccessKey = "AK-TEST-0001";
inline constexpr const char* kSecretKey = "SK-test-secret";
inline constexpr const char* kGroup = "b3e1f2a4-group-0001";
inline constexpr const char* kProjectName = "웹 서비스 운영";
}  // namespace fixture

namespace fixture::ids {
extern const std::string vpc1, vpc2, sub1, sub2, sub3, rt1, rt2, port1, port2, port3, port4, sg1, sg2, sg3, fip1, fip2, peer1, nat1, acl1, igw1, ext_net, hub1, sgw1, cgw1, lb1, listener1, listener2, pool1, member1, member2, srv1, srv2, srv3, img1, img2, vol1, vol2, container1, secret1, secret_key1;
}  // namespace fixture::ids

FakeProject standard_project(const ProviderHosts& hosts, const TestPki& pki);

// A large project for the benchmark: `servers` servers over `images` images, `ports`
// ports, `groups` security groups of `rules` rules, `tables` routing tables, `pools`
// pools of two members, `listeners` TLS listeners.
struct LargeCounts {
  int servers = 2000;
  int images = 40;
  int ports = 5000;
  int groups = 1000;
  int rules = 20;
  int tables = 200;
  int pools = 300;
  int listeners = 200;
};
FakeProject large_project(const ProviderHosts& hosts, const TestPki& pki, const LargeCounts& counts);

}  // namespace halvane::peers
