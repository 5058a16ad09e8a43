/*
 * Works out which instances can reach each other, how each one gets to the internet and which
 * resources are left unused. The pair and access analyses first build a ProjectIndex over the data
 * and answer their lookups from it. Bulk pair checks cover each unordered pair once and spread the
 * rows over threads, every row filling its own slice of one presized vector. check_reachability
 * instead answers a single query with one or two records, and analyze_project runs the bulk steps
 * and stores their results in the analysis.
 */
#include "analyzer/connectivity.h"

#include "analyzer/external_paths.h"
#include "analyzer/flow_filters.h"
#include "analyzer/pair_evaluation.h"
#include "analyzer/project_index.h"
#include "analyzer/trace_text.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace halvane::analyzer {

namespace {

// The instances that take part in pairs (those with a private address), in list order.
std::vector<Endpoint> pair_endpoints(const ProjectIndex& index) {
  // Instances without a private address get no entry, so row and column numbers in the pair
  // results count endpoints, not instances.
  std::vector<Endpoint> out;
  out.reserve(index.analysis().instances.size());
  for (const auto& inst : index.analysis().instances) {
    PrivateAddress p = index.instance_private_ip(inst);
    if (!p.found) continue;
    out.push_back(index.endpoint(inst.name, p.address, p.port));
  }
  return out;
}

// Zero threads means one per hardware thread; hardware_concurrency may itself return 0, hence the
// floor of 1. There are never more workers than rows: 8 threads for 3 rows give 3, and no rows
// still give 1.
unsigned worker_count(unsigned threads, std::size_t rows) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(threads, rows)));
}

