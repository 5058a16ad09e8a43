#pragma once
// Gateway collectors of the network API: internet gateways, transit hubs (with one
// attachment request per hub, at most 8 at a time, hubs listed in the order their
// attachments arrived), service gateways and colocation gateways. Only the list
// request can fail a collector; a failed attachment request empties that hub's
// attachments silently. Over the borrowed request context, through api_get_json.

#include "cloud/network_collectors.h"
#include "cloud/request_context.h"
#include "model/records.h"

#include <nlohmann/json.hpp>

namespace halvane::cloud {

Collected<model::InternetGateway> collect_internet_gateways(const RequestContext& ctx);
Collected<model::TransitHub> collect_transit_hubs(const RequestContext& ctx);
Collected<model::ServiceGateway> collect_service_gateways(const RequestContext& ctx);
Collected<model::ColocationGateway> collect_colocation_gateways(const RequestContext& ctx);

std::vector<model::InternetGateway> read_internet_gateways(const nlohmann::json& doc);
std::vector<model::ServiceGateway> read_service_gateways(const nlohmann::json& doc);
std::vector<model::ColocationGateway> read_colocation_gateways(const nlohmann::json& doc);
// One hub from its list item and its attachment answer (null when that failed).
model::TransitHub read_transit_hub(const nlohmann::json& hub, const nlohmann::json& attachments);

}  // namespace halvane::cloud
