// The provider's collector readers on one JSON document, as the provider answers it.
// Every reader is given the document (each looks for its own list in it); the two
// that join several answers get it in each place. Whatever they read must write to a
// scan reply that reads back to the same records.

#include "cloud/compute_collectors.h"
#include "cloud/gateway_collectors.h"
#include "cloud/loadbalancer_collectors.h"
#include "cloud/network_collectors.h"
#include "model/record_json.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace halvane;
using nlohmann::json;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

template <class T>
void append(std::vector<T>& to, std::vector<T> from) {
  for (auto& v : from) to.push_back(std::move(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json doc = json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;

  model::AnalysisResult r;
  append(r.ports, cloud::read_ports(doc));
  append(r.security_groups, cloud::read_security_groups(doc));
  append(r.floating_ips, cloud::read_floating_ips(doc));
  append(r.subnets, cloud::read_subnets(doc));
  append(r.vpcs, cloud::read_vpcs(doc));
  append(r.peerings, cloud::read_peerings(doc));
  append(r.network_acls, cloud::join_network_acls(doc, doc, doc));
  append(r.instances, cloud::read_instances(doc));
  append(r.nat_gateways, cloud::read_nat_gateways(doc));
  append(r.internet_gateways, cloud::read_internet_gateways(doc));
  append(r.service_gateways, cloud::read_service_gateways(doc));
  append(r.colocation_gateways, cloud::read_colocation_gateways(doc));
  append(r.load_balancers, cloud::read_load_balancers(doc));
  append(r.lb_pools, cloud::read_pools(doc));
  append(r.lb_members, cloud::read_members(doc, "pool-from-the-request"));
  for (auto& l : cloud::read_listeners(doc)) r.lb_listeners.push_back(std::move(l.listener));
  r.transit_hubs.push_back(cloud::read_transit_hub(doc, doc));
  if (doc.is_object() && doc.contains("summary") && doc.contains("detail"))
    r.routing_tables.push_back(cloud::read_routing_table(doc["summary"], doc["detail"]));
  else
    r.routing_tables.push_back(cloud::read_routing_table(doc, json()));
  (void)cloud::parse_image_os_info(doc);
  (void)cloud::read_boot_volumes(doc);

  const model::CheckMetadata none;
  auto back = model::parse_saved_result(model::scan_reply_json(none, r));
  if (!back) fail("collected records do not read back from their reply");
  if (!(back->result == r)) fail("collected records read back as other records");
  return 0;
}
