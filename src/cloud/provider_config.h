#pragma once
// The provider's host names as settings, and the endpoint tables derived from them.
//
// Every address the cloud area calls is built from a ProviderConfig: the public and
// the government domain, one host label per service, and the OAuth, organisation and
// console bases of each cloud. A regional service host is "<region>-<label>.<domain>";
// the identity host is "<identity label>.<domain>". The defaults are the provider's
// production values; tests point the domains at a local peer. Pure values, shared
// read-only between threads.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvane::cloud {

struct ProviderConfig {
  std::string public_domain = "vyrcloud.com";
  std::string gov_domain = "gov-vyrcloud.com";

  std::string identity_label = "api-identity";
  std::string network_label = "api-network";
  std::string compute_label = "api-compute";
  std::string block_storage_label = "api-block-storage";
  std::string image_label = "api-image";
  std::string key_manager_label = "api-key-manager";

  // Bases without a trailing "/".
  std::string oauth_public = "https://oauth.api.vyrcloud.com";
  std::string oauth_gov = "https://oauth.api.gov-vyrcloud.com";
  std::string organization_public = "https://organization.api.vyrcloud.com";
  std::string organization_gov = "https://organization.api.gov-vyrcloud.com";
  std::string console_public = "https://console.vyrcloud.com";
  std::string console_gov = "https://console.gov-vyrcloud.com";
};

// The identity token URL of the cloud type: its exact row ("public" or "gov"), else
// the public row.
std::string identity_token_url(const ProviderConfig& cfg, std::string_view cloud_type);

struct RegionalBases {
  std::string network;
  std::string compute;
};
// The (network, compute) bases of exactly known keys: "public" with kr1, kr2, kr3,
// jp1, us1; "gov" with kr1, kr2. Anything else (other case included) gives nothing.
std::optional<RegionalBases> regional_bases(const ProviderConfig& cfg, std::string_view cloud_type,
                                            std::string_view region);

// The government domain for exactly "gov", else the public one.
const std::string& domain_for(const ProviderConfig& cfg, std::string_view cloud_type);

// "https://<region>-<label>.<domain>".
std::string regional_host(std::string_view region, std::string_view label, std::string_view domain);

// OAuth and organisation bases: the government value for exactly "gov".
const std::string& oauth_base(const ProviderConfig& cfg, std::string_view cloud_type);
const std::string& organization_base(const ProviderConfig& cfg, std::string_view cloud_type);

}  // namespace halvane::cloud
