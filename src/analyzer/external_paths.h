#pragma once
// Paths between an outside (internet) address and a project instance: the VPC's
// internet gateway, the instance's public access path (floating IP or load balancer),
// the subnet's default route, and the filters on the instance's side. Also the lookup
// that tells instances from outside texts. Pure; safe from any thread.

#include "analyzer/flow_filters.h"
#include "analyzer/project_index.h"
#include "model/records.h"

#include <string_view>

namespace halvane::analyzer {

// The first instance named exactly `text`; else the first instance, in list order,
// that holds `text` as a fixed address of one of its ports, as a floating address
// bound to such a fixed address, or as an entry of its address map. kNone otherwise;
// instance ids are not matched.
Index find_instance(const ProjectIndex& index, std::string_view text);

// Outside address `outside` towards `instance` (whose private address is `at.address`).
model::ConnCheckResult inbound_check(const ProjectIndex& index, const FlowFilters& filters, std::string_view outside,
                                     const Endpoint& at);
// `instance` towards outside address `outside`.
model::ConnCheckResult outbound_check(const ProjectIndex& index, const FlowFilters& filters, const Endpoint& at,
                                      std::string_view outside);

}  // namespace halvane::analyzer
