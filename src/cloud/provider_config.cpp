/*
 * Derives service addresses from the settings by choosing between public and government values.
 * The choice is an exact text match: anything but "gov" takes the public value, except in
 * regional_bases, which answers only for a pair listed in its table.
 */
#include "cloud/provider_config.h"

#include <array>

namespace halvane::cloud {

namespace {

struct RegionRow {
  std::string_view cloud_type;
  std::string_view region;
};

// Cloud type and region form the key together, as kr1 and kr2 exist in both clouds. A new region
// needs a row here and a larger array size.
constexpr std::array<RegionRow, 7> kRegions{{
    {"public", "kr1"},
    {"public", "kr2"},
    {"public", "kr3"},
    {"public", "jp1"},
    {"public", "us1"},
    {"gov", "kr1"},
    {"gov", "kr2"},
}};

}  // namespace

std::string identity_token_url(const ProviderConfig& cfg, std::string_view cloud_type) {
  const std::string& domain = cloud_type == "gov" ? cfg.gov_domain : cfg.public_domain;
  return "https://" + cfg.identity_label + "." + domain + "/v2.0/tokens";
}

std::string regional_host(std::string_view region, std::string_view label, std::string_view domain) {
  std::string s = "https://";
  s.append(region).append("-").append(label).append(".").append(domain);
  return s;
}

// The pair "gov" with "jp1" has no row and gives nothing, although each half is known.
std::optional<RegionalBases> regional_bases(const ProviderConfig& cfg, std::string_view cloud_type,
                                            std::string_view region) {
  for (const auto& row : kRegions) {
    if (row.cloud_type == cloud_type && row.region == region) {
      const std::string& domain = cloud_type == "gov" ? cfg.gov_domain : cfg.public_domain;
      return RegionalBases{regional_host(region, cfg.network_label, domain),
                           regional_host(region, cfg.compute_label, domain)};
    }
  }
  return std::nullopt;
}

// Returns a reference into cfg, as do the two functions below, so cfg must outlive its use.
const std::string& domain_for(const ProviderConfig& cfg, std::string_view cloud_type) {
  return cloud_type == "gov" ? cfg.gov_domain : cfg.public_domain;
}

const std::string& oauth_base(const ProviderConfig& cfg, std::string_view cloud_type) {
  return cloud_type == "gov" ? cfg.oauth_gov : cfg.oauth_public;
}

const std::string& organization_base(const ProviderConfig& cfg, std::string_view cloud_type) {
  return cloud_type == "gov" ? cfg.organization_gov : cfg.organization_public;
}

}  // namespace halvane::cloud
