/*
 * Collects the four kinds of gateway from the network API and maps their JSON items to records.
 * Three of them are plain lists, where one map function serves both the collector and the function
 * that reads a ready document. Transit hubs take a second step: after the hub list, a bounded
 * batch of requests fetches the attachments of each hub, and read_transit_hub joins the two
 * answers.
 */
#include "cloud/gateway_collectors.h"

#include "cloud/api_request.h"
#include "cloud/collector_support.h"
#include "cloud/json_fields.h"
#include "cloud/task_group.h"

namespace halvane::cloud {

namespace asio = boost::asio;
using nlohmann::json;
namespace f = fields;

namespace {

// The initialisers are positional, so their order must follow the field order of the record. All
// of them are text, and a swapped pair would still compile.
model::InternetGateway map_internet_gateway(const json& e) {
  return {f::text(e, "id"),    f::text(e, "name"),      f::text(e, "external_network_id"),
          f::text(e, "routingtable_id"), f::text(e, "state"), f::text(e, "tenant_id")};
}

model::ServiceGateway map_service_gateway(const json& e) {
  return {f::text(e, "id"),        f::text(e, "name"),  f::text(e, "vpc_id"),
          f::text(e, "subnet_id"), f::text(e, "state"), f::text(e, "tenant_id")};
}

// The fourth value is read from "status", where the internet and service gateways use "state".
model::ColocationGateway map_colocation_gateway(const json& e) {
  return {f::text(e, "id"), f::text(e, "name"), f::text(e, "vpc_id"), f::text(e, "status"), f::text(e, "tenant_id")};
}

}  // namespace

std::vector<model::InternetGateway> read_internet_gateways(const json& doc) {
  return read_list<model::InternetGateway>(doc, "internetgateways", map_internet_gateway);
}
std::vector<model::ServiceGateway> read_service_gateways(const json& doc) {
  return read_list<model::ServiceGateway>(doc, "servicegateways", map_service_gateway);
}
std::vector<model::ColocationGateway> read_colocation_gateways(const json& doc) {
  return read_list<model::ColocationGateway>(doc, "colocationgateways", map_colocation_gateway);
}

model::TransitHub read_transit_hub(const json& hub, const json& attachments) {
  model::TransitHub h;
  h.id = f::text(hub, "id");
  h.name = f::text(hub, "name");
  // The lambda reads h.id by reference, so the id must be set before this call. Each attachment
  // takes its hub id from the hub and not from its own JSON.
  h.attachments = read_list<model::TransitHubAttachment>(attachments, "transithub_attachments", [&](const json& e) {
    return model::TransitHubAttachment{f::text(e, "id"), h.id, f::text(e, "resource_id"), f::text(e, "subnet_id")};
  });
  h.tenant_id = f::text(hub, "tenant_id");
  return h;
}

Collected<model::InternetGateway> collect_internet_gateways(const RequestContext& ctx) {
  return collect_list<model::InternetGateway>(ctx, "/v2.0/internetgateways", "internetgateways",
                                              map_internet_gateway);
}
Collected<model::ServiceGateway> collect_service_gateways(const RequestContext& ctx) {
  return collect_list<model::ServiceGateway>(ctx, "/v2.0/gateways/servicegateways", "servicegateways",
                                             map_service_gateway);
}
Collected<model::ColocationGateway> collect_colocation_gateways(const RequestContext& ctx) {
  return collect_list<model::ColocationGateway>(ctx, "/v2.0/gateways/colocationgateways", "colocationgateways",
                                                map_colocation_gateway);
}

Collected<model::TransitHub> collect_transit_hubs(const RequestContext& ctx) {
  auto doc = co_await api_get_json(ctx, ctx.session.network_endpoint + "/v2.0/gateways/transithubs");
  if (!doc) co_return core::err(doc.error());
  const json* hubs = f::list_of(*doc, "transithubs");
  // An answer without the list counts as no hubs, a success, just like an empty list.
  if (!hubs || hubs->empty()) co_return std::vector<model::TransitHub>{};
  // hubs points into doc, which lives in this coroutine's frame. Awaiting here, instead of handing
  // the batch back unfinished, keeps that frame alive until the last hub is done.
  co_return co_await run_bounded<model::TransitHub>(
      hubs->size(), 8, [&ctx, hubs](std::size_t i) -> asio::awaitable<model::TransitHub> {
        const json& hub = (*hubs)[i];
        json attachments;
        // When the id cannot be encoded no request is sent; attachments stays null and the hub is
        // still listed.
        if (auto id = encode_id(f::text(hub, "id"))) {
          attachments = or_null(co_await api_get_json(
              ctx, ctx.session.network_endpoint + "/v2.0/gateways/transithub_attachments?transithub_id=" + *id));
        }
        co_return read_transit_hub(hub, attachments);
      });
}

}  // namespace halvane::cloud
