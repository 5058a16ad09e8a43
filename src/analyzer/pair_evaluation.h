#pragma once
// Reachability of one directed pair of endpoints inside a project: ports, VPC relation,
// route lookup, the four filters (source ACL egress, target ACL ingress, source groups
// egress, target groups ingress), the verdict, and the findings for a verdict short
// of FULL. Pure; safe from any thread over shared, read-only index and filters.

#include "analyzer/flow_filters.h"
#include "analyzer/project_index.h"
#include "model/records.h"

namespace halvane::analyzer {

// The full record: flags, trace lines, issues and recommendations.
model::ConnCheckResult evaluate_pair(const ProjectIndex& index, const FlowFilters& filters, const Endpoint& source,
                                     const Endpoint& target);
// Fills `out` in place (its lists are cleared first), reusing its storage.
void evaluate_pair_into(const ProjectIndex& index, const FlowFilters& filters, const Endpoint& source,
                        const Endpoint& target, model::ConnCheckResult& out);
// The status alone, without any text.
model::ConnectivityStatus evaluate_pair_verdict(const ProjectIndex& index, const FlowFilters& filters,
                                                const Endpoint& source, const Endpoint& target);

}  // namespace halvane::analyzer
