#pragma once
// Collectors of the compute side: instances (with image facts from the image service,
// else from the bootable volume attached to them) and NAT gateways (read from the
// network API). Over the borrowed request context, through api_get_json; only the
// list request can fail a collector.
//
// `collect_instances`: one server-list request, one image lookup per distinct image
// (at most 8 in flight), then one volume-list request only when some instance still
// lacks an image name. Lookups that fail are dropped silently.

#include "cloud/network_collectors.h"
#include "cloud/request_context.h"
#include "model/records.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace halvane::cloud {

struct ImageFacts {
  std::string image_name;
  std::string os_distro;
  std::string os_version;
  bool operator==(const ImageFacts&) const = default;
};

Collected<model::Instance> collect_instances(const RequestContext& ctx);
Collected<model::NATGateway> collect_nat_gateways(const RequestContext& ctx);

// Image facts of one image document (wrapped under "image" or bare); nothing when it
// has no non-empty "name".
std::optional<ImageFacts> parse_image_os_info(const nlohmann::json& doc);

std::vector<model::Instance> read_instances(const nlohmann::json& doc);
std::vector<model::NATGateway> read_nat_gateways(const nlohmann::json& doc);
// The volume table: server id to the facts of the last bootable volume with image
// metadata attached to it.
std::vector<std::pair<std::string, ImageFacts>> read_boot_volumes(const nlohmann::json& doc);

}  // namespace halvane::cloud