// Runs row(i) for every i in [0, rows) on `threads` workers, rows handed out in
// order; the first exception a row throws is rethrown here after all workers end.
template <class Row>
void for_each_row(std::size_t rows, unsigned threads, Row row) {
  unsigned workers = worker_count(threads, rows);
  // A single worker runs on the calling thread, where an exception simply propagates.
  if (workers <= 1) {
    for (std::size_t i = 0; i < rows; ++i) row(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_m;
  auto work = [&] {
    try {
      // fetch_add gives each row to exactly one worker. Relaxed order is enough, since the counter
      // carries no data and the joins below make the written results visible to the caller.
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < rows;) row(i);
    } catch (...) {
      std::lock_guard g(failure_m);
      if (!failure) failure = std::current_exception();
      // Pushes the counter to the end so the other workers stop at their next fetch; rows already
      // running still finish.
      next.store(rows);
    }
  };
  std::vector<std::thread> pool;
  // The calling thread works too, so one thread fewer is started.
  pool.reserve(workers - 1);
  for (unsigned w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  // The workers use this frame's locals by reference, so all must be joined before the rethrow
  // leaves it.
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

// Row i holds the pairs (i, j) for j > i; its first slot is the sum of the rows before.
std::vector<std::size_t> row_offsets(std::size_t n) {
  // For n = 4 the offsets are 0, 3, 5, 6, 6. The extra last entry is the total number of pairs,
  // and it exists even for n = 0.
  std::vector<std::size_t> offsets(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) offsets[i + 1] = offsets[i] + (n - 1 - i);
  return offsets;
}

std::vector<model::ConnCheckResult> all_pairs(const ProjectIndex& index, unsigned threads) {
  // One set of filters is built up front and shared by all rows.
  FlowFilters filters(index, Flow{});
  auto ends = pair_endpoints(index);
  auto offsets = row_offsets(ends.size());
  std::vector<model::ConnCheckResult> out(offsets.back());
  for_each_row(ends.size(), threads, [&](std::size_t i) {
    // Each row writes only its own slots, so no lock is needed and the result order does not
    // depend on the thread count. With 4 endpoints, row 1 fills slots 3 and 4.
    std::size_t at = offsets[i];
    for (std::size_t j = i + 1; j < ends.size(); ++j) evaluate_pair_into(index, filters, ends[i], ends[j], out[at++]);
  });
  return out;
}

std::vector<model::ExternalAccess> external_access(const ProjectIndex& index) {
  const auto& a = index.analysis();
  // The first floating IP, per device, whose port (the first port with its port_id)
  // belongs to that device.
  std::unordered_map<std::string_view, Index> fip_by_device;
  for (std::size_t i = 0; i < a.floating_ips.size(); ++i) {
    const auto& f = a.floating_ips[i];
    if (!f.port_id) continue;
    Index p = index.port_by_id(*f.port_id);
    if (p != kNone) fip_by_device.emplace(a.ports[static_cast<std::size_t>(p)].device_id, static_cast<Index>(i));
  }
  // emplace leaves an existing key alone, so the first entry in list order wins for each VPC or
  // id. The keys are views into the analysis and stay valid only while its strings do.
  std::unordered_map<std::string_view, Index> nat_by_vpc, gateway_table_by_vpc, igw_by_id;
  for (std::size_t i = 0; i < a.nat_gateways.size(); ++i) nat_by_vpc.emplace(a.nat_gateways[i].vpc_id, static_cast<Index>(i));
  // Tables without a gateway are skipped, so they cannot take the place of a later table in the
  // same VPC that has one.
  for (std::size_t i = 0; i < a.routing_tables.size(); ++i) {
    if (!a.routing_tables[i].gateway_id.empty()) gateway_table_by_vpc.emplace(a.routing_tables[i].vpc_id, static_cast<Index>(i));
  }
  for (std::size_t i = 0; i < a.internet_gateways.size(); ++i) igw_by_id.emplace(a.internet_gateways[i].id, static_cast<Index>(i));

  std::vector<model::ExternalAccess> out;
  out.reserve(a.instances.size());
  for (const auto& inst : a.instances) {
    model::ExternalAccess e;
    e.instance_name = inst.name;
    e.instance_id = inst.id;
    auto fip = fip_by_device.find(inst.id);
    const model::Subnet* subnet = nullptr;
    // The first compute port with a fixed IP decides the subnet, through its first address. The
    // search ends there even if that subnet is unknown, and then no gateway is looked up.
    for (Index p : index.ports_of_device(inst.id)) {
      const auto& port = a.ports[static_cast<std::size_t>(p)];
      if (!port.device_owner.starts_with("compute:") || port.fixed_ips.empty()) continue;
      Index s = index.subnet(port.fixed_ips.front().subnet_id);
      if (s != kNone) subnet = &a.subnets[static_cast<std::size_t>(s)];
      break;
    }
    if (subnet) {
      if (auto n = nat_by_vpc.find(subnet->vpc_id); n != nat_by_vpc.end()) {
        const auto& nat = a.nat_gateways[static_cast<std::size_t>(n->second)];
        e.nat_gateway = concat(nat.name, " (", nat.floating_ip, ")");
      }
      if (auto t = gateway_table_by_vpc.find(subnet->vpc_id); t != gateway_table_by_vpc.end()) {
        const auto& gateway_id = a.routing_tables[static_cast<std::size_t>(t->second)].gateway_id;
        // A gateway id that is not in the list leaves internet_gateway unset, so the table alone
        // does not count as internet access.
        if (auto g = igw_by_id.find(gateway_id); g != igw_by_id.end())
          e.internet_gateway = a.internet_gateways[static_cast<std::size_t>(g->second)].name;
      }
    }
    // A floating IP outranks the gateways for the verdict, while the gateway fields filled above
    // stay in the record.
    if (fip != fip_by_device.end()) {
      e.floating_ip = a.floating_ips[static_cast<std::size_t>(fip->second)].floating_ip_address;
      e.internet_access = "IN/OUT";
    } else if (e.nat_gateway || e.internet_gateway) {
      e.internet_access = "OUT";
    } else {
      e.internet_access = "NONE";
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

model::AnalysisResult empty_analysis_result() { return {}; }

std::vector<model::ConnCheckResult> analyze_all_pairs(const model::AnalysisResult& analysis, unsigned threads) {
  ProjectIndex index(analysis);
  return all_pairs(index, threads);
}

// Slots match those of analyze_all_pairs: entry k of both results is about the same pair, here
// with the verdict alone.
std::vector<model::ConnectivityStatus> analyze_all_pair_verdicts(const model::AnalysisResult& analysis,
                                                                 unsigned threads) {
  ProjectIndex index(analysis);
  FlowFilters filters(index, Flow{});
  auto ends = pair_endpoints(index);
  auto offsets = row_offsets(ends.size());
  std::vector<model::ConnectivityStatus> out(offsets.back());
  for_each_row(ends.size(), threads, [&](std::size_t i) {
    std::size_t at = offsets[i];
    for (std::size_t j = i + 1; j < ends.size(); ++j) out[at++] = evaluate_pair_verdict(index, filters, ends[i], ends[j]);
  });
  return out;
}

std::vector<model::ExternalAccess> analyze_external_access(const model::AnalysisResult& analysis) {
  ProjectIndex index(analysis);
  return external_access(index);
}

std::vector<model::OrphanResource> find_orphan_resources(const model::AnalysisResult& a) {
  std::vector<model::OrphanResource> out;
  for (const auto& f : a.floating_ips) {
    if (!f.port_id || f.port_id->empty())
      out.push_back({"Floating IP", f.id, concat(f.floating_ip_address, " - 연결된 포트 없음"), ""});
  }
  for (const auto& p : a.ports) {
    // A port is listed when either its device id or its owner is missing, so a port with a device
    // but no owner appears as "unowned".
    if (!p.device_id.empty() && !p.device_owner.empty()) continue;
    std::string joined;
    for (std::size_t i = 0; i < p.fixed_ips.size(); ++i) {
      if (i > 0) joined += ", ";
      joined += p.fixed_ips[i].ip_address;
    }
    std::string detail = joined.empty() ? std::string("연결된 디바이스 없음") : concat(joined, " - 연결된 디바이스 없음");
    out.push_back({"Network Interface", p.id, std::move(detail), p.device_owner.empty() ? "unowned" : p.device_owner});
  }
  std::unordered_set<std::string_view> used;
  // The group ids of all ports are gathered first, so each group needs just one lookup. A group
  // named "default" is not listed even when no port uses it.
  for (const auto& p : a.ports) used.insert(p.security_group_ids.begin(), p.security_group_ids.end());
  for (const auto& g : a.security_groups) {
    if (g.name != "default" && !used.count(g.id))
      out.push_back({"Security Group", g.id, concat(g.name, " - 사용되지 않음"), ""});
  }
  return out;
}

void analyze_project(model::AnalysisResult& analysis, unsigned threads) {
  std::vector<model::ConnCheckResult> pairs;
  // Results are collected in locals and assigned only once the index is gone and every step has
  // succeeded; an exception before that leaves the analysis as it was.
  std::vector<model::ExternalAccess> access;
  {
    ProjectIndex index(analysis);
    pairs = all_pairs(index, threads);
    access = external_access(index);
  }
  auto orphans = find_orphan_resources(analysis);
  analysis.connectivity = std::move(pairs);
  analysis.external_access = std::move(access);
  analysis.orphans = std::move(orphans);
}

core::Result<std::vector<model::ConnCheckResult>> check_reachability(const model::AnalysisView& analysis,
                                                                     const ReachabilityQuery& q) {
  ProjectIndex index(analysis);
  Index si = find_instance(index, q.source);
  Index ti = find_instance(index, q.target);
  // One side may be something other than an instance, but without any instance there is no
  // endpoint to evaluate from.
  if (si == kNone && ti == kNone) {
    return core::err(concat("소스 '", q.source, "', 대상 '", q.target,
                            "' 모두 프로젝트 인스턴스에서 찾을 수 없습니다. 최소 한쪽은 프로젝트 인스턴스여야 합니다."));
  }
  // Fills `p` and tells whether an address was found. The index must not be kNone, which both
  // calls check first.
  auto side = [&](Index i, PrivateAddress& p) {
    p = index.instance_private_ip(analysis.instances[static_cast<std::size_t>(i)]);
    return p.found;
  };
  PrivateAddress sp, tp;
  if (si != kNone && !side(si, sp)) return core::err(concat("소스 인스턴스 '", q.source, "' IP 없음"));
  if (ti != kNone && !side(ti, tp)) return core::err(concat("대상 인스턴스 '", q.target, "' IP 없음"));

  // Unlike the bulk runs, these filters carry the protocol and port of the query.
  FlowFilters filters(index, Flow{q.protocol, q.port});
  std::vector<model::ConnCheckResult> out;
  if (si != kNone && ti != kNone) {
    Endpoint s = index.endpoint(analysis.instances[static_cast<std::size_t>(si)].name, sp.address, sp.port);
    Endpoint t = index.endpoint(analysis.instances[static_cast<std::size_t>(ti)].name, tp.address, tp.port);
    // Two instances give two records, the asked direction first and the reverse second.
    out.push_back(evaluate_pair(index, filters, s, t));
    out.push_back(evaluate_pair(index, filters, t, s));
  } else if (ti != kNone) {
    Endpoint t = index.endpoint(analysis.instances[static_cast<std::size_t>(ti)].name, tp.address, tp.port);
    // The source is not an instance here, so its text goes to the check just as the query gave it.
    out.push_back(inbound_check(index, filters, q.source, t));
  } else {
    Endpoint s = index.endpoint(analysis.instances[static_cast<std::size_t>(si)].name, sp.address, sp.port);
    out.push_back(outbound_check(index, filters, s, q.target));
  }
  return out;
}

}  // namespace halvane::analyzer
